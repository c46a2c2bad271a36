// Time charts drawn as inline SVG: lines (or filled areas) over a fixed
// window, with optional dashed vertical markers.
import type { Point } from "../lib/rules";

export type Line = { label: string; colour: string; points: Point[]; area?: boolean };
export type Marker = { t: number; colour: string; label: string };

const W = 640;
const H = 180;
const PAD = { left: 40, right: 10, top: 10, bottom: 22 };

export function TimeChart({ lines, from, to, markers = [], unit = "" }: { lines: Line[]; from: number; to: number; markers?: Marker[]; unit?: string }) {
  const span = Math.max(1, to - from);
  const max = Math.max(1e-9, ...lines.flatMap((l) => l.points.filter((p) => p.t >= from && p.t <= to).map((p) => p.v)));
  const x = (t: number) => PAD.left + ((t - from) / span) * (W - PAD.left - PAD.right);
  const y = (v: number) => H - PAD.bottom - (v / max) * (H - PAD.top - PAD.bottom);
  const fmt = (v: number) => (v >= 10 ? v.toFixed(0) : v.toFixed(1));
  const time = (t: number) => new Date(t).toLocaleTimeString("pt-BR", { hour: "2-digit", minute: "2-digit" });
  return (
    <svg viewBox={`0 0 ${W} ${H}`} className="h-auto w-full" role="img" aria-label={lines.map((l) => l.label).join(", ")}>
      <line x1={PAD.left} x2={W - PAD.right} y1={H - PAD.bottom} y2={H - PAD.bottom} stroke="#cbd5e1" />
      <line x1={PAD.left} x2={W - PAD.right} y1={PAD.top} y2={PAD.top} stroke="#f1f5f9" />
      <text x={PAD.left - 4} y={PAD.top + 4} fontSize="10" textAnchor="end" fill="#64748b">
        {fmt(max)}
        {unit}
      </text>
      <text x={PAD.left - 4} y={H - PAD.bottom} fontSize="10" textAnchor="end" fill="#64748b">
        0
      </text>
      <text x={PAD.left} y={H - 6} fontSize="10" fill="#64748b">
        {time(from)}
      </text>
      <text x={W - PAD.right} y={H - 6} fontSize="10" textAnchor="end" fill="#64748b">
        {time(to)}
      </text>
      {markers
        .filter((m) => m.t >= from && m.t <= to)
        .map((m) => (
          <g key={`${m.label}-${m.t}`} data-marker={m.label}>
            <line x1={x(m.t)} x2={x(m.t)} y1={PAD.top} y2={H - PAD.bottom} stroke={m.colour} strokeDasharray="4 3" />
            <text x={x(m.t) + 3} y={PAD.top + 10} fontSize="9" fill={m.colour}>
              {m.label}
            </text>
          </g>
        ))}
      {lines.map((l) => {
        const pts = l.points.filter((p) => p.t >= from && p.t <= to);
        if (pts.length === 0) return null;
        const path = pts.map((p, i) => `${i === 0 ? "M" : "L"}${x(p.t).toFixed(1)},${y(p.v).toFixed(1)}`).join(" ");
        return (
          <g key={l.label} data-line={l.label}>
            {l.area ? <path d={`${path} L${x(pts[pts.length - 1].t).toFixed(1)},${y(0)} L${x(pts[0].t).toFixed(1)},${y(0)} Z`} fill={l.colour} opacity={0.15} /> : null}
            <path d={path} fill="none" stroke={l.colour} strokeWidth={1.5} />
          </g>
        );
      })}
    </svg>
  );
}

export const STATUS_COLOUR = { good: "#10b981", warning: "#f59e0b", bad: "#ef4444", neutral: "#64748b" } as const;

// A small area chart of one series, scaled to its own maximum: the trend
// at a glance beside a figure.
export function Sparkline({ points, colour = "#4f46e5", label }: { points: Point[]; colour?: string; label: string }) {
  const w = 160;
  const h = 36;
  if (points.length < 2) return null;
  const from = points[0].t;
  const span = Math.max(1, points[points.length - 1].t - from);
  const max = Math.max(1e-9, ...points.map((p) => p.v));
  const x = (t: number) => ((t - from) / span) * w;
  const y = (v: number) => h - 1 - (v / max) * (h - 2);
  const line = points.map((p, i) => `${i === 0 ? "M" : "L"}${x(p.t).toFixed(1)},${y(p.v).toFixed(1)}`).join(" ");
  return (
    <svg viewBox={`0 0 ${w} ${h}`} width={w} height={h} role="img" aria-label={label} data-sparkline={label}>
      <path d={`${line} L${w},${h} L0,${h} Z`} fill={colour} opacity={0.15} />
      <path d={line} fill="none" stroke={colour} strokeWidth={1.5} />
    </svg>
  );
}
