import { capacityAlarm, capacityPct } from "../lib/rules";

// How full, how healthy, how fresh, how loud: the small marks of the fleet
// screens.

export function CapacityBar({ used, capacity }: { used?: number | null; capacity?: number | null }) {
  const pct = capacityPct(used, capacity);
  const colour = capacityAlarm(pct) ? "bg-red-500" : "bg-emerald-500";
  return (
    <div
      role="meter"
      aria-label="capacidade"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={pct}
      className="h-2 w-full overflow-hidden rounded bg-slate-800"
    >
      <div className={`h-full ${colour}`} style={{ width: `${pct}%` }} />
    </div>
  );
}

const tone: Record<string, string> = {
  healthy: "bg-emerald-500",
  attention: "bg-amber-400",
  critical: "bg-red-500",
  unknown: "bg-slate-500",
};

export function StateDot({ state }: { state: string }) {
  return <span title={state} data-state={state} className={`inline-block h-2.5 w-2.5 rounded-full ${tone[state] ?? tone.unknown}`} />;
}

export function TelemetryTag({ value }: { value?: string }) {
  const text = value ?? "unknown";
  const colour = text === "fresh" ? "text-emerald-400" : text === "unreachable" ? "text-red-400" : "text-amber-300";
  return <span className={colour}>{text}</span>;
}

export function SeverityTag({ value }: { value: string }) {
  const colour = value === "critical" ? "text-red-400 font-semibold" : value === "warning" ? "text-amber-300" : "text-sky-300";
  return <span className={colour}>{value}</span>;
}
