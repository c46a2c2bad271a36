import { useState } from "react";
import { Bar, BarChart, Cell, Pie, PieChart, Tooltip, XAxis, YAxis } from "recharts";
import { errorText } from "../../lib/api";
import { noc, type AttentionItem, type DatacenterCard, type Fleet, type Overview as OverviewAnswer } from "../../lib/noc";
import { when } from "../../lib/format";
import { usePoll } from "../../lib/poll";
import { cardState, silencedBy } from "../../lib/rules";
import type { ScreenProps } from "../../lib/session";
import { CapacityBar, SeverityTag, StateDot, TelemetryTag } from "../../components/figures";
import { Empty, Panel, Table } from "../../components/layout";
import { ErrorLine } from "../../components/messages";

export const overviewPollMs = 15000;

const healthStyle: Record<string, string> = {
  healthy: "border-emerald-700 bg-emerald-950/60 text-emerald-300",
  attention: "border-amber-700 bg-amber-950/60 text-amber-300",
  critical: "border-red-700 bg-red-950/60 text-red-300",
  unknown: "border-slate-700 bg-slate-900 text-slate-300",
};

// The fleet overview: the fleet view and the overview, asked together on
// entry and every 15 seconds. A failure takes the screen over until it is
// opened again.
export function Overview({ openSection, openDatacenter, openRemoteDatacenter }: ScreenProps) {
  const [data, setData] = useState<{ fleet: Fleet; overview: OverviewAnswer } | null>(null);
  const [error, setError] = useState("");

  usePoll(async () => {
    try {
      const [fleet, overview] = await Promise.all([noc.fleet(), noc.overview()]);
      setData({ fleet, overview });
    } catch (e) {
      setError(errorText(e));
    }
  }, overviewPollMs);

  if (error) return <ErrorLine text={error} />;
  if (!data) return <p className="text-slate-400">Carregando…</p>;
  const { fleet, overview } = data;
  const cp = fleet.control_plane ?? { db_role: "unknown" };

  return (
    <div className="flex flex-col gap-4">
      <div data-testid="health-banner" data-health={fleet.health} className={`flex flex-wrap items-center gap-x-6 gap-y-1 rounded-lg border px-4 py-3 ${healthStyle[fleet.health] ?? healthStyle.unknown}`}>
        <span className="text-lg font-semibold uppercase tracking-wide">{fleet.health}</span>
        <span>{fleet.datacenters.length} datacenters</span>
        <span>
          banco do control plane: {cp.db_role}
          {cp.replication_lag_s != null && ` (lag ${cp.replication_lag_s.toFixed(1)} s)`}
        </span>
      </div>

      <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-4" aria-label="datacenters" role="list">
        {/* A card from a connected control plane carries that control
            plane's id: it opens the hub's datacenter that holds the
            connection, never a local datacenter by that id. */}
        {fleet.datacenters.map((dc) => (
          <DatacenterTile
            key={`${dc.source ?? ""}:${dc.id}`}
            dc={dc}
            onOpen={() => (dc.source ? openRemoteDatacenter({ source: dc.source, id: dc.id, slug: dc.slug }) : openDatacenter(dc.id))}
          />
        ))}
        {fleet.datacenters.length === 0 && <Empty text="Nenhum datacenter." />}
      </div>

      <div className="grid grid-cols-1 gap-4 xl:grid-cols-3">
        <div className="xl:col-span-2">
          <AttentionList items={fleet.attention} fleet={fleet} onOpen={(item) => openSection(item.kind === "alert" ? "alerts" : "incidents")} />
        </div>
        <Deployments overview={overview} />
      </div>

      <div className="grid grid-cols-1 gap-4 xl:grid-cols-2">
        <Panel title="Apps com mais tráfego (24 h)">
          {fleet.top_apps && fleet.top_apps.length > 0 ? (
            <Table
              label="top apps"
              head={["app", "datacenter", "cluster", "req 24h", "erros"]}
              rows={fleet.top_apps.map((a) => [
                a.app,
                a.datacenter,
                a.cluster,
                `${(a.requests_24h / 1000).toFixed(1)}k`,
                a.errors_24h > 0 ? <span className="text-red-400">{a.errors_24h}</span> : "",
              ])}
            />
          ) : (
            <Empty text="Sem tráfego nas últimas 24 h." />
          )}
        </Panel>
        <Panel title="Rollouts em andamento">
          {fleet.rollouts_in_flight && fleet.rollouts_in_flight.length > 0 ? (
            <Table
              label="rollouts em andamento"
              head={["componente", "versão", "estado", "datacenter", "tarefas"]}
              rows={fleet.rollouts_in_flight.map((r) => [r.component, r.version, r.state, r.datacenter, r.tasks_outstanding])}
            />
          ) : (
            <Empty text="Nenhum rollout em andamento." />
          )}
        </Panel>
      </div>
    </div>
  );
}

function Figure({ label, value }: { label: string; value: React.ReactNode }) {
  return (
    <div className="flex justify-between gap-2">
      <span className="text-slate-500">{label}</span>
      <span className="tabular-nums">{value}</span>
    </div>
  );
}

function DatacenterTile({ dc, onOpen }: { dc: DatacenterCard; onOpen: () => void }) {
  const state = cardState(dc);
  return (
    <button
      type="button"
      role="listitem"
      aria-label={`datacenter ${dc.slug}`}
      data-testid={`dc-card-${dc.slug}`}
      data-source={dc.source ?? ""}
      data-dc-id={dc.id}
      onClick={onOpen}
      className="flex flex-col gap-2 rounded-lg border border-slate-800 bg-slate-900/70 p-3 text-left text-xs hover:border-sky-700"
    >
      <div className="flex items-center gap-2">
        <StateDot state={state} />
        <span className="text-sm font-semibold">{dc.slug}</span>
        {dc.source && <span className="text-slate-500">via {dc.source}</span>}
        <span className="ml-auto">
          <TelemetryTag value={dc.telemetry} />
        </span>
      </div>
      {dc.note && <p className="text-red-400">{dc.note}</p>}
      {dc.telemetry !== "unreachable" && (
        <>
          <CapacityBar used={dc.vms} capacity={dc.capacity_vms} />
          <Figure label="clusters" value={dc.clusters ?? 0} />
          <Figure label="hosts prontos" value={`${dc.nodes_ready ?? 0}/${dc.nodes_total ?? 0}`} />
          <Figure label="VMs" value={`${dc.vms ?? 0}/${dc.capacity_vms ?? 0}`} />
          <Figure
            label="crít / aviso / incid."
            value={
              <>
                <span className={(dc.active_critical ?? 0) > 0 ? "text-red-400" : ""}>{dc.active_critical ?? 0}</span> /{" "}
                <span className={(dc.active_warning ?? 0) > 0 ? "text-amber-300" : ""}>{dc.active_warning ?? 0}</span> / {dc.open_incidents ?? 0}
              </>
            }
          />
          {dc.req_per_s_15m != null && <Figure label="req/s (15 min)" value={dc.req_per_s_15m.toFixed(1)} />}
          {dc.avg_lat_ms_15m != null && <Figure label="latência média" value={`${Math.round(dc.avg_lat_ms_15m)} ms`} />}
          <Figure label="fila" value={dc.queue_pending ?? 0} />
          <Figure label="deployments rodando" value={dc.deployments_running ?? 0} />
          {dc.uptime_30d != null && <Figure label="uptime 30d" value={`${(dc.uptime_30d * 100).toFixed(2)}%`} />}
        </>
      )}
    </button>
  );
}

function AttentionList({ items, fleet, onOpen }: { items: AttentionItem[]; fleet: Fleet; onOpen: (item: AttentionItem) => void }) {
  const silences = (fleet.silenced_fingerprints ?? []).map((s) => ({ fingerprint: s.fingerprint ?? "", cluster: s.cluster ?? "", datacenter: s.datacenter ?? "" }));
  return (
    <Panel title="Atenção">
      {items.length === 0 ? (
        <Empty text="Nada pedindo atenção." />
      ) : (
        <ul aria-label="atenção" className="flex flex-col">
          {items.map((item) => {
            const silenced = silencedBy(
              { fingerprint: item.kind === "alert" ? item.id : undefined, cluster: item.cluster, datacenter: item.datacenter },
              silences,
            );
            return (
              <li key={`${item.source ?? ""}:${item.kind}:${item.id}`} className={`border-t border-slate-800 first:border-t-0 ${silenced ? "opacity-50" : ""}`}>
                <button type="button" onClick={() => onOpen(item)} className="flex w-full flex-wrap items-center gap-x-3 gap-y-0.5 py-1.5 text-left text-sm hover:bg-slate-800/50 md:flex-nowrap">
                  <span className="w-16">
                    <SeverityTag value={item.severity} />
                  </span>
                  <span className="min-w-40 flex-1 md:min-w-auto">{item.title}</span>
                  <span className="text-slate-400">{[item.datacenter, item.cluster].filter(Boolean).join(" / ")}</span>
                  <span className="text-slate-500">{item.state}</span>
                  {silenced && <span className="rounded bg-slate-800 px-1.5 text-xs text-slate-300">silenciado</span>}
                  <span className="w-36 text-right text-xs text-slate-500">{when(item.at)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </Panel>
  );
}

const statusColour: Record<string, string> = {
  running: "#10b981",
  failed: "#ef4444",
  pending: "#94a3b8",
  scheduled: "#38bdf8",
  booting: "#a78bfa",
  stopped: "#64748b",
  deleted: "#334155",
};
const colourOf = (status: string) => statusColour[status] ?? "#f59e0b";

function Deployments({ overview }: { overview: OverviewAnswer }) {
  const w = overview.workloads;
  const v = overview.versions;
  const points = Object.entries(w?.data?.deployments_by_status ?? {}).map(([status, count]) => ({ status, count }));
  return (
    <Panel title="Deployments por status">
      {w?.error ? (
        <ErrorLine text={w.error} />
      ) : points.length === 0 ? (
        <Empty text="Nenhum deployment." />
      ) : (
        <div className="flex flex-wrap items-center gap-2" data-testid="deployments-charts">
          <PieChart width={160} height={160}>
            <Pie data={points} dataKey="count" nameKey="status" innerRadius={45} outerRadius={70} isAnimationActive={false} stroke="none">
              {points.map((p) => (
                <Cell key={p.status} fill={colourOf(p.status)} />
              ))}
            </Pie>
            <Tooltip />
          </PieChart>
          <BarChart width={260} height={160} data={points}>
            <XAxis dataKey="status" stroke="#94a3b8" fontSize={11} />
            <YAxis allowDecimals={false} stroke="#94a3b8" fontSize={11} width={30} />
            <Tooltip cursor={{ fill: "#1e293b" }} />
            <Bar dataKey="count" isAnimationActive={false}>
              {points.map((p) => (
                <Cell key={p.status} fill={colourOf(p.status)} />
              ))}
            </Bar>
          </BarChart>
        </div>
      )}
      {points.length > 0 && (
        <p className="mt-2 flex flex-wrap gap-x-3 text-xs" data-testid="deployments-legend">
          {points.map((p) => (
            <span key={p.status}>
              <span className="mr-1 inline-block h-2 w-2 rounded-full" style={{ background: colourOf(p.status) }} />
              {p.status} {p.count}
            </span>
          ))}
        </p>
      )}
      <div className="mt-3 text-sm" data-testid="drift">
        <span className="text-slate-400">Deriva de versão: </span>
        {v?.error ? <span className="text-red-400">{v.error}</span> : `${v?.data?.drifted ?? 0} de ${v?.data?.hosts ?? 0} hosts`}
      </div>
    </Panel>
  );
}
