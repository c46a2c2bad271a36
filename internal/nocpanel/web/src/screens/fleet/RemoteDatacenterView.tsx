import { useState } from "react";
import { noc, type ClusterRecord, type DatacenterRecord, type HostRecord, type RemoteCard } from "../../lib/noc";
import { usePoll } from "../../lib/poll";
import type { ScreenProps } from "../../lib/session";
import { AskedData, AskedList, useAsked } from "../../components/asked";
import { Button } from "../../components/controls";
import { CapacityBar, TelemetryTag } from "../../components/figures";
import { Panel, Table } from "../../components/layout";
import { detailPollMs } from "./useDetail";

// A datacenter whose control plane runs elsewhere, opened from a card that
// control plane reported. The card's id is the remote's own and names
// nothing here (or, for a seeded datacenter, a local one), so the screen is
// the hub's datacenter that holds the connection, the one whose slug the
// card carries as its source, with the clusters and hosts that control
// plane lists, read through the hub's relays. The hub relays no remote
// cluster or host detail: a cluster narrows the host list instead of
// opening a drill-down.
export function RemoteDatacenterView({ card }: ScreenProps & { card: RemoteCard }) {
  const record = useAsked<DatacenterRecord>();
  const clusters = useAsked<ClusterRecord[]>();
  const hosts = useAsked<HostRecord[]>();
  const [filter, setFilter] = useState<ClusterRecord | null>(null);

  const load = async () => {
    const dc = await record.ask(async () => {
      const found = (await noc.datacenters())?.find((d) => d.slug === card.source);
      if (!found) throw new Error(`o datacenter ${card.source} não está mais registrado neste hub`);
      return found;
    });
    if (!dc) return;
    const id = dc.id;
    const clusterID = filter?.id ?? "";
    await Promise.all([
      clusters.ask(async () => (await noc.remoteClusters(id)) ?? []),
      hosts.ask(async () => (await noc.remoteHosts(id, clusterID)) ?? [], clusterID),
    ]);
  };

  usePoll(load, detailPollMs, [filter]);

  return (
    <div className="flex flex-col gap-4" data-testid="remote-datacenter-view" data-source={card.source} data-card-id={card.id}>
      <AskedData asked={record.asked}>
        {(dc) => (
          <>
            <div className="flex flex-wrap items-baseline gap-3" data-testid="remote-datacenter" data-dc-id={dc.id}>
              <h1 className="text-xl font-semibold">{dc.slug}</h1>
              <span className="text-sm text-slate-400">{dc.name}</span>
              <span className="rounded bg-slate-800 px-2 text-xs">{dc.status}</span>
              <span className="rounded bg-sky-900 px-2 text-xs text-sky-200">remoto</span>
            </div>
            <p className="text-sm text-slate-400">
              Aberto pelo card {card.slug} que o control plane conectado a {card.source} informa; clusters e hosts são lidos desse control plane.
            </p>
            <Panel title="Clusters">
              <AskedList asked={clusters.asked} empty="Nenhum cluster.">
                {(rows) => (
                  <Table
                    label="clusters"
                    head={["cluster", "região", "status", "capacidade", "prontos / drenando / outros"]}
                    rows={rows.map((c) => [
                      <Button tone="link" onClick={() => setFilter(c)}>
                        {c.slug}
                      </Button>,
                      c.region,
                      c.status,
                      <div className="w-40">
                        <CapacityBar used={c.vms} capacity={c.capacity_vms} />
                        <span className="text-xs text-slate-500">
                          {c.vms}/{c.capacity_vms} VMs
                        </span>
                      </div>,
                      `${c.nodes_ready} / ${c.nodes_draining} / ${c.nodes_other}`,
                    ])}
                  />
                )}
              </AskedList>
            </Panel>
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
              <AskedList asked={hosts.asked} empty="Nenhum host.">
                {(rows) => (
                  <Table
                    label="hosts"
                    head={["host", "ip", "papel", "telemetria", "status", "VMs"]}
                    rows={rows.map((h) => [
                      h.hostname,
                      <span className="font-mono text-xs">{h.ip}</span>,
                      h.role,
                      <TelemetryTag value={h.telemetry} />,
                      <>
                        {h.status}
                        {h.maintenance && <span className="ml-1 rounded bg-amber-900 px-1 text-xs text-amber-200">manutenção</span>}
                      </>,
                      h.vms_count,
                    ])}
                  />
                )}
              </AskedList>
            </Panel>
          </>
        )}
      </AskedData>
    </div>
  );
}
