import type { ReactNode } from "react";
import { ErrorLine, OkLine } from "./messages";

// Buttons, inputs, selects and the forms that hold them.

export const inputClass =
  "rounded border border-slate-700 bg-slate-950 px-2 py-1 text-sm text-slate-100 placeholder:text-slate-500 focus:border-sky-500 focus:outline-none";
export const buttonClass = "rounded bg-sky-600 px-3 py-1 text-sm font-medium text-white hover:bg-sky-500 disabled:opacity-50";

const buttonTone = {
  primary: "bg-sky-600 text-white hover:bg-sky-500",
  plain: "border border-slate-700 text-slate-200 hover:bg-slate-800",
  danger: "border border-red-800 text-red-300 hover:bg-red-950",
};

// The small button of the operations screens' rows and forms.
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

// A labelled one-line text input of a form.
export function TextField({ label, value, onChange, placeholder }: { label: string; value: string; onChange: (v: string) => void; placeholder?: string }) {
  return (
    <label className="flex flex-col gap-1 text-xs text-slate-400">
      {label}
      <input className={inputClass} value={value} placeholder={placeholder} onChange={(e) => onChange(e.target.value)} />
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
