import { useCallback, useState, type ReactNode } from "react";
import { errorText } from "../../lib/api";
import { capacityAlarm, capacityPercent } from "./rules";

// The look the operations screens share, and the two message lines every
// screen keeps.

export const inputClass =
  "rounded border border-slate-700 bg-slate-900 px-2 py-1 text-sm text-slate-100 placeholder:text-slate-500 focus:border-sky-500 focus:outline-none";

const buttonTone = {
  primary: "bg-sky-600 text-white hover:bg-sky-500",
  plain: "border border-slate-700 text-slate-200 hover:bg-slate-800",
  danger: "border border-red-800 text-red-300 hover:bg-red-950",
};

export function Button({
  children,
  onClick,
  tone = "plain",
  disabled,
  type = "button",
}: {
  children: ReactNode;
  onClick?: () => void;
  tone?: keyof typeof buttonTone;
  disabled?: boolean;
  type?: "button" | "submit";
}) {
  return (
    <button
      type={type}
      disabled={disabled}
      onClick={onClick}
      className={`rounded px-2.5 py-1 text-xs font-medium disabled:cursor-not-allowed disabled:opacity-40 ${buttonTone[tone]}`}
    >
      {children}
    </button>
  );
}

export function Panel({ title, children, aside }: { title: string; children: ReactNode; aside?: ReactNode }) {
  return (
    <section aria-label={title} className="rounded-lg border border-slate-800 bg-slate-900/60 p-4">
      <div className="mb-3 flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold uppercase tracking-wide text-slate-400">{title}</h2>
        {aside}
      </div>
      {children}
    </section>
  );
}

export function Screen({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="space-y-4 p-4">
      <h1 className="text-lg font-semibold text-slate-100">{title}</h1>
      {children}
    </div>
  );
}

// A row of filter tabs; value "" is the tab without a filter.
export function Tabs({ tabs, value, onChange }: { tabs: { value: string; label: string }[]; value: string; onChange: (v: string) => void }) {
  return (
    <div role="tablist" className="flex gap-1">
      {tabs.map((t) => (
        <button
          key={t.value}
          type="button"
          role="tab"
          aria-selected={t.value === value}
          onClick={() => onChange(t.value)}
          className={`rounded px-2.5 py-1 text-xs ${t.value === value ? "bg-sky-700 text-white" : "text-slate-300 hover:bg-slate-800"}`}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}

export function CapacityBar({ used, capacity }: { used: number; capacity: number }) {
  const pct = capacityPercent(used, capacity);
  return (
    <div className="h-2 w-full overflow-hidden rounded bg-slate-800" role="meter" aria-label="capacidade" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
      <div className={`h-full ${pct > capacityAlarm ? "bg-red-500" : "bg-emerald-500"}`} style={{ width: `${pct}%` }} />
    </div>
  );
}

export function Empty({ children }: { children: ReactNode }) {
  return <p className="py-2 text-sm text-slate-500">{children}</p>;
}

export function when(at: string | null | undefined): string {
  if (!at) return "—";
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString("pt-BR");
}

// The red and green lines of a screen, and run(): a failure's message goes
// to the red line, a success text (or the text made from the answer) to the
// green one; the answer is handed back, undefined on failure.
export function useMessages() {
  const [error, setError] = useState<string | null>(null);
  const [ok, setOk] = useState<string | null>(null);
  const run = useCallback(async <T,>(action: () => Promise<T>, success?: string | ((answer: T) => string)): Promise<T | undefined> => {
    setError(null);
    setOk(null);
    try {
      const answer = await action();
      if (success !== undefined) setOk(typeof success === "string" ? success : success(answer));
      return answer;
    } catch (e) {
      setError(errorText(e));
      return undefined;
    }
  }, []);
  return { error, ok, setError, setOk, run };
}
