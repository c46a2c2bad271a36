import { describe, expect, it } from "vitest";
import { capacityAlarm, capacityPct, cardState, datacenterOptions, silencedBy, type SilenceScope } from "./rules";

const silence = (s: Partial<SilenceScope>): SilenceScope => ({ fingerprint: "", cluster: "", datacenter: "", ...s });

describe("silencedBy", () => {
  it.each([
    { name: "fingerprint-only silence marks its alert", target: { fingerprint: "fp1", cluster: "c1", datacenter: "d1" }, silences: [silence({ fingerprint: "fp1" })], want: true },
    { name: "fingerprint-only silence leaves a cluster-less alert alone", target: { fingerprint: "fp2", cluster: "", datacenter: "d1" }, silences: [silence({ fingerprint: "fp1" })], want: false },
    { name: "fingerprint-only silence leaves a cluster-less incident alone", target: { cluster: "", datacenter: "" }, silences: [silence({ fingerprint: "fp1" })], want: false },
    { name: "cluster silence marks the cluster's items", target: { cluster: "c1", datacenter: "d1" }, silences: [silence({ cluster: "c1", datacenter: "d1" })], want: true },
    { name: "cluster silence leaves its datacenter's other clusters alone", target: { fingerprint: "x", cluster: "c2", datacenter: "d1" }, silences: [silence({ cluster: "c1", datacenter: "d1" })], want: false },
    { name: "datacenter-only silence marks the datacenter", target: { fingerprint: "x", cluster: "c2", datacenter: "d1" }, silences: [silence({ datacenter: "d1" })], want: true },
    { name: "datacenter plus fingerprint matches only by fingerprint", target: { fingerprint: "x", cluster: "", datacenter: "d1" }, silences: [silence({ datacenter: "d1", fingerprint: "fp1" })], want: false },
    { name: "datacenter-only silence leaves other datacenters alone", target: { cluster: "", datacenter: "d2" }, silences: [silence({ datacenter: "d1" })], want: false },
    { name: "an empty fingerprint never matches an item without one", target: { fingerprint: "", cluster: "", datacenter: "" }, silences: [silence({ cluster: "c1" })], want: false },
    { name: "no silences", target: { fingerprint: "fp1", cluster: "c1", datacenter: "d1" }, silences: null, want: false },
  ])("$name", ({ target, silences, want }) => expect(silencedBy(target, silences)).toBe(want));
});

describe("capacityPct", () => {
  it.each([
    [0, 0, 0, false],
    [5, 0, 0, false],
    [3, null, 0, false],
    [30, 20, 100, true],
    [85, 100, 85, false],
    [86, 100, 86, true],
    [171, 200, 86, true],
    [1, 3, 33, false],
  ])("%s of %s → %s%%, red %s", (used, cap, pct, red) => {
    expect(capacityPct(used, cap)).toBe(pct);
    expect(capacityAlarm(pct)).toBe(red);
  });
});

describe("cardState", () => {
  it.each([
    [{ active_critical: 1, active_warning: 3, telemetry: "fresh" }, "critical"],
    [{ active_warning: 1, telemetry: "fresh" }, "attention"],
    [{ open_incidents: 2, telemetry: "stale" }, "attention"],
    [{ telemetry: "fresh" }, "healthy"],
    [{ telemetry: "stale" }, "unknown"],
    [{ telemetry: "unreachable" }, "unknown"],
  ])("%j → %s", (card, want) => expect(cardState(card)).toBe(want));
});

describe("datacenterOptions", () => {
  // A hub whose own default is local and whose dc-east and dc-west are
  // connected; every control plane seeds a default with the same id.
  const DEFAULT = "00000000-0000-0000-0000-000000000001";
  const records = [
    { id: "hub-east", slug: "dc-east" },
    { id: "hub-west", slug: "dc-west" },
    { id: DEFAULT, slug: "default" },
  ];
  const opt = (id: string, slug: string, label = slug) => ({ id, slug, label });
  it.each([
    { name: "a single control plane offers its cards as they are", cards: [{ id: DEFAULT, slug: "default" }, { id: "sp1", slug: "sp1" }], records: [], want: [opt(DEFAULT, "default"), opt("sp1", "sp1")] },
    {
      name: "each connected datacenter is one option with the hub's id, whatever its remote holds",
      cards: [
        { id: "east-own", slug: "dc-east", source: "dc-east" },
        { id: DEFAULT, slug: "default", source: "dc-east" },
        { id: "west-own", slug: "dc-west", source: "dc-west" },
        { id: DEFAULT, slug: "default", source: "dc-west" },
        { id: DEFAULT, slug: "default" },
      ],
      records,
      want: [opt("hub-east", "dc-east", "dc-east (conectado)"), opt("hub-west", "dc-west", "dc-west (conectado)"), opt(DEFAULT, "default")],
    },
    {
      name: "a remote's card named like a local record still stands for its source",
      cards: [{ id: DEFAULT, slug: "default" }, { id: "x", slug: "default", source: "dc-east" }],
      records,
      want: [opt(DEFAULT, "default"), opt("hub-east", "dc-east", "dc-east (conectado)")],
    },
    {
      name: "an unreachable datacenter's card is its source's option",
      cards: [{ id: "hub-west", slug: "dc-west", source: "dc-west" }],
      records,
      want: [opt("hub-west", "dc-west", "dc-west (conectado)")],
    },
    {
      name: "a source with no record here offers nothing",
      cards: [{ id: "gone-own", slug: "gone", source: "gone" }, { id: DEFAULT, slug: "default" }],
      records,
      want: [opt(DEFAULT, "default")],
    },
    { name: "no cards, no options", cards: [], records, want: [] },
  ])("$name", ({ cards, records: known, want }) => {
    const got = datacenterOptions(cards, known);
    expect(got).toEqual(want);
    expect(new Set(got.map((o) => o.id)).size).toBe(got.length);
  });
});
