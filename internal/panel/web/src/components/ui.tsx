// The console's small component kit: one look for buttons, badges, cards,
// fields and dialogs across every screen.
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { cva, type VariantProps } from "class-variance-authority";
import { Trash2, X } from "lucide-react";
import { forwardRef, type ButtonHTMLAttributes, type InputHTMLAttributes, type MouseEvent, type ReactNode, type SelectHTMLAttributes, type TextareaHTMLAttributes } from "react";
import { twMerge } from "tailwind-merge";
import { useInFlight } from "../lib/in_flight";
import { clampPct, pctColour, quotaPct, quotaTone, statusClass } from "../lib/rules";

export function cn(...parts: (string | false | null | undefined)[]): string {
  return twMerge(parts.filter(Boolean).join(" "));
}

const button = cva(
  "inline-flex items-center justify-center gap-1.5 rounded-md text-sm font-medium transition-colors focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-indigo-500 disabled:pointer-events-none disabled:opacity-50",
  {
    variants: {
      variant: {
        primary: "bg-indigo-600 text-white hover:bg-indigo-700",
        secondary: "border border-slate-300 bg-white text-slate-800 hover:bg-slate-50",
        ghost: "text-slate-700 hover:bg-slate-100",
        danger: "bg-red-600 text-white hover:bg-red-700",
      },
      size: { sm: "h-8 px-3", md: "h-9 px-4", icon: "h-8 w-8" },
    },
    defaultVariants: { variant: "primary", size: "md" },
  },
);

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> &
  VariantProps<typeof button> & {
    // What the button sends to the server: one request per intent. The
    // button stays disabled until it settles, and clicks meanwhile send
    // nothing (lib/in_flight.ts). onClick, when also given, runs first on
    // every click.
    onAction?: (e: MouseEvent<HTMLButtonElement>) => Promise<unknown>;
  };

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button({ className, variant, size, type, disabled, onClick, onAction, ...props }, ref) {
  const [busy, runOnce] = useInFlight();
  const click = onAction
    ? (e: MouseEvent<HTMLButtonElement>) => {
        onClick?.(e);
        void runOnce(() => onAction(e));
      }
    : onClick;
  return (
    <button
      ref={ref}
      type={type ?? "button"}
      className={cn(button({ variant, size }), className)}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      onClick={click}
      {...props}
    />
  );
});

const badge = cva("inline-flex items-center whitespace-nowrap rounded-full px-2 py-0.5 text-xs font-medium", {
  variants: {
    tone: {
      good: "bg-emerald-100 text-emerald-800",
      warning: "bg-amber-100 text-amber-800",
      bad: "bg-red-100 text-red-800",
      neutral: "bg-slate-100 text-slate-700",
    },
  },
  defaultVariants: { tone: "neutral" },
});

export function StatusBadge({ status, label }: { status?: string | null; label?: string }) {
  const tone = statusClass(status);
  return (
    <span className={badge({ tone })} data-status-class={tone}>
      {label ?? status ?? ""}
    </span>
  );
}

export function Card({ className, children, ...rest }: { className?: string; children: ReactNode } & React.HTMLAttributes<HTMLDivElement>) {
  return (
    <div className={cn("rounded-lg border border-slate-200 bg-white p-4 shadow-sm", className)} {...rest}>
      {children}
    </div>
  );
}

export function CardTitle({ children }: { children: ReactNode }) {
  return <h3 className="mb-3 text-sm font-semibold text-slate-900">{children}</h3>;
}

const field = "w-full rounded-md border border-slate-300 bg-white px-3 py-2 text-sm text-slate-900 placeholder:text-slate-400 focus:border-indigo-500 focus:outline-none focus:ring-1 focus:ring-indigo-500";

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input({ className, ...props }, ref) {
  return <input ref={ref} className={cn(field, className)} {...props} />;
});

export function Textarea({ className, ...props }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  return <textarea className={cn(field, "font-mono", className)} {...props} />;
}

export function Select({ className, ...props }: SelectHTMLAttributes<HTMLSelectElement>) {
  return <select className={cn(field, className)} {...props} />;
}

export function Field({ label, children, hint }: { label: string; children: ReactNode; hint?: ReactNode }) {
  return (
    <label className="block space-y-1">
      <span className="text-xs font-medium text-slate-600">{label}</span>
      {children}
      {hint ? <span className="block text-xs text-slate-500">{hint}</span> : null}
    </label>
  );
}

export function Dialog({ open, onOpenChange, title, children }: { open: boolean; onOpenChange: (open: boolean) => void; title: string; children: ReactNode }) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fixed inset-0 z-40 bg-slate-900/40" />
        <DialogPrimitive.Content
          aria-describedby={undefined}
          className="fixed left-1/2 top-1/2 z-50 max-h-[90vh] w-[min(560px,92vw)] -translate-x-1/2 -translate-y-1/2 overflow-y-auto rounded-lg bg-white p-6 shadow-xl"
        >
          <div className="mb-4 flex items-center justify-between">
            <DialogPrimitive.Title className="text-base font-semibold text-slate-900">{title}</DialogPrimitive.Title>
            <DialogPrimitive.Close className="rounded p-1 text-slate-500 hover:bg-slate-100" aria-label="Fechar">
              <X size={16} />
            </DialogPrimitive.Close>
          </div>
          {children}
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}

// The buttons under a creation dialog's fields.
export function DialogActions({ onCancel, onConfirm, disabled, label = "Criar" }: { onCancel: () => void; onConfirm: () => void; disabled: boolean; label?: string }) {
  return (
    <div className="flex justify-end gap-2">
      <Button variant="secondary" onClick={onCancel}>
        Cancelar
      </Button>
      <Button disabled={disabled} onClick={onConfirm}>
        {label}
      </Button>
    </div>
  );
}

// "Excluir" on a card that opens its item when clicked elsewhere. Its
// frame keeps every click on that spot from the card: a disabled button
// (while the delete is in flight) lets clicks through to what lies under
// it.
export function CardDeleteButton({ onDelete }: { onDelete: () => Promise<unknown> }) {
  return (
    <span className="inline-flex" onClick={(e) => e.stopPropagation()}>
      <Button variant="ghost" size="sm" onAction={onDelete}>
        <Trash2 size={14} /> Excluir
      </Button>
    </span>
  );
}

const BAR_FILL = { red: "bg-red-500", amber: "bg-amber-500", green: "bg-emerald-500" } as const;

// A percentage bar: clamped to 0..100, red from 90 (or from redFrom),
// amber from 75.
export function PctBar({ value, label, redFrom }: { value: number; label: string; redFrom?: number }) {
  const pct = clampPct(value);
  const colour = redFrom !== undefined && pct >= redFrom ? "red" : pctColour(pct);
  return (
    <div className="space-y-1">
      <div className="flex justify-between text-xs text-slate-600">
        <span>{label}</span>
        <span>{pct.toFixed(1)}%</span>
      </div>
      <div className="h-2 w-full overflow-hidden rounded bg-slate-100">
        <div className={cn("h-full", BAR_FILL[colour])} data-colour={colour} style={{ width: `${pct}%` }} />
      </div>
    </div>
  );
}

const QUOTA_FILL = { bad: "bg-red-500", warning: "bg-amber-500", normal: "bg-indigo-500" } as const;

// A bucket's usage against its quota, drawn at most full; nothing when the
// bucket has no quota.
export function QuotaBar({ usage, quota, note = "" }: { usage: number | null | undefined; quota: number | null | undefined; note?: string }) {
  const pct = quotaPct(usage, quota);
  if (pct === null) return null;
  const tone = quotaTone(pct);
  return (
    <div className="space-y-1" data-testid="quota-bar">
      <div className="flex justify-between text-xs text-slate-600">
        <span>Cota{note ? ` ${note}` : ""}</span>
        <span>{pct.toFixed(1)}%</span>
      </div>
      <div className="h-2 w-full overflow-hidden rounded bg-slate-100">
        <div className={cn("h-full", QUOTA_FILL[tone])} data-tone={tone} style={{ width: `${Math.min(100, pct)}%` }} />
      </div>
    </div>
  );
}

// A value longer than its row (an image reference on a phone) breaks
// anywhere rather than run out of its card.
export function KV({ k, children }: { k: string; children: ReactNode }) {
  return (
    <div className="flex justify-between gap-4 border-b border-slate-100 py-1.5 text-sm last:border-0">
      <span className="text-slate-500">{k}</span>
      <span className="min-w-0 text-right text-slate-900 wrap-anywhere">{children}</span>
    </div>
  );
}

export function Empty({ children }: { children: ReactNode }) {
  return <p className="py-6 text-center text-sm text-slate-500">{children}</p>;
}
