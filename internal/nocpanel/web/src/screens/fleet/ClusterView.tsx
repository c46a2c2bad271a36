import { noc } from "../../lib/noc";
import { countsText, gib, when } from "../../lib/format";
import { isStuck } from "../../lib/rules";
import type { ScreenProps } from "../../lib/session";
import { Button } from "../../components/controls";
import { TelemetryTag } from "../../components/figures";
import { Empty, Panel, Table } from "../../components/layout";
import { ErrorLine } from "../../components/messages";
import { TrafficChart } from "../../components/TrafficChart";
import { useDetail } from "./useDetail";

const num = (v: number | null | undefined, digits = 0) => (v == null ? "—" : v.toFixed(digits));

function List<T>({ title, items, empty, render }: { title: string; items: T[] | null | undefined; empty: string; render: (items: T[]) => React.ReactNode }) {
  return <Panel title={title}>{items && items.length > 0 ? render(items) : <Empty text={empty} />}</Panel>;
}

export function ClusterView({ id, openDatacenter }: ScreenProps & { id: string }) {
  const { data, error } = useDetail(() => noc.cluster(id), id);
  if (!data) return error ? <ErrorLine text={error} /> : <p className="text-slate-400">Carregando…</p>;
  const hosts = data.hosts ?? [];
  const vms = hosts.reduce((sum, h) => sum + (h.vms_count ?? 0), 0);
  const res = data.host_resources ?? {};
  const s = data.signals;
  const volumes = data.volumes ?? { count: 0, size_mb: 0, by_status: {} };
  return (
    <div className="flex flex-col gap-4" data-testid="cluster-view">
      <ErrorLine text={error} />
      <div className="flex flex-wrap items-baseline gap-3 text-sm">
        <h1 className="text-xl font-semibold">{data.slug}</h1>
        <span className="rounded bg-slate-800 px-2 text-xs">{data.status}</span>
        <Button tone="link" onClick={() => openDatacenter(data.datacenter.id)}>
          datacenter {data.datacenter.slug}
        </Button>
        <span className="text-sm text-slate-400">região {data.region || "—"}</span>
      </div>
      <div className="flex flex-wrap gap-x-6 gap-y-1 text-sm" data-testid="cluster-figures">
        <span>{hosts.length} hosts</span>
        <span>{vms} VMs</span>
        <span>{data.routes ?? 0} rotas</span>
        <span>{num(s?.req_per_s_15m, 1)} req/s (15 min)</span>
        <span>latência {s?.avg_lat_ms_15m != null ? `${Math.round(s.avg_lat_ms_15m)} ms` : "—"}</span>
      </div>
      <Panel title="Tráfego">
        <TrafficChart signals={s} />
      </Panel>
      <List
        title="Hosts"
        items={hosts}
        empty="Nenhum host."
        render={(items) => (
          <Table
            label="hosts"
            head={["host", "ip", "papel", "versão", "telemetria", "status", "VMs", "vCPU res.", "mem res. (MiB)", "CPU 15 min", "mem usada 15 min (MiB)"]}
            rows={items.map((h) => {
              const r = res[h.id] ?? {};
              return [
                h.hostname,
                h.ip,
                h.role,
                h.version_observed || "—",
                <TelemetryTag value={h.telemetry} />,
                <span>
                  {h.status}
                  {h.maintenance && <span className="ml-1 text-amber-300" title="manutenção">⚑ manutenção</span>}
                </span>,
                h.vms_count,
                r.reserved_vcpus ?? "—",
                r.reserved_mem_mib ?? "—",
                r.cpu_pct_15m != null ? `${r.cpu_pct_15m.toFixed(1)}%` : "—",
                num(r.mem_used_mib_15m),
              ];
            })}
          />
        )}
      />
      <div className="grid grid-cols-1 gap-4 xl:grid-cols-2">
        <List
          title="Deployments"
          items={data.deployments}
          empty="Nenhum deployment."
          render={(items) => <Table label="deployments" head={["app", "host", "ip", "status"]} rows={items.map((d) => [d.app, d.node ?? "—", d.vm_ip ?? "—", d.status])} />}
        />
        <List
          title="Rotas do gateway"
          items={data.routes_list}
          empty="Nenhuma rota."
          render={(items) => <Table label="rotas" head={["host", "upstream"]} rows={items.map((r) => [r.host, r.upstream])} />}
        />
        <List
          title="Fila do cluster"
          items={data.pending_tasks}
          empty="Fila vazia."
          render={(items) => (
            <Table
              label="fila"
              head={["tipo", "status", "host", "idade"]}
              rows={items.map((t) => [
                t.type,
                t.status,
                t.node ?? "—",
                isStuck(t.age_s) ? (
                  <span className="font-semibold text-red-400" data-stuck="true">
                    {Math.round(t.age_s)} s · possivelmente travada
                  </span>
                ) : (
                  `${Math.round(t.age_s)} s`
                ),
              ])}
            />
          )}
        />
        <List
          title="Pools de endereços"
          items={data.ipam}
          empty="Nenhuma alocação."
          render={(items) => <Table label="ipam" head={["pool", "blocos usados", "capacidade"]} rows={items.map((p) => [p.pool, p.used_blocks, p.capacity_blocks])} />}
        />
        <Panel title="Volumes">
          <div className="text-sm" data-testid="volumes">
            <p>
              {volumes.count} volumes · {gib(volumes.size_mb)}
            </p>
            <p className="text-slate-400">
{countsText(volumes.by_status) || "—"}
            </p>
          </div>
        </Panel>
        <List
          title="Serviços gerenciados"
          items={data.services}
          empty="Nenhum serviço."
          render={(items) => (
            <Table label="serviços" head={["tipo", "slug", "réplica", "status"]} rows={items.map((sv) => [sv.kind, sv.slug, sv.replica ? "réplica" : "", sv.status])} />
          )}
        />
        <Panel title="Tarefas nas últimas 24 h">
          <p className="text-sm" data-testid="tasks-24h">
{countsText(data.tasks_24h) || "Nenhuma tarefa."}
          </p>
        </Panel>
        <List
          title="Atividade recente"
          items={data.recent_activity}
          empty="Nenhuma atividade."
          render={(items) => (
            <Table label="atividade" head={["tipo", "id", "status", "quando"]} rows={items.map((a) => [a.kind, a.id.slice(0, 8), a.status, when(a.at)])} />
          )}
        />
      </div>
    </div>
  );
}
