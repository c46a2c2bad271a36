// Figures and times as the screens print them.

// A timestamp in the operator's locale; empty for none.
export function when(at: string | null | undefined): string {
  if (!at) return "";
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString("pt-BR");
}

// Counts by status as one line: "ready: 1 · deleted: 2".
export function countsText(counts: Record<string, number> | null | undefined): string {
  return Object.entries(counts ?? {})
    .map(([k, n]) => `${k}: ${n}`)
    .join(" · ");
}

// Megabytes as GiB with one decimal.
export function gib(mb: number): string {
  return `${(mb / 1024).toFixed(1)} GiB`;
}
