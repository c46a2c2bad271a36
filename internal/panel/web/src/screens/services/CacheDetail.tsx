// One managed Valkey cache: refreshed on entry and every 15 seconds; a read
// that fails leaves the last answer on screen.
import { Download, Trash2 } from "lucide-react";
import { useCallback, useState } from "react";
import { api, direct } from "../../lib/api";
import { useLater, usePoll } from "../../lib/poll";
import { COMPUTE_PRESETS, EVICTION_POLICIES, formatMiB, formatTime, vmOfApp } from "../../lib/rules";
import type { Cache, Metrics } from "../../lib/types";
import { PresetPicker } from "../../components/app_fields";
import { ConnectionString } from "../../components/secret";
import { DetailTabs } from "../../components/tabs";
import { Button, Card, CardTitle, Empty, KV, PctBar, Select, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";
import { BackupCard, EXTRA_REFRESH_MS, slugOf } from "./service_parts";
import { REFRESH_MS, useAction, useRemove } from "../../actions";
import { DetailHeader, DetailPage } from "../../components/detail";

const TIER_HEADER: Record<string, string> = { ha: "alta disponibilidade", cluster: "cluster" };
const TIER_OVERVIEW: Record<string, string> = { ha: "HA (primary + réplica)", cluster: "Cluster (3×2)" };

type CacheState = { cache: Cache; metrics: Metrics | null; refresh: () => Promise<void> };

export function CacheDetail({ id }: { id: string }) {
  const store = useStore();
  const [cache, setCache] = useState<Cache | null>(null);
  const [metrics, setMetrics] = useState<Metrics | null>(null);
  const [tab, setTab] = useState("overview");

  const refresh = useCallback(async () => {
    const [c, m] = await Promise.all([direct<Cache>("GET", `/v1/caches/${id}`).catch(() => null), api<Metrics>("GET", "/v1/me/metrics").catch(() => null)]);
    if (c) setCache(c);
    if (m) setMetrics(m);
  }, [id]);
  usePoll(refresh, REFRESH_MS, [id]);

  const remove = useRemove(async () => {
    store.close();
    await store.reload();
  });
  if (!cache) return <DetailPage ready={false}>{null}</DetailPage>;
  const state: CacheState = { cache, metrics, refresh };

  return (
    <DetailPage ready>
      <DetailHeader
        title={cache.slug}
        testId="service-name"
        subtitle={
          <span className="text-sm text-slate-500">
            Valkey {cache.version} · {TIER_HEADER[cache.tier ?? ""] ?? "standalone"}
            {cache.replica_of ? " · réplica" : ""}
          </span>
        }
        aside={
          <>
            <StatusBadge status={cache.status} />
            <Button variant="secondary" size="sm" onAction={() => remove(`/v1/caches/${id}`, "Excluir este cache? Todos os dados serão apagados.")}>
              <Trash2 size={14} /> Excluir
            </Button>
          </>
        }
      />
      <DetailTabs
        value={tab}
        onChange={setTab}
        tabs={[
          { id: "overview", label: "Visão geral", render: () => <Overview cache={cache} /> },
          { id: "metrics", label: "Métricas", render: () => <CacheMetrics {...state} /> },
          { id: "settings", label: "Configurações", render: () => <CacheSettings {...state} /> },
          { id: "backup", label: "Backup", render: () => <CacheBackup {...state} /> },
        ]}
      />
    </DetailPage>
  );
}

function Overview({ cache }: { cache: Cache }) {
  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card className="lg:col-span-2">
        <CardTitle>Conexão</CardTitle>
        {cache.connection_string ? <ConnectionString value={cache.connection_string} /> : <p className="text-sm text-slate-600" data-testid="connection-string">provisionando…</p>}
        <p className="mt-3 text-xs text-slate-600">
          Os apps recebem <code className="font-mono">CACHE_URL</code> no próximo boot.
        </p>
      </Card>
      <Card>
        <CardTitle>Cache</CardTitle>
        <KV k="Status">
          <StatusBadge status={cache.status} />
        </KV>
        <KV k="Versão">Valkey {cache.version}</KV>
        <KV k="Topologia">{TIER_OVERVIEW[cache.tier ?? ""] ?? "Standalone"}</KV>
        <KV k="Eviction">{cache.eviction_policy || "—"}</KV>
        <KV k="TLS">{cache.tls_enabled ? "habilitado (rediss://)" : "desabilitado"}</KV>
        <KV k="Volume">{formatMiB(cache.size_mb)}</KV>
      </Card>
      <Card>
        <CardTitle>VM</CardTitle>
        <KV k="Computação">
          {cache.vcpus ?? "—"} vCPU · {cache.memory_mib ?? "—"} MiB
        </KV>
        <KV k="IP da VM">{cache.vm_ip || "—"}</KV>
        <KV k="Porta">{cache.port ?? "—"}</KV>
        <KV k="Criado em">{formatTime(cache.created_at)}</KV>
        <KV k="Último backup">{cache.last_backup_at ? formatTime(cache.last_backup_at) : "nunca"}</KV>
        {cache.error ? <p className="mt-2 text-xs text-red-600">{cache.error}</p> : null}
      </Card>
    </div>
  );
}

function CacheMetrics({ cache, metrics }: CacheState) {
  const found = vmOfApp(metrics, cache.app_id);
  const vm = found?.vm;
  if (!vm || !vm.cache_maxmemory_mib) return <Empty>Sem métricas do cache ainda.</Empty>;
  const memPct = ((vm.cache_used_memory_mib ?? 0) / vm.cache_maxmemory_mib) * 100;
  return (
    <Card className="space-y-2">
      <CardTitle>Uso</CardTitle>
      <PctBar label={`Memória do cache (${vm.cache_used_memory_mib ?? 0} de ${vm.cache_maxmemory_mib} MiB)`} value={memPct} redFrom={85} />
      <KV k="Evictions">{vm.cache_evictions ?? 0}</KV>
      <KV k="Hit ratio">{((vm.cache_hit_ratio ?? 0) * 100).toFixed(1)}%</KV>
      <PctBar label="CPU" value={vm.cpu_pct} />
      <KV k="Memória usada">{vm.mem_used_mib} MiB</KV>
      <PctBar label="Disco" value={vm.disk_used_pct} />
    </Card>
  );
}

function CacheSettings({ cache, refresh }: CacheState) {
  const act = useAction(refresh);
  const base = `/v1/caches/${cache.id}`;
  const [compute, setCompute] = useState(-1);
  const current = COMPUTE_PRESETS.findIndex((p) => p.vcpus === cache.vcpus && p.memory_mib === cache.memory_mib);
  const [policy, setPolicy] = useState(cache.eviction_policy || EVICTION_POLICIES[0]);

  const enableTLS = async () => {
    if (!window.confirm("Habilitar TLS? Os clientes precisarão usar rediss:// e confiar na CA da plataforma.")) return;
    await act(() => direct("PATCH", base, { tls: true }), () => "TLS habilitado — aplicado no próximo boot sem downtime");
  };

  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card>
        <CardTitle>Computação</CardTitle>
        <PresetPicker presets={COMPUTE_PRESETS} chosen={compute} current={current} currentMark=" (atual)" onChoose={(i) => setCompute(i === compute ? -1 : i)} />
        <Button
          className="mt-3"
          variant="secondary"
          disabled={compute < 0}
          onAction={async () => {
            const p = COMPUTE_PRESETS[compute];
            if (await act(() => direct("POST", `${base}/resize`, { vcpus: p.vcpus, memory_mib: p.memory_mib }), () => "Computação redimensionada sem downtime — a nova VM assume quando estiver pronta")) setCompute(-1);
          }}
        >
          Aplicar redimensionamento
        </Button>
      </Card>
      <Card>
        <CardTitle>Eviction</CardTitle>
        <div className="flex gap-2">
          <Select aria-label="Política de eviction" value={policy} onChange={(e) => setPolicy(e.target.value)}>
            {EVICTION_POLICIES.map((p) => (
              <option key={p} value={p}>
                {p}
              </option>
            ))}
          </Select>
          <Button
            variant="secondary"
            disabled={policy === cache.eviction_policy}
            onAction={() => act(() => direct("PATCH", base, { eviction_policy: policy }), () => "Política de eviction atualizada — aplicada no próximo boot sem downtime")}
          >
            Salvar
          </Button>
        </div>
      </Card>
      <Card>
        <CardTitle>TLS</CardTitle>
        <p className="mb-3 text-sm text-slate-600">{cache.tls_enabled ? "TLS habilitado (rediss://)." : "TLS desabilitado."}</p>
        <div className="flex flex-wrap gap-2">
          {cache.tls_enabled ? (
            <>
              <Button variant="secondary" onAction={() => act(() => direct("PATCH", base, { tls: false }), () => "TLS desabilitado — aplicado no próximo boot")}>
                Desabilitar TLS
              </Button>
              {/* A page of its own: the session cookie authenticates it. */}
              <Button variant="secondary" onClick={() => window.open(`${base}/ca`, "_blank", "noopener")}>
                <Download size={14} /> Baixar CA da plataforma
              </Button>
            </>
          ) : (
            <Button variant="secondary" onAction={enableTLS}>
              Habilitar TLS
            </Button>
          )}
        </div>
      </Card>
    </div>
  );
}

function CacheBackup({ cache, refresh }: CacheState) {
  const act = useAction(refresh);
  const later = useLater();
  const base = `/v1/caches/${cache.id}`;
  const running = cache.status === "running";

  const backup = async () => {
    if (await act(() => direct("POST", `${base}/backup`), () => "Backup manual iniciado — Último backup será atualizado ao concluir")) later(refresh, EXTRA_REFRESH_MS);
  };
  const restore = async () => {
    if (!window.confirm("Restaurar o backup mais recente em um cache NOVO?")) return;
    await act(() => api("POST", `${base}/restore`), (a) => `Restore iniciado — novo cache ${slugOf(a)} em provisionamento`);
  };
  const failover = async () => {
    if (!window.confirm("Promover a réplica deste cache a primária?")) return;
    if (await act(() => api("POST", `${base}/failover`), () => "Failover iniciado — a réplica está sendo promovida sem downtime")) later(refresh, EXTRA_REFRESH_MS);
  };

  return (
    <BackupCard lastBackupAt={cache.last_backup_at} running={running} onBackup={backup}>
      <Button variant="secondary" onAction={restore}>
        Restaurar backup (cria cache novo)
      </Button>
      {cache.tier === "ha" && !cache.replica_of && running ? (
        <Button variant="secondary" onAction={failover}>
          Failover (promover réplica)
        </Button>
      ) : null}
    </BackupCard>
  );
}
