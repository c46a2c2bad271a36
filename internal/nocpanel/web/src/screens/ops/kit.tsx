import { useCallback, useRef, useState, type ReactNode } from "react";
import { Empty, inputClass } from "../../components/bits";
import { errorText } from "../../lib/api";
import { ErrorLine, OkLine } from "../../lib/ui";

// The look the operations screens share, the two message lines every screen
// keeps, and how a screen shows what it asked the server for.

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

// What a screen asked the server for: still on its way, failed with the
// server's message, or the answer. A list starts as loading, never as an
// empty answer: an empty text under a failure ("Nenhum alerta") is exactly
// what an operator must not read during an outage.
export type Asked<T> = { state: "loading" } | { state: "failed"; error: string } | { state: "loaded"; data: T };

// ask(request, query) asks and keeps the answer or the failure; a later good
// answer replaces a failure. A new query (another tab, scope or cluster)
// reads as loading again instead of showing the rows of the previous one,
// and only the newest request lands, so a slow answer to an old query never
// covers a newer one. It resolves to the answer when that landed, else
// undefined, for a caller whose next request depends on it.
export function useAsked<T>() {
  const [asked, setAsked] = useState<Asked<T>>({ state: "loading" });
  const latest = useRef<{ seq: number; query: string | null }>({ seq: 0, query: null });
  const ask = useCallback(async (request: () => Promise<T>, query = ""): Promise<T | undefined> => {
    const seq = ++latest.current.seq;
    if (query !== latest.current.query) {
      latest.current.query = query;
      setAsked({ state: "loading" });
    }
    try {
      const data = await request();
      if (seq !== latest.current.seq) return undefined;
      setAsked({ state: "loaded", data });
      return data;
    } catch (e) {
      if (seq === latest.current.seq) setAsked({ state: "failed", error: errorText(e) });
      return undefined;
    }
  }, []);
  return { asked, ask };
}

// The same state over a part of the answer (one list of a combined answer,
// the rows a filter keeps).
export function mapAsked<T, U>(asked: Asked<T>, part: (data: T) => U): Asked<U> {
  return asked.state === "loaded" ? { state: "loaded", data: part(asked.data) } : asked;
}

// Shows what was asked for: a loading line, the failure's message alone, or
// children with the answer.
export function AskedData<T>({ asked, children }: { asked: Asked<T>; children: (data: T) => ReactNode }) {
  if (asked.state === "loading") {
    return (
      <p data-loading className="text-sm text-slate-400">
        Carregando…
      </p>
    );
  }
  if (asked.state === "failed") return <ErrorLine text={asked.error} />;
  return <>{children(asked.data)}</>;
}

// A list that was asked for: as AskedData, with the empty text only for a
// list that came back empty.
export function AskedList<T>({ asked, empty, children }: { asked: Asked<T[]>; empty: string; children: (items: T[]) => ReactNode }) {
  return <AskedData asked={asked}>{(items) => (items.length === 0 ? <Empty text={empty} /> : children(items))}</AskedData>;
}
