import { useCallback, useState, type ReactNode } from "react";
import { errorText } from "../../lib/api";

// The look the operations screens share, and the two message lines every
// screen keeps.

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
