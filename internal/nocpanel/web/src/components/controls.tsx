import type { KeyboardEvent, ReactNode } from "react";
import { useInFlight } from "../lib/in_flight";
import { ErrorLine, OkLine } from "./messages";

// The console's one button, text field, check box, select and form frame.

const fieldLook =
  "rounded border border-slate-700 bg-slate-950 px-2 py-1 text-sm text-slate-100 placeholder:text-slate-500 focus:border-sky-500 focus:outline-none";

const chip = "rounded px-2.5 py-1 text-xs font-medium disabled:cursor-not-allowed disabled:opacity-40";

// A link reads as text in a sentence, so it takes the size of what is
// around it.
const buttonLook = {
  primary: `${chip} bg-sky-600 text-white hover:bg-sky-500`,
  plain: `${chip} border border-slate-700 text-slate-200 hover:bg-slate-800`,
  danger: `${chip} border border-red-800 text-red-300 hover:bg-red-950`,
  link: "text-left text-sky-400 hover:underline disabled:cursor-not-allowed disabled:opacity-40",
};

// A button whose onClick answers a promise (a request that creates or
// changes something) sends one request per intent: it is disabled until
// that promise settles, and a second click in between does nothing.
export function Button({
  children,
  onClick,
  tone = "plain",
  disabled,
  type = "button",
}: {
  children: ReactNode;
  onClick?: () => unknown;
  tone?: keyof typeof buttonLook;
  disabled?: boolean;
  type?: "button" | "submit";
}) {
  const [busy, runOnce] = useInFlight();
  return (
    <button type={type} disabled={disabled || busy} onClick={onClick && (() => void runOnce(onClick))} className={buttonLook[tone]}>
      {children}
    </button>
  );
}

const fieldWidth = {
  auto: "",
  short: "w-24",
  search: "w-full md:w-64",
  fill: "flex-1",
  wide: "min-w-72 flex-1",
};

// A one-line text input. Its label names it for assistive technology and,
// by default, is also its placeholder; `labelAbove` writes the label over
// the input instead, for the forms laid out as a column.
export function TextField({
  label,
  value,
  onChange,
  placeholder,
  labelAbove,
  width = "auto",
  type = "text",
  autoComplete,
  inputMode,
  onKeyDown,
}: {
  label: string;
  value: string;
  onChange: (v: string) => void;
  placeholder?: string;
  labelAbove?: boolean;
  width?: keyof typeof fieldWidth;
  type?: "text" | "email" | "password" | "search";
  autoComplete?: string;
  inputMode?: "numeric";
  onKeyDown?: (e: KeyboardEvent<HTMLInputElement>) => void;
}) {
  const input = (
    <input
      aria-label={labelAbove ? undefined : label}
      type={type}
      placeholder={placeholder ?? (labelAbove ? undefined : label)}
      autoComplete={autoComplete}
      inputMode={inputMode}
      className={`${fieldLook} ${fieldWidth[width]}`}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      onKeyDown={onKeyDown}
    />
  );
  if (!labelAbove) return input;
  return (
    <label className="flex flex-col gap-1 text-xs text-slate-400">
      {label}
      {input}
    </label>
  );
}

// A check box with its label after it.
export function CheckField({ label, checked, onChange }: { label: string; checked: boolean; onChange: (v: boolean) => void }) {
  return (
    <label className="flex items-center gap-1 text-sm">
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
      {label}
    </label>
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
    <select aria-label={label} className={fieldLook} value={value} onChange={(e) => onChange(e.target.value)}>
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

// A form that stays on the page: submitting (its button or Enter) runs
// onSubmit instead of navigating. Its fields run in a wrapping row, or one
// under another with `column`. With submit, it ends in that button, which
// is disabled while a submission is on its way (and while `busy`), and
// `actions` follow it (a second button, such as one that cancels); with
// messages, the form's red and green lines follow on a row of their own.
// A submission while the previous one is on its way (a double click, a
// second Enter) is dropped: one request per intent.
export function Form({
  label,
  onSubmit,
  submit,
  busy,
  column,
  actions,
  messages,
  children,
}: {
  label: string;
  onSubmit: () => unknown;
  submit?: string;
  busy?: boolean;
  column?: boolean;
  actions?: ReactNode;
  messages?: { error: string | null; ok: string | null };
  children: ReactNode;
}) {
  const [submitting, runOnce] = useInFlight();
  const button = submit ? (
    <Button tone="primary" type="submit" disabled={busy || submitting}>
      {submit}
    </Button>
  ) : null;
  // In a row the buttons take their places among the fields; in a column
  // they share one line under them.
  let ending: ReactNode = null;
  if (column && actions) {
    ending = (
      <div className="flex flex-wrap items-center gap-2">
        {button}
        {actions}
      </div>
    );
  } else if (column) {
    ending = button && <div>{button}</div>;
  } else {
    ending = (
      <>
        {button}
        {actions}
      </>
    );
  }
  return (
    <form
      aria-label={label}
      className={column ? "flex flex-col gap-2" : "flex flex-wrap items-center gap-2"}
      onSubmit={(e) => {
        e.preventDefault();
        void runOnce(onSubmit);
      }}
    >
      {children}
      {ending}
      {messages && (messages.error || messages.ok) && (
        <div className={column ? undefined : "basis-full"}>
          <ErrorLine text={messages.error} />
          <OkLine text={messages.ok} />
        </div>
      )}
    </form>
  );
}
