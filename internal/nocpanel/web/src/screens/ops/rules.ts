// The pure rules of the operations screens, kept apart from the markup so
// their edges can be checked case by case.
import { silencedBy } from "../../lib/rules";

export type BurnLevel = "none" | "critical" | "warning" | "neutral" | "good";

// A burn rate as its badge: the text and how loud it is. 14.4 is the rate
// that spends a month's budget in two days.
export function burnBadge(rate: number | null | undefined): { level: BurnLevel; text: string } {
  if (rate === null || rate === undefined || !Number.isFinite(rate)) return { level: "none", text: "sem dados" };
  const text = `${rate.toFixed(1)}x`;
  if (rate >= 14.4) return { level: "critical", text };
  if (rate >= 6) return { level: "warning", text };
  if (rate >= 1) return { level: "neutral", text };
  return { level: "good", text };
}

// How much of the error budget is spent, as a bar width in percent; null
// when the window had no traffic.
export function budgetPercent(consumed: number | null | undefined): number | null {
  if (consumed === null || consumed === undefined || !Number.isFinite(consumed)) return null;
  return Math.min(100, Math.max(0, consumed * 100));
}

// A typed list of ids: split at commas and white space, empties dropped.
export function splitIds(text: string): string[] {
  return text.split(/[\s,]+/).filter((id) => id !== "");
}

// A number typed into a field, or the fallback when it is not one.
export function numberOr(text: string, fallback: number): number {
  const trimmed = text.trim();
  if (trimmed === "") return fallback;
  const n = Number(trimmed);
  return Number.isFinite(n) ? n : fallback;
}

export interface AlertIds {
  fingerprint: string;
  cluster_id?: string | null;
  datacenter_id?: string | null;
}

// Whether some silence of the list covers the alert, comparing ids. A
// fingerprint that is blank after trimming names nothing, so beside a
// datacenter it leaves a datacenter-only silence.
export function alertSilenced(alert: AlertIds, silences: readonly AlertIds[]): boolean {
  const scope = (x: AlertIds) => ({
    fingerprint: x.fingerprint.trim() === "" ? "" : x.fingerprint,
    cluster: x.cluster_id ?? "",
    datacenter: x.datacenter_id ?? "",
  });
  return silencedBy(scope(alert), silences.map(scope));
}

// Whether a rollout of the list can be shown: its progress and observed
// versions must be objects.
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
