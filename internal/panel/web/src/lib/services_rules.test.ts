import { describe, expect, it } from "vitest";
import { autoscaleBody, endpointURL, formatRate, GIB, hidePassword, isReplicaSlug, quotaBytesOf, quotaGiBOf, quotaPct, quotaTone, retentionOf, retentionTextOf, volumeSizeOf, withoutPassword } from "./rules";

describe("password of a connection string", () => {
  it.each([
    ["postgres://app:s3cr:et@shop-acme.quorvel.local:5433/shop", "postgres://app:••••••••@shop-acme.quorvel.local:5433/shop", "postgres://app@shop-acme.quorvel.local:5433/shop"],
    ["redis://:pw@c-acme.quorvel.local:6380", "redis://:••••••••@c-acme.quorvel.local:6380", "redis://@c-acme.quorvel.local:6380"],
    ["rediss://default:p@ss@c-acme.quorvel.local:6380/0", "rediss://default:••••••••@c-acme.quorvel.local:6380/0", "rediss://default@c-acme.quorvel.local:6380/0"],
    ["postgres://app:a/b+c@h.quorvel.local:5432/db", "postgres://app:••••••••@h.quorvel.local:5432/db", "postgres://app@h.quorvel.local:5432/db"],
    // no password: nothing to hide, and the host's port is no password
    ["postgres://app@h.quorvel.local:5432/db", "postgres://app@h.quorvel.local:5432/db", "postgres://app@h.quorvel.local:5432/db"],
    ["redis://h.quorvel.local:6379", "redis://h.quorvel.local:6379", "redis://h.quorvel.local:6379"],
    ["not a url", "not a url", "not a url"],
  ])("%s", (conn, hidden, bare) => {
    expect(hidePassword(conn)).toBe(hidden);
    expect(withoutPassword(conn)).toBe(bare);
  });
});

describe("rate format", () => {
  it.each([
    [0, "0.0"],
    [9.95, "9.9"],
    [9.96, "10.0"],
    [10, "10"],
    [999, "999"],
    [999.6, "1000"],
    [1000, "1.0k"],
    [12345, "12.3k"],
  ])("%d/s → %s", (v, text) => expect(formatRate(v)).toBe(text));
});

describe("bucket quota in GiB", () => {
  it.each([
    ["", null],
    ["0", null],
    ["  ", null],
    ["-1", null],
    ["abc", null],
    ["1", GIB],
    ["2.5", 2.5 * GIB],
  ])("typed %j → %s bytes", (text, bytes) => expect(quotaBytesOf(text)).toBe(bytes));

  // The prefill is what an untouched field sends back at the next save, so
  // it must convert to the held bytes exactly, whatever they are.
  it.each([
    [1.5 * GIB, "1.5"],
    [GIB, "1"],
    [1e9, "0.931322574615478515625"],
    [3 * GIB + 1, "3.000000000931322574615478515625"],
    [1, "0.000000000931322574615478515625"],
    [2 ** 50 - 1, "1048575.999999999068677425384521484375"],
    [2 ** 50, "1048576"],
  ])("%s bytes prefill %j GiB and convert back unchanged", (bytes, text) => {
    expect(quotaGiBOf(bytes)).toBe(text);
    expect(quotaBytesOf(text)).toBe(bytes);
  });

  it.each([null, undefined, 0])("no quota (%s) prefills 0, which sends none", (bytes) => {
    expect(quotaGiBOf(bytes)).toBe("0");
    expect(quotaBytesOf(quotaGiBOf(bytes))).toBeNull();
  });

  it.each([
    ["", null],
    ["30", 30],
    ["x", null],
  ])("retention %j → %s", (text, days) => expect(retentionOf(text)).toBe(days));

  it.each([
    [null, ""],
    [30, "30"],
    [36500, "36500"],
  ])("retention of %s days prefills %j and converts back", (days, text) => {
    expect(retentionTextOf(days)).toBe(text);
    expect(retentionOf(text)).toBe(days);
  });

  it("the bar has no share without a quota, and colours from 60 and 85", () => {
    expect(quotaPct(5, null)).toBeNull();
    expect(quotaPct(5, 0)).toBeNull();
    expect(quotaPct(50, 200)).toBe(25);
    expect([59.9, 60, 84.9, 85, 140].map(quotaTone)).toEqual(["normal", "warning", "warning", "bad", "bad"]);
  });
});

describe("automatic growth", () => {
  const refusal = { error: "O teto máximo deve ser maior que o volume atual (1024 MiB)" };
  it.each([
    ["ceiling equal to the size", true, "1024", "80", refusal],
    ["ceiling below the size", true, "512", "80", refusal],
    ["ceiling not a number", true, "lots", "80", refusal],
    ["ceiling empty", true, "", "80", refusal],
    ["ceiling above the size", true, "2048", "80", { body: { enabled: true, max_size_mb: 2048, threshold_pct: 80 } }],
    ["threshold 0 left out", true, "2048", "0", { body: { enabled: true, max_size_mb: 2048 } }],
    ["threshold empty left out", true, "2048", "", { body: { enabled: true, max_size_mb: 2048 } }],
    // switched off: the ceiling is neither checked nor sent
    ["off with a low ceiling", false, "10", "90", { body: { enabled: false, threshold_pct: 90 } }],
  ])("%s", (_name, enabled, ceiling, threshold, want) => {
    expect(autoscaleBody(enabled, ceiling, threshold, 1024)).toEqual(want);
  });
});

describe("S3 endpoint in the snippets", () => {
  it.each([
    ["s3.quorvel.local", "https://s3.quorvel.local"],
    ["https://s3.quorvel.cloud", "https://s3.quorvel.cloud"],
    ["http://127.0.0.1:3900", "http://127.0.0.1:3900"],
  ])("%s → %s", (endpoint, url) => expect(endpointURL(endpoint)).toBe(url));
});

describe("small rules of the forms", () => {
  it.each([
    ["shop-repl-2", true],
    ["shop-repl-12", true],
    ["shop-repl-", false],
    ["shop-repl-2a", false],
    ["repl-shop", false],
  ])("replica slug %s → %s", (slug, replica) => expect(isReplicaSlug(slug)).toBe(replica));

  it.each([
    ["2048", 2048],
    ["abc", 1024],
    ["", 1024],
  ])("volume size %j → %d MiB", (text, mb) => expect(volumeSizeOf(text)).toBe(mb));
});
