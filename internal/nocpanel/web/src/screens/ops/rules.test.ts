import { describe, expect, it } from "vitest";
import { alertSilenced, budgetPercent, burnBadge, numberOr, splitIds } from "./rules";

describe("burnBadge", () => {
  it.each([
    { rate: null, level: "none", text: "sem dados" },
    { rate: 0.99, level: "good", text: "1.0x" },
    { rate: 1, level: "neutral", text: "1.0x" },
    { rate: 6, level: "warning", text: "6.0x" },
    { rate: 14.39, level: "warning", text: "14.4x" },
    { rate: 14.4, level: "critical", text: "14.4x" },
  ])("$rate reads $text ($level)", ({ rate, level, text }) => {
    expect(burnBadge(rate)).toEqual({ level, text });
  });
});

describe("budgetPercent", () => {
  it.each([
    { consumed: null, want: null },
    { consumed: -0.2, want: 0 },
    { consumed: 0.5, want: 50 },
    { consumed: 1, want: 100 },
    { consumed: 3.7, want: 100 },
  ])("$consumed spent is $want", ({ consumed, want }) => {
    expect(budgetPercent(consumed)).toBe(want);
  });
});

describe("splitIds", () => {
  it.each([
    { text: "", want: [] },
    { text: " a, b ,c ", want: ["a", "b", "c"] },
    { text: "a\tb\n\nc,,d", want: ["a", "b", "c", "d"] },
    { text: ",, ,", want: [] },
  ])("$text", ({ text, want }) => {
    expect(splitIds(text)).toEqual(want);
  });
});

describe("numberOr", () => {
  it.each([
    { text: "30", fallback: 60, want: 30 },
    { text: "", fallback: 60, want: 60 },
    { text: "abc", fallback: 60, want: 60 },
    { text: " 2.5 ", fallback: 0, want: 2.5 },
  ])("$text or $fallback", ({ text, fallback, want }) => {
    expect(numberOr(text, fallback)).toBe(want);
  });
});

describe("alertSilenced", () => {
  const alert = { fingerprint: "fp-1", cluster_id: "c1", datacenter_id: "d1" };
  const clusterless = { fingerprint: "fp-2", cluster_id: null, datacenter_id: "d1" };
  it.each([
    { name: "fingerprint-only silence, same fingerprint", item: alert, silence: { fingerprint: "fp-1", cluster_id: null, datacenter_id: null }, want: true },
    { name: "fingerprint-only silence, other fingerprint", item: alert, silence: { fingerprint: "fp-9", cluster_id: null, datacenter_id: null }, want: false },
    { name: "fingerprint-only silence and an alert without cluster", item: clusterless, silence: { fingerprint: "fp-1", cluster_id: null, datacenter_id: null }, want: false },
    { name: "cluster silence, same cluster", item: alert, silence: { fingerprint: "", cluster_id: "c1", datacenter_id: "d1" }, want: true },
    { name: "cluster silence and an alert without cluster in its datacenter", item: clusterless, silence: { fingerprint: "", cluster_id: "c1", datacenter_id: "d1" }, want: false },
    { name: "datacenter-only silence", item: clusterless, silence: { fingerprint: "", cluster_id: null, datacenter_id: "d1" }, want: true },
    { name: "datacenter-only silence, other datacenter", item: alert, silence: { fingerprint: "", cluster_id: null, datacenter_id: "d2" }, want: false },
    { name: "datacenter with another fingerprint is not datacenter-only", item: alert, silence: { fingerprint: "fp-9", cluster_id: null, datacenter_id: "d1" }, want: false },
    { name: "blank fingerprint beside a datacenter counts as datacenter-only", item: alert, silence: { fingerprint: "  ", cluster_id: null, datacenter_id: "d1" }, want: true },
  ])("$name", ({ item, silence, want }) => {
    expect(alertSilenced(item, [silence])).toBe(want);
  });

  it("needs some silence", () => {
    expect(alertSilenced(alert, [])).toBe(false);
  });
});
