// The pure rules of the operations screens, kept apart from the markup so
// their edges can be checked case by case.

// vms over capacity in whole percent, at most 100; a cluster without
// capacity shows an empty bar rather than a division by zero.
export function capacityPercent(vms: number, capacity: number): number {
  if (!(capacity > 0)) return 0;
  return Math.min(100, Math.round((vms / capacity) * 100));
}

// Above this a capacity bar turns red.
export const capacityAlarm = 85;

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

export interface SilenceScope {
  fingerprint?: string | null;
  cluster_id?: string | null;
  datacenter_id?: string | null;
}

export interface AlertScope {
  fingerprint: string;
  cluster_id?: string | null;
  datacenter_id?: string | null;
}

// A scope counts only when it names something: a blank fingerprint or a
// null cluster never matches an alert that lacks one too.
function named(value: string | null | undefined): string | null {
  return value && value.trim() !== "" ? value : null;
}

// Whether some silence covers the alert, comparing ids: its fingerprint,
// its cluster, or a silence naming only the alert's datacenter.
export function isSilenced(alert: AlertScope, silences: SilenceScope[]): boolean {
  return silences.some((s) => {
    const fingerprint = named(s.fingerprint);
    const cluster = named(s.cluster_id);
    const datacenter = named(s.datacenter_id);
    if (fingerprint !== null && fingerprint === alert.fingerprint) return true;
    if (cluster !== null && cluster === alert.cluster_id) return true;
    return fingerprint === null && cluster === null && datacenter !== null && datacenter === alert.datacenter_id;
  });
}

// Whether a rollout of the list can be shown: its progress and observed
// versions must be objects.
export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
