// Small rules the screens share, kept pure so their cases are tested apart.

// A silence as the screens compare it: the alerts screen passes ids, the
// overview slugs (the only scope its attention items carry). Empty text
// means the silence does not name that scope.
export interface SilenceScope {
  fingerprint: string;
  cluster: string;
  datacenter: string;
}

// What a silence is compared with; an incident has no fingerprint.
export interface SilenceTarget {
  fingerprint?: string;
  cluster: string;
  datacenter: string;
}

// A silence matches only through what it names: its fingerprint, else its
// cluster, else (naming neither) its datacenter. An empty scope never
// matches an empty one, or a fingerprint-only silence would mark every
// alert that has no cluster.
export function silencedBy(target: SilenceTarget, silences: readonly SilenceScope[] | null | undefined): boolean {
  if (!silences) return false;
  return silences.some((s) => {
    if (s.fingerprint !== "" && s.fingerprint === target.fingerprint) return true;
    if (s.cluster !== "" && s.cluster === target.cluster) return true;
    return s.fingerprint === "" && s.cluster === "" && s.datacenter !== "" && s.datacenter === target.datacenter;
  });
}

// Used over capacity in whole percent, never above 100; no capacity reads 0.
export function capacityPct(used: number | null | undefined, capacity: number | null | undefined): number {
  const cap = capacity ?? 0;
  if (!(cap > 0)) return 0;
  return Math.min(100, Math.round(((used ?? 0) / cap) * 100));
}

// A capacity bar turns red above 85 percent.
export function capacityAlarm(pct: number): boolean {
  return pct > 85;
}

export type CardState = "critical" | "attention" | "healthy" | "unknown";

// A datacenter card's state dot: alerts and incidents first, then telemetry.
export function cardState(card: {
  active_critical?: number;
  active_warning?: number;
  open_incidents?: number;
  telemetry?: string;
}): CardState {
  if ((card.active_critical ?? 0) > 0) return "critical";
  if ((card.active_warning ?? 0) > 0 || (card.open_incidents ?? 0) > 0) return "attention";
  return card.telemetry === "fresh" ? "healthy" : "unknown";
}

// A pending task older than this may be stuck.
export const stuckTaskSeconds = 300;

export function isStuck(ageS: number): boolean {
  return ageS > stuckTaskSeconds;
}

// A datacenter as a scope's select offers it: the id this control plane's
// lists are asked with, its slug and the text shown.
export interface DatacenterOption {
  id: string;
  slug: string;
  label: string;
}

// The datacenter options of a scope, from the fleet's cards in their order
// and this control plane's datacenter records. A card received from a
// connected control plane carries that control plane's own id, which names
// nothing here (the seeded default datacenter's even names this hub's own
// default), while what this hub recorded about that datacenter (incidents,
// alerts, clusters, audit) hangs on its own record of it: so such a card
// stands for the record whose slug is its source, every card of one source
// collapses into that one option, and a source with no record offers none.
// A card of this control plane is its own record. No two options share a
// value: the first card of an id wins.
export function datacenterOptions(
  cards: readonly { id: string; slug: string; source?: string }[],
  records: readonly { id: string; slug: string }[],
): DatacenterOption[] {
  const options: DatacenterOption[] = [];
  const taken = new Set<string>();
  for (const card of cards) {
    let option: DatacenterOption;
    if (card.source) {
      const record = records.find((r) => r.slug === card.source);
      if (!record) continue;
      option = { id: record.id, slug: record.slug, label: `${record.slug} (conectado)` };
    } else {
      option = { id: card.id, slug: card.slug, label: card.slug };
    }
    if (taken.has(option.id)) continue;
    taken.add(option.id);
    options.push(option);
  }
  return options;
}
