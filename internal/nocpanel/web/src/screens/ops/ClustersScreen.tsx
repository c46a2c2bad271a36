import { useCallback, useEffect, useState } from "react";
import { query } from "../../lib/api";
import { noc, type ClusterRecord, type HostAction, type HostDetail, type HostRecord } from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { AskedList, useAsked } from "../../components/asked";
import { Button } from "../../components/controls";
import { CapacityBar } from "../../components/figures";
import { Empty, Panel, Screen, Table } from "../../components/layout";
import { ErrorLine, OkLine, useMessages } from "../../components/messages";

export function ClustersScreen(_props: ScreenProps) {
  const clusters = useAsked<ClusterRecord[]>();
  const hosts = useAsked<HostRecord[]>();
  const [filter, setFilter] = useState<ClusterRecord | null>(null);
  const [detail, setDetail] = useState<HostDetail | null>(null);
  const action = useMessages();

  const loadLists = useCallback(
    async (clusterId: string) => {
      const q = query({ cluster_id: clusterId });
      await Promise.all([
        clusters.ask(async () => (await noc.clusters()) ?? []),
        hosts.ask(async () => (await noc.hosts(clusterId)) ?? [], q),
      ]);
    },
    [clusters.ask, hosts.ask],
  );

  useEffect(() => {
    void loadLists(filter?.id ?? "");
  }, [filter, loadLists]);

  const openHost = (id: string) =>
    action.run(async () => setDetail(await noc.host(id)));

  const act = async (host: HostDetail, name: HostAction) => {
    const answer = await action.run(
      () => noc.hostAction(host.id, name),
      (a) => `${name}: ${JSON.stringify(a)}`,
    );
    if (answer === undefined) return;
    try {
      setDetail(await noc.host(host.id));
    } catch {
      // the action's own line says what happened; the lists below still refresh
    }
    await loadLists(filter?.id ?? "");
  };

  return (
    <Screen title="Clusters & hosts">
      <AskedList asked={clusters.asked} empty="Nenhum cluster.">
        {(cards) => (
          <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
            {cards.map((c) => (
              <button
                key={c.id}
                type="button"
                data-testid="cluster-card"
                onClick={() => setFilter(c)}
                className={`rounded-lg border p-3 text-left text-sm ${filter?.id === c.id ? "border-sky-500 bg-slate-800" : "border-slate-800 bg-slate-900 hover:border-slate-600"}`}
              >
                <div className="flex items-center justify-between">
                  <span className="font-semibold text-slate-100">{c.slug}</span>
                  <span className="text-xs text-slate-400">{c.status}</span>
                </div>
                <div className="my-2">
                  <CapacityBar used={c.vms} capacity={c.capacity_vms} />
                </div>
                <dl className="grid grid-cols-2 gap-x-3 text-xs text-slate-400">
                  <dt>região</dt>
                  <dd className="text-slate-200">{c.region}</dd>
                  <dt>prontos</dt>
                  <dd className="text-slate-200">{c.nodes_ready}</dd>
                  <dt>drenando</dt>
                  <dd className="text-slate-200">{c.nodes_draining}</dd>
                  <dt>outros</dt>
                  <dd className="text-slate-200">{c.nodes_other}</dd>
                  <dt>VMs</dt>
                  <dd className="text-slate-200">
                    {c.vms}/{c.capacity_vms}
                  </dd>
                  <dt>deployments</dt>
                  <dd className="text-slate-200">{c.deployments_running ?? 0}</dd>
                </dl>
              </button>
            ))}
          </div>
        )}
      </AskedList>

      <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
        <Panel
          title={filter ? `Hosts de ${filter.slug}` : "Hosts"}
          right={
            filter && (
              <Button tone="link" onClick={() => setFilter(null)}>
                limpar
              </Button>
            )
          }
        >
          <div
            data-testid="host-list"
            onClick={(e) => {
              if (e.target === e.currentTarget) setFilter(null);
            }}
            className="min-h-16"
          >
            <AskedList asked={hosts.asked} empty="Nenhum host.">
              {(rows) => (
                <Table
                  head={["host", "ip", "papel", "telemetria", "status", "VMs"]}
                  rows={rows.map((h) => ({
                    key: h.id,
                    testId: "host-row",
                    onClick: () => void openHost(h.id),
                    selected: detail?.id === h.id,
                    cells: [
                      <span className="font-medium">{h.hostname}</span>,
                      <span className="font-mono text-xs">{h.ip}</span>,
                      h.role,
                      <span className={h.telemetry === "fresh" ? "text-emerald-400" : "text-amber-400"}>{h.telemetry}</span>,
                      <>
                        {h.status}
                        {h.maintenance && (
                          <span title="em manutenção" className="ml-1 rounded bg-amber-900 px-1 text-xs text-amber-200">
                            manutenção
                          </span>
                        )}
                      </>,
                      h.vms_count,
                    ],
                  }))}
                />
              )}
            </AskedList>
          </div>
        </Panel>

        <Panel title="Host">
          <ErrorLine text={action.error} />
          <OkLine text={action.ok} />
          {detail ? (
            <div className="space-y-3 text-sm" data-testid="host-detail">
              <dl className="grid grid-cols-2 gap-x-3 gap-y-1">
                <dt className="text-slate-500">hostname</dt>
                <dd>{detail.hostname}</dd>
                <dt className="text-slate-500">status</dt>
                <dd>{detail.status}</dd>
                <dt className="text-slate-500">manutenção</dt>
                <dd>{detail.maintenance ? "sim" : "não"}</dd>
                <dt className="text-slate-500">ip</dt>
                <dd className="font-mono text-xs">{detail.ip}</dd>
                <dt className="text-slate-500">papel</dt>
                <dd>{detail.role}</dd>
                <dt className="text-slate-500">VMs</dt>
                <dd>{detail.vms_count}</dd>
                <dt className="text-slate-500">cluster</dt>
                <dd className="font-mono text-xs">{detail.cluster_id ?? "—"}</dd>
                <dt className="text-slate-500">versão observada</dt>
                <dd>{detail.version_observed || "—"}</dd>
                <dt className="text-slate-500">versão desejada</dt>
                <dd>{detail.version_desired || "—"}</dd>
                <dt className="text-slate-500">tarefas ativas</dt>
                <dd>{Array.isArray(detail.active_tasks) ? detail.active_tasks.length : 0}</dd>
              </dl>
              <div className="flex gap-2">
                <Button onClick={() => act(detail, "cordon")}>Cordon</Button>
                <Button tone="danger" onClick={() => act(detail, "drain")}>
                  Drain
                </Button>
                <Button onClick={() => act(detail, "undrain")}>Undrain</Button>
              </div>
            </div>
          ) : (
            <Empty text="Escolha um host." />
          )}
        </Panel>
      </div>
    </Screen>
  );
}
