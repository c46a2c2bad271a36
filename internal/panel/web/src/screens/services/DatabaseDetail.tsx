// One managed PostgreSQL database: refreshed on entry and every 15 seconds,
// the database first (its failure ends the round), then the tenant metrics,
// its application's volumes and the tenant's recent events together.
import { useCallback, useState } from "react";
import { api, direct } from "../../lib/api";
import { usePoll } from "../../lib/poll";
import { formatBytes, formatMiB, formatTime, lastValue, vmOfApp, vmRates, withoutPassword } from "../../lib/rules";
import type { Database, Metrics, TenantEvent, Volume } from "../../lib/types";
import { TimeChart, type Line } from "../../components/chart";
import { ConnectionString } from "../../components/secret";
import { DetailTabs } from "../../components/tabs";
import { Card, CardTitle, Empty, KV, StatusBadge } from "../../components/ui";
import { DetailHeader, DetailPage } from "../../components/detail";
import { REFRESH_MS } from "../../actions";
import { VmFigures } from "../../components/vm_figures";
import { useStore } from "../../store";
import { DatabaseSettings } from "./DatabaseSettings";
import type { DatabaseState } from "./types";

export function DatabaseDetail({ id }: { id: string }) {
  const store = useStore();
  const [db, setDb] = useState<Database | null>(null);
  const [metrics, setMetrics] = useState<Metrics | null>(null);
  const [volumes, setVolumes] = useState<Volume[] | null>(null);
  const [events, setEvents] = useState<TenantEvent[]>([]);
  const [tab, setTab] = useState("overview");

  const refresh = useCallback(async () => {
    let fresh: Database;
    try {
      fresh = await direct<Database>("GET", `/v1/databases/${id}`);
    } catch (e) {
      store.fail(e);
      return;
    }
    setDb(fresh);
    const [m, v, ev] = await Promise.all([
      api<Metrics>("GET", "/v1/me/metrics").catch(() => null),
      api<Volume[]>("GET", `/v1/apps/${fresh.app_id}/volumes`).catch(() => null),
      api<TenantEvent[]>("GET", "/v1/me/events?limit=100").catch(() => null),
    ]);
    setMetrics(m);
    setVolumes(v);
    setEvents((ev ?? []).filter((e) => e.payload?.database_id === id));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  usePoll(refresh, REFRESH_MS, [id]);

  if (!db) return <DetailPage ready={false}>{null}</DetailPage>;

  const volume = volumes ? (volumes.find((v) => v.id === db.volume_id) ?? volumes[0] ?? null) : null;
  const state: DatabaseState = { db, metrics, volume, volumeFailed: volumes === null, events, refresh };
  const errors = [db.error, volume?.error].filter(Boolean);

  return (
    <DetailPage ready>
      <DetailHeader
        title={db.slug}
        testId="service-name"
        subtitle={
          <span className="text-sm text-slate-500">
            Postgres {db.version}
            {db.vm_ip ? <span className="ml-2 font-mono">{db.vm_ip}</span> : null}
          </span>
        }
        aside={<StatusBadge status={db.status} />}
      />
      {errors.length ? (
        <div className="rounded-md border border-red-200 bg-red-50 px-4 py-2 text-sm text-red-800" data-testid="service-error">
          {errors.map((e) => (
            <div key={String(e)}>{e}</div>
          ))}
        </div>
      ) : null}
      {state.volumeFailed ? <p className="text-sm text-amber-700">Não foi possível carregar o estado do volume.</p> : null}
      <DetailTabs
        value={tab}
        onChange={setTab}
        tabs={[
          { id: "overview", label: "Visão geral", render: () => <Overview {...state} /> },
          { id: "connection", label: "Conexão", render: () => <Connection db={db} /> },
          { id: "metrics", label: "Métricas", render: () => <MetricsView {...state} /> },
          { id: "settings", label: "Configurações", render: () => <DatabaseSettings {...state} /> },
        ]}
      />
    </DetailPage>
  );
}

function Overview({ db, metrics, volume, volumeFailed }: DatabaseState) {
  const vm = vmOfApp(metrics, db.app_id);
  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card>
        <CardTitle>Banco</CardTitle>
        <KV k="Versão">Postgres {db.version}</KV>
        <KV k="Imagem">
          <span className="font-mono text-xs">{db.image}</span>
        </KV>
        <KV k="Volume">{formatMiB(db.size_mb)}</KV>
        <KV k="Estado do volume">{volumeFailed ? "indisponível" : <StatusBadge status={volume?.status} label={volume?.status ?? "—"} />}</KV>
        <KV k="Nó do volume">
          <span className="font-mono text-xs">{volume?.node_id || "—"}</span>
        </KV>
        <KV k="IP da VM">{db.vm_ip || "—"}</KV>
        <KV k="Porta estável">{db.port ?? "—"}</KV>
        <KV k="Usuário">{db.db_user || "—"}</KV>
        <KV k="Banco">{db.db_name || "—"}</KV>
        <KV k="Criado em">{formatTime(db.created_at)}</KV>
        <KV k="Último backup">{db.last_backup_at ? formatTime(db.last_backup_at) : "nunca"}</KV>
        <KV k="Último redimensionamento">{formatTime(volume?.last_resized_at)}</KV>
      </Card>
      <Card>
        <CardTitle>Computação</CardTitle>
        <KV k="Desejada">
          {db.vcpus ?? "—"} vCPU · {db.memory_mib ?? "—"} MiB
        </KV>
        {vm ? (
          <>
            <VmFigures vm={vm.vm} />
            <VmRateFigures series={vm.series} />
          </>
        ) : (
          <p className="mt-2 text-sm text-slate-600">Nenhuma VM em execução no momento.</p>
        )}
      </Card>
    </div>
  );
}

function VmRateFigures({ series }: { series: number[][] }) {
  return (
    <>
      <KV k="Disco leitura / escrita">
        {formatBytes(lastValue(vmRates(series, "block_read")))}/s / {formatBytes(lastValue(vmRates(series, "block_write")))}/s
      </KV>
      <KV k="Rede rx / tx">
        {formatBytes(lastValue(vmRates(series, "net_rx")))}/s / {formatBytes(lastValue(vmRates(series, "net_tx")))}/s
      </KV>
    </>
  );
}

function Connection({ db }: { db: Database }) {
  if (!db.connection_string) {
    return <Empty>A string de conexão fica disponível quando o banco estiver em execução.</Empty>;
  }
  // The examples leave the password out: psql and pg_dump ask for it, so
  // it never lands in a shell history.
  const shown = withoutPassword(db.connection_string);
  const file = `${db.db_name || db.slug}.dump`;
  const other = `${shown.slice(0, shown.lastIndexOf("/") + 1)}<outro-banco>`;
  const commands = [`psql "${shown}"`, `pg_dump -Fc -f ${file} "${shown}"`, `pg_restore --no-owner --no-privileges -d "${other}" ${file}`];
  return (
    <div className="space-y-4">
      <Card>
        <CardTitle>String de conexão</CardTitle>
        <ConnectionString value={db.connection_string} />
        <p className="mt-3 text-xs text-slate-600">
          Os apps recebem um equivalente privado em <code className="font-mono">DATABASE_URL</code>, na porta interna 5432.
        </p>
      </Card>
      <Card>
        <CardTitle>Exemplos</CardTitle>
        <pre className="overflow-x-auto rounded-md bg-slate-900 p-3 text-xs text-slate-100" data-testid="connection-examples">
          {commands.join("\n")}
        </pre>
        <p className="mt-2 text-xs text-slate-500">A senha é pedida ao rodar cada comando.</p>
      </Card>
    </div>
  );
}

const WINDOW_MS = 10 * 60 * 1000;

function MetricsView({ db, metrics }: DatabaseState) {
  const vm = vmOfApp(metrics, db.app_id);
  if (!vm) return <Empty>Nenhuma VM em execução no momento.</Empty>;
  const newest = vm.series.length ? vm.series[vm.series.length - 1][0] : Date.now();
  const to = Math.max(Date.now(), newest);
  const from = to - WINDOW_MS;
  const charts: { title: string; lines: Line[] }[] = [
    {
      title: "Disco (bytes/s)",
      lines: [
        { label: "leitura", colour: "#4f46e5", points: vmRates(vm.series, "block_read"), area: true },
        { label: "escrita", colour: "#f59e0b", points: vmRates(vm.series, "block_write") },
      ],
    },
    {
      title: "Rede (bytes/s)",
      lines: [
        { label: "recebido", colour: "#10b981", points: vmRates(vm.series, "net_rx"), area: true },
        { label: "enviado", colour: "#ef4444", points: vmRates(vm.series, "net_tx") },
      ],
    },
  ];
  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card className="lg:col-span-2">
        <CardTitle>VM</CardTitle>
        <VmFigures vm={vm.vm} />
      </Card>
      {charts.map((c) => (
        <Card key={c.title}>
          <CardTitle>{c.title}</CardTitle>
          <TimeChart from={from} to={to} lines={c.lines} />
        </Card>
      ))}
    </div>
  );
}
