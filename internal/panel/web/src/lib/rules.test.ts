import { describe, expect, it } from "vitest";
import {
  appHost,
  formatBytes,
  formatCount,
  formatMiB,
  gitRemoteURL,
  nextReplicas,
  parseEnvText,
  pctColour,
  ratesOf,
  SECRET_NAME,
  secretSlug,
  slugify,
  statusClass,
  stripEscapes,
} from "./rules";

describe("slug of a new application", () => {
  it.each([
    ["Café Über", "cafe-uber"],
    ["  --Meu App!!  ", "meu-app"],
    ["ÀÉÎÕÜ çã", "aeiou-ca"],
    ["api_v2.prod", "api-v2-prod"],
    ["日本", ""],
    ["a".repeat(70), "a".repeat(63)],
  ])("%s → %s", (name, slug) => {
    expect(slugify(name)).toBe(slug);
  });
});

describe("environment text", () => {
  it("keeps KEY=VALUE lines, trimmed, and ignores the rest", () => {
    expect(parseEnvText("=x\nA = 1\nnoeq\n\n   \nB=c=d\n  URL = http://h/?a=b  ")).toEqual({ A: "1", B: "c=d", URL: "http://h/?a=b" });
  });
  it("a later line wins over an earlier one", () => {
    expect(parseEnvText("A=1\nA=2")).toEqual({ A: "2" });
  });
});

describe("display rules", () => {
  it.each([
    [512, "512 MiB"],
    [1023, "1023 MiB"],
    [1024, "1 GiB"],
    [1536, "1.5 GiB"],
    [16384, "16 GiB"],
  ])("%d MiB → %s", (mib, text) => expect(formatMiB(mib)).toBe(text));

  it.each([
    [0, "0 B"],
    [-5, "0 B"],
    [512, "512 B"],
    [1536, "1.5 KiB"],
    [99.94 * 1024 * 1024, "99.9 MiB"],
    [150 * 1024 * 1024 * 1024, "150 GiB"],
    [2 * 1024 ** 5, "2.0 PiB"],
  ])("%d bytes → %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [999, "999"],
    [12.6, "13"],
    [1500, "1.5k"],
    [2_500_000, "2.5M"],
    [3_000_000_000, "3.0G"],
  ])("counter %d → %s", (n, text) => expect(formatCount(n)).toBe(text));

  it.each([
    ["running", "good"],
    ["issued", "good"],
    ["booting", "warning"],
    ["deleting", "warning"],
    ["failed", "bad"],
    ["dead", "bad"],
    ["whatever", "neutral"],
    ["", "neutral"],
  ])("status %s is %s", (status, tone) => expect(statusClass(status)).toBe(tone));

  it.each([
    [95, "red"],
    [90, "red"],
    [89.9, "amber"],
    [75, "amber"],
    [74.9, "green"],
  ])("percentage %d is %s", (p, colour) => expect(pctColour(p)).toBe(colour));

  it("host name falls back to the tenant slug meu", () => {
    expect(appHost("api", "acme", "quorvel.local")).toBe("api-acme.quorvel.local");
    expect(appHost("api", "", "quorvel.local")).toBe("api-meu.quorvel.local");
  });
});

describe("rates from cumulative samples", () => {
  it("divides each increase by its seconds, drops resets to 0 and skips steps without time", () => {
    const samples: [number, number][] = [
      [0, 100],
      [10_000, 150], // +50 in 10 s
      [10_000, 170], // no time: skipped
      [20_000, 120], // counter reset: 0
      [25_000, 145], // +25 in 5 s
    ];
    expect(ratesOf(samples)).toEqual([
      { t: 10_000, v: 5 },
      { t: 20_000, v: 0 },
      { t: 25_000, v: 5 },
    ]);
  });
  it("gives nothing for fewer than two samples", () => {
    expect(ratesOf([[0, 1]])).toEqual([]);
  });
});

describe("escape stripping", () => {
  it.each([
    ["\x1b[32mok\x1b[0m", "ok"],
    ["\x1b[1;31;40mERR\x1b[m done", "ERR done"],
    ["\x1b]0;title\x07text", "text"],
    ["\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"],
    ["\x1b(Bplain", "plain"],
    ["\x1b[2K\x1b[1Gprogress 50%", "progress 50%"],
    ["no escapes [32m here", "no escapes [32m here"],
  ])("%j → %j", (line, text) => expect(stripEscapes(line)).toBe(text));
});

describe("encrypted variables", () => {
  it.each([
    ["DB_PASS", true],
    ["_x", true],
    ["db-pass", false],
    ["1ABC", false],
    ["", false],
  ])("name %s valid: %s", (name, ok) => expect(SECRET_NAME.test(name)).toBe(ok));

  it.each([
    ["api", "DB_PASS", "api-db-pass"],
    ["api", "__TOKEN__", "api-token"],
    ["web", "A__B", "web-a-b"],
  ])("%s + %s → %s", (app, name, slug) => expect(secretSlug(app, name)).toBe(slug));
});

describe("application details", () => {
  it.each([
    [1, -1, 1],
    [1, 1, 2],
    [32, 1, 32],
    [5, -1, 4],
  ])("replicas %d %+d → %d", (n, d, want) => expect(nextReplicas(n, d)).toBe(want));

  it.each([
    ["git.quorvel.local/git/acme/web.git", "https://<SUA-API-KEY>@git.quorvel.local/git/acme/web.git"],
    ["http://localhost:8080/git/acme/web.git", "http://<SUA-API-KEY>@localhost:8080/git/acme/web.git"],
  ])("git remote %s", (remote, url) => expect(gitRemoteURL(remote)).toBe(url));
});
