import { useEffect, useState } from "react";
import { noc, type DatacenterDetail } from "../../lib/noc";
import { when } from "../../lib/format";
import type { ScreenProps } from "../../lib/session";
import { Button, CheckField, Form, TextField } from "../../components/controls";
import { CapacityBar, TelemetryTag } from "../../components/figures";
import { Empty, Panel, Table } from "../../components/layout";
import { ErrorLine, useMessages } from "../../components/messages";
import { TrafficChart } from "../../components/TrafficChart";
import { useDetail } from "./useDetail";

function Signal({ label, value }: { label: string; value: React.ReactNode }) {
  return (
    <div className="rounded border border-slate-800 bg-slate-950/60 px-3 py-2">
      <div className="text-xs text-slate-500">{label}</div>
      <div className="text-lg tabular-nums">{value}</div>
    </div>
  );
}

export function DatacenterView({ id, me, openCluster }: ScreenProps & { id: string }) {
  const { data, error, reload } = useDetail(() => noc.datacenter(id), id);
  if (!data) return error ? <ErrorLine text={error} /> : <p className="text-slate-400">Carregando…</p>;
  const s = data.signals;
  const wl = data.whitelabel ?? { brand_name: "", domain: "", verified: false };
  return (
    <div className="flex flex-col gap-4" data-testid="datacenter-view">
      <ErrorLine text={error} />
      <div className="flex flex-wrap items-baseline gap-3">
        <h1 className="text-xl font-semibold">{data.slug}</h1>
        <span className="text-sm text-slate-400">{data.name}</span>
        <span className="rounded bg-slate-800 px-2 text-xs">{data.status}</span>
        <span className="text-sm text-slate-400" data-testid="whitelabel">
          white-label: {wl.brand_name || "—"} · {wl.domain || "—"} · {wl.verified ? "verificado" : "não verificado"}
        </span>
      </div>
      <div className="grid grid-cols-2 gap-2 md:grid-cols-4 xl:grid-cols-7">
        <Signal label="tenants" value={s?.tenants ?? 0} />
        <Signal label="apps" value={s?.apps ?? 0} />
        <Signal label="deployments rodando" value={s?.deployments_running ?? 0} />
        <Signal label="req/s (15 min)" value={(s?.req_per_s_15m ?? 0).toFixed(1)} />
        <Signal label="latência média" value={s?.avg_lat_ms_15m != null ? `${Math.round(s.avg_lat_ms_15m)} ms` : "—"} />
        <Signal label="fila" value={s?.queue_pending ?? 0} />
        <Signal label="tarefa mais antiga" value={<span className="text-sm">{when(s?.queue_oldest_at) || "—"}</span>} />
      </div>
      <Panel title="Tráfego">
        <TrafficChart signals={s} />
      </Panel>
      <Panel title="Clusters">
        {data.clusters.length === 0 ? (
          <Empty text="Nenhum cluster." />
        ) : (
          <Table
            label="clusters"
            head={["cluster", "capacidade", "hosts prontos", "telemetria", "alertas"]}
            rows={data.clusters.map((c) => [
              <Button tone="link" onClick={() => openCluster(c.id)}>
                {c.slug}
              </Button>,
              <div className="w-40">
                <CapacityBar used={c.vms} capacity={c.capacity_vms} />
                <span className="text-xs text-slate-500">
                  {c.vms}/{c.capacity_vms} VMs
                </span>
              </div>,
              `${c.nodes_ready}/${c.nodes_total}`,
              <TelemetryTag value={c.telemetry} />,
              c.active_alerts > 0 ? <span className="text-amber-300">{c.active_alerts}</span> : "",
            ])}
          />
        )}
      </Panel>
      <div className="grid grid-cols-1 gap-4 xl:grid-cols-2">
        <Panel title="Eventos recentes">
          {data.recent_events.length === 0 ? (
            <Empty text="Nenhum evento." />
          ) : (
            <Table label="eventos" head={["tipo", "quando"]} rows={data.recent_events.map((e) => [e.type, when(e.at)])} />
          )}
        </Panel>
        <Panel title="Rollouts recentes">
          {data.recent_rollouts.length === 0 ? (
            <Empty text="Nenhum rollout." />
          ) : (
            <Table
              label="rollouts"
              head={["id", "componente", "versão", "estado", "quando"]}
              rows={data.recent_rollouts.map((r) => [r.id.slice(0, 8), r.component, r.version, r.state, when(r.at)])}
            />
          )}
        </Panel>
      </div>
      {me.role === "admin" && (
        <div className="grid grid-cols-1 gap-4 xl:grid-cols-2">
          <WhitelabelForm detail={data} onSaved={reload} />
          <NewClusterForm datacenterID={data.id} onCreated={reload} />
        </div>
      )}
    </div>
  );
}

function WhitelabelForm({ detail, onSaved }: { detail: DatacenterDetail; onSaved: () => Promise<void> }) {
  const wl = detail.whitelabel ?? { brand_name: "", domain: "", verified: false };
  const [brand, setBrand] = useState(wl.brand_name);
  const [domain, setDomain] = useState(wl.domain);
  const [verified, setVerified] = useState(wl.verified);
  const msg = useMessages();
  // Prefilled from the detail; a later poll does not overwrite what is typed.
  useEffect(() => {
    setBrand(wl.brand_name);
    setDomain(wl.domain);
    setVerified(wl.verified);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [detail.id]);

  // The update may answer with no body at all: done is what tells a saved
  // change from a refused one.
  const submit = async () => {
    const done = await msg.run(async () => {
      await noc.whitelabel(detail.id, { brand_name: brand, domain, verified });
      return true;
    }, "whitelabel salvo");
    if (done) await onSaved();
  };
  return (
    <Panel title="White-label">
      <Form label="white-label" column onSubmit={submit} submit="Salvar white-label" messages={msg}>
        <TextField labelAbove label="Marca" value={brand} onChange={setBrand} />
        <TextField labelAbove label="Domínio" value={domain} onChange={setDomain} />
        <CheckField label="Verificado" checked={verified} onChange={setVerified} />
      </Form>
    </Panel>
  );
}

function NewClusterForm({ datacenterID, onCreated }: { datacenterID: string; onCreated: () => Promise<void> }) {
  const [slug, setSlug] = useState("");
  const [region, setRegion] = useState("");
  const [name, setName] = useState("");
  const msg = useMessages();
  const submit = async () => {
    const done = await msg.run(async () => {
      await noc.createCluster(datacenterID, { slug, name: name.trim() === "" ? slug : name, region });
      return true;
    }, "cluster criado");
    if (!done) return;
    setSlug("");
    setRegion("");
    setName("");
    await onCreated();
  };
  return (
    <Panel title="Novo cluster">
      <Form label="novo cluster" column onSubmit={submit} submit="Criar cluster" messages={msg}>
        <TextField labelAbove label="Slug" value={slug} onChange={setSlug} />
        <TextField labelAbove label="Região" value={region} onChange={setRegion} />
        <TextField labelAbove label="Nome" value={name} onChange={setName} placeholder="(o slug)" />
      </Form>
    </Panel>
  );
}
