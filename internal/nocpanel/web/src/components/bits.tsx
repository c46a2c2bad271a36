import type { ReactNode } from "react";
import { ErrorLine, OkLine } from "../lib/ui";
import { capacityAlarm, capacityPct } from "../lib/rules";

// A titled block of a screen.
export function Panel({ title, children, right, testId }: { title: string; children: ReactNode; right?: ReactNode; testId?: string }) {
  return (
    <section aria-label={title} data-testid={testId} className="rounded-lg border border-slate-800 bg-slate-900/70 p-4">
      <div className="mb-3 flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold uppercase tracking-wide text-slate-400">{title}</h2>
        {right}
      </div>
      {children}
    </section>
  );
}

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

// A timestamp in the operator's locale; empty for none.
export function when(at: string | null | undefined): string {
  if (!at) return "";
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString("pt-BR");
}

export function Empty({ text }: { text: string }) {
  return <p className="text-sm text-slate-500">{text}</p>;
}

// A plain table: the header texts and one row of cells per item.
export function Table({ head, rows, label }: { head: string[]; rows: ReactNode[][]; label?: string }) {
  return (
    <table aria-label={label} className="w-full text-left text-sm">
      <thead className="text-xs uppercase text-slate-500">
        <tr>
          {head.map((h) => (
            <th key={h} className="py-1 pr-3 font-medium">
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((cells, i) => (
          <tr key={i} className="border-t border-slate-800">
            {cells.map((c, j) => (
              <td key={j} className="py-1 pr-3 align-top">
                {c}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export const inputClass =
  "rounded border border-slate-700 bg-slate-950 px-2 py-1 text-sm text-slate-100 placeholder:text-slate-500 focus:border-sky-500 focus:outline-none";
export const buttonClass = "rounded bg-sky-600 px-3 py-1 text-sm font-medium text-white hover:bg-sky-500 disabled:opacity-50";

// A labelled one-line text input of a form.
export function TextField({ label, value, onChange, placeholder }: { label: string; value: string; onChange: (v: string) => void; placeholder?: string }) {
  return (
    <label className="flex flex-col gap-1 text-xs text-slate-400">
      {label}
      <input className={inputClass} value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

// A form's submit button with the outcome of its last submission below.
export function FormFooter({ label, ok, err }: { label: string; ok?: string; err?: string }) {
  return (
    <>
      <div>
        <button type="submit" className={buttonClass}>
          {label}
        </button>
      </div>
      <OkLine text={ok} />
      <ErrorLine text={err} />
    </>
  );
}

// Counts by status as one line: "ready: 1 · deleted: 2".
export function countsText(counts: Record<string, number> | null | undefined): string {
  return Object.entries(counts ?? {})
    .map(([k, n]) => `${k}: ${n}`)
    .join(" · ");
}
