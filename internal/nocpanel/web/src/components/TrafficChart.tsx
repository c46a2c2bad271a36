import { useState } from "react";
import { CartesianGrid, Legend, Line, LineChart, Tooltip, XAxis, YAxis } from "recharts";
import type { TrafficPoint, TrafficSignals } from "../lib/noc";

function label(t: string, window: "60m" | "24h") {
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return t;
  return window === "60m" ? d.toLocaleTimeString("pt-BR", { hour: "2-digit", minute: "2-digit" }) : d.toLocaleString("pt-BR", { day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

// Requests, errors per second and average latency of a datacenter or a
// cluster, over the last 60 minutes or 24 hours. A fixed size, so it draws
// without a layout pass (headless browsers included); narrower than that (a
// phone), it scrolls sideways in its own frame.
export function TrafficChart({ signals }: { signals: TrafficSignals | null | undefined }) {
  const [window, setWindow] = useState<"60m" | "24h">("60m");
  const series: TrafficPoint[] = (window === "60m" ? signals?.traffic_series_60m : signals?.traffic_series_24h) ?? [];
  const points = series.map((p) => ({ ...p, label: label(p.t, window) }));
  const toggle = (w: "60m" | "24h", text: string) => (
    <button
      type="button"
      aria-pressed={window === w}
      onClick={() => setWindow(w)}
      className={`rounded px-2 py-0.5 text-xs ${window === w ? "bg-sky-700 text-white" : "bg-slate-800 text-slate-300 hover:bg-slate-700"}`}
    >
      {text}
    </button>
  );
  return (
    <div data-testid="traffic-chart" data-window={window} data-points={points.length}>
      <div className="mb-2 flex gap-1">
        {toggle("60m", "60 min")}
        {toggle("24h", "24 h")}
      </div>
      {points.length < 2 ? (
        <p className="text-sm text-slate-500">Sem amostras nesta janela.</p>
      ) : (
        <div className="overflow-x-auto">
          <LineChart width={680} height={220} data={points} margin={{ top: 5, right: 10, bottom: 5, left: 0 }}>
            <CartesianGrid stroke="#1e293b" />
            <XAxis dataKey="label" stroke="#94a3b8" fontSize={11} minTickGap={24} />
            <YAxis yAxisId="rate" stroke="#94a3b8" fontSize={11} width={40} />
            <YAxis yAxisId="lat" orientation="right" stroke="#94a3b8" fontSize={11} width={45} unit=" ms" />
            <Tooltip contentStyle={{ background: "#0f172a", border: "1px solid #334155" }} />
            <Legend wrapperStyle={{ fontSize: 12 }} />
            <Line yAxisId="rate" type="monotone" dataKey="req_per_s" name="req/s" stroke="#38bdf8" dot={false} isAnimationActive={false} />
            <Line yAxisId="rate" type="monotone" dataKey="err_per_s" name="erros/s" stroke="#ef4444" dot={false} isAnimationActive={false} />
            <Line yAxisId="lat" type="monotone" dataKey="avg_lat_ms" name="latência (ms)" stroke="#f59e0b" dot={false} isAnimationActive={false} connectNulls />
          </LineChart>
        </div>
      )}
    </div>
  );
}
