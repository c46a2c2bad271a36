import { useCallback, useState, type ReactNode } from "react";
import { inputClass } from "../../components/bits";
import { errorText } from "../../lib/api";
import { ErrorLine, OkLine } from "../../lib/ui";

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
    <div className="space-y-4">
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

// A form that stays on the page: submitting (its button or Enter) runs
// onSubmit instead of navigating. With submit, it ends in that button; with
// messages, the form's red and green lines follow on a row of their own.
export function Form({
  label,
  onSubmit,
  submit,
  messages,
  children,
}: {
  label: string;
  onSubmit: () => unknown;
  submit?: string;
  messages?: { error: string | null; ok: string | null };
  children: ReactNode;
}) {
  return (
    <form
      aria-label={label}
      className="flex flex-wrap items-center gap-2"
      onSubmit={(e) => {
        e.preventDefault();
        void onSubmit();
      }}
    >
      {children}
      {submit && (
        <Button tone="primary" type="submit">
          {submit}
        </Button>
      )}
      {messages && (messages.error || messages.ok) && (
        <div className="basis-full">
          <ErrorLine text={messages.error} />
          <OkLine text={messages.ok} />
        </div>
      )}
    </form>
  );
}

// A select of fixed options, each a value shown as itself or a value with
// its label.
export function Choice({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: readonly (string | { value: string; label: string })[];
  onChange: (v: string) => void;
}) {
  return (
    <select aria-label={label} className={inputClass} value={value} onChange={(e) => onChange(e.target.value)}>
      {options.map((o) => {
        const { value: v, label: text } = typeof o === "string" ? { value: o, label: o } : o;
        return (
          <option key={v} value={v}>
            {text}
          </option>
        );
      })}
    </select>
  );
}
