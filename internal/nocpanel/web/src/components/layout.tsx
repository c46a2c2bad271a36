import type { ReactNode } from "react";

// The frame of a screen, its titled blocks, tables and filter tabs.

export function Screen({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="space-y-4">
      <h1 className="text-lg font-semibold text-slate-100">{title}</h1>
      {children}
    </div>
  );
}

// A titled block of a screen, with what its title bar holds at the right
// (a small link) in small print.
export function Panel({ title, children, right, testId }: { title: string; children: ReactNode; right?: ReactNode; testId?: string }) {
  return (
    <section aria-label={title} data-testid={testId} className="rounded-lg border border-slate-800 bg-slate-900/70 p-4">
      <div className="mb-3 flex items-center justify-between gap-3">
        <h2 className="text-sm font-semibold uppercase tracking-wide text-slate-400">{title}</h2>
        {right && <div className="text-xs">{right}</div>}
      </div>
      {children}
    </section>
  );
}

export function Empty({ text }: { text: string }) {
  return <p className="text-sm text-slate-500">{text}</p>;
}

// A row of a table that is more than its cells: a key that keeps its
// identity across answers, a test id, a click, a dimmed look (a disabled
// record) or a selected one. `line` is one cell across the whole width, for
// a record that cannot be shown in columns.
export interface TableRow {
  key: string;
  cells?: ReactNode[];
  line?: ReactNode;
  testId?: string;
  onClick?: () => void;
  dim?: boolean;
  selected?: boolean;
}

// A table: the header texts, when it has a header, and per item its cells
// or a TableRow. A table wider than its place (a phone's width) scrolls
// sideways inside its own frame instead of widening the page.
export function Table({ head, rows, label }: { head?: readonly string[]; rows: readonly (ReactNode[] | TableRow)[]; label?: string }) {
  const width = head?.length ?? Math.max(1, ...rows.map((r) => (Array.isArray(r) ? r.length : (r.cells?.length ?? 1))));
  return (
    <div className="overflow-x-auto">
      <table aria-label={label} className="w-full text-left text-sm">
        {head && (
          <thead className="text-xs uppercase text-slate-500">
            <tr>
              {head.map((h, i) => (
                <th key={i} className="py-1 pr-3 font-medium">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
        )}
        <tbody>
          {rows.map((r, i) => {
            const row: TableRow = Array.isArray(r) ? { key: String(i), cells: r } : r;
            const look = [
              "border-t border-slate-800",
              row.onClick ? "cursor-pointer hover:bg-slate-800" : "",
              row.selected ? "bg-slate-800" : "",
              row.dim ? "opacity-50" : "",
            ];
            return (
              <tr key={row.key} data-testid={row.testId} onClick={row.onClick} className={look.filter(Boolean).join(" ")}>
                {row.line !== undefined ? (
                  <td colSpan={width} className="py-1 pr-3 align-top">
                    {row.line}
                  </td>
                ) : (
                  (row.cells ?? []).map((c, j) => (
                    <td key={j} className="py-1 pr-3 align-top">
                      {c}
                    </td>
                  ))
                )}
              </tr>
            );
          })}
        </tbody>
      </table>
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
