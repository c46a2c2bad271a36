// Traffic and VMs of every application, from the tenant metrics: asked on
// entry, every 15 seconds and by "Atualizar".
import { RefreshCw } from "lucide-react";
import { useState } from "react";
import { api } from "../../lib/api";
import { usePoll } from "../../lib/poll";
import { clampPct, formatBytes, formatCount, formatRate, lastValue, pctColour, ratesOf, vmOfApp, type Point } from "../../lib/rules";
import type { App, Metrics } from "../../lib/types";
import { Sparkline } from "../../components/chart";
import { Button, Card, CardTitle, cn, Empty } from "../../components/ui";
import { useStore } from "../../store";

export const METRICS_SECTION_POLL_MS = 15000;
const POINTS = 60;

export function MetricsSection() {
  const store = useStore();
  const [metrics, setMetrics] = useState<Metrics | null>(null);
  const fetchMetrics = async () => {
    try {
      setMetrics(await api<Metrics>("GET", "/v1/me/metrics"));
    } catch (e) {
      store.fail(e);
    }
  };
  usePoll(fetchMetrics, METRICS_SECTION_POLL_MS);

  return (
    <div className="space-y-4">
      <div className="flex justify-end">
        <Button variant="secondary" onClick={() => void fetchMetrics()}>
          <RefreshCw size={14} /> Atualizar
        </Button>
      </div>
      {store.apps.length === 0 ? (
        <Empty>Nenhum app ainda: as métricas aparecem quando houver apps em execução.</Empty>
      ) : !metrics ? (
        <Empty>Carregando…</Empty>
      ) : (
        <>
          <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
            {store.apps.map((app) => (
              <AppTraffic key={app.id} app={app} metrics={metrics} />
            ))}
          </div>
          <VmTable metrics={metrics} />
        </>
      )}
    </div>
  );
}

function AppTraffic({ app, metrics }: { app: App; metrics: Metrics }) {
  const totals = metrics.apps?.[app.id];
  const series = metrics.series?.[app.id] ?? [];
  const requests: Point[] = ratesOf(series.map((s) => [s[0], s[1]] as [number, number])).slice(-POINTS);
  const errors: Point[] = ratesOf(series.map((s) => [s[0], s[2]] as [number, number])).slice(-POINTS);
  return (
    <Card data-metrics-app={app.slug} className="space-y-2">
      <div className="flex items-baseline justify-between gap-2">
        <span className="truncate font-medium">{app.name}</span>
        <span className="text-xs text-slate-500">
          {formatCount(totals?.requests)} req · {formatCount(totals?.errors)} erros
        </span>
      </div>
      {requests.length < 2 ? (
        <p className="py-3 text-sm text-slate-500">coletando dados…</p>
      ) : (
        <>
          <div className="flex gap-4 text-sm">
            <span>
              <span data-testid="req-rate">{formatRate(lastValue(requests))}</span> req/s
            </span>
            <span className="text-red-700">
              <span data-testid="err-rate">{formatRate(lastValue(errors))}</span> erros/s
            </span>
          </div>
          <Sparkline points={requests} label={`requisições/s de ${app.name}`} />
        </>
      )}
    </Card>
  );
}

const PCT_TEXT = { red: "text-red-700", amber: "text-amber-700", green: "text-emerald-700" } as const;

function Pct({ value }: { value: number }) {
  const pct = clampPct(value);
  const colour = pctColour(pct);
  return (
    <span className={cn("font-medium", PCT_TEXT[colour])} data-colour={colour}>
      {pct.toFixed(1)}%
    </span>
  );
}

function VmTable({ metrics }: { metrics: Metrics }) {
  const store = useStore();
  return (
    <Card className="overflow-x-auto p-0">
      <div className="px-4 pt-4">
        <CardTitle>VMs</CardTitle>
      </div>
      <table className="w-full text-left text-sm">
        <thead className="text-xs text-slate-500">
          <tr>
            {["App", "VM", "vCPUs", "Memória", "CPU", "Disco", "Memória usada", "Rede rx / tx"].map((h) => (
              <th key={h} className="px-4 py-2 font-medium">
                {h}
              </th>
            ))}
          </tr>
        </thead>
        <tbody className="divide-y divide-slate-100">
          {store.apps.map((app) => {
            const found = vmOfApp(metrics, app.id);
            const vm = found?.vm;
            return (
              <tr key={app.id} data-vm-row={app.slug}>
                <td className="px-4 py-2">{app.name}</td>
                <td className="px-4 py-2">{vm ? "ativo" : "sem VM"}</td>
                <td className="px-4 py-2">{vm ? vm.vcpus : "—"}</td>
                <td className="px-4 py-2">{vm ? `${vm.mem_mib} MiB` : "—"}</td>
                <td className="px-4 py-2">{vm ? <Pct value={vm.cpu_pct} /> : "—"}</td>
                <td className="px-4 py-2">{vm ? <Pct value={vm.disk_used_pct} /> : "—"}</td>
                <td className="px-4 py-2">{vm ? `${vm.mem_used_mib} MiB` : "—"}</td>
                <td className="px-4 py-2">{vm ? `${formatBytes(vm.net_rx)} / ${formatBytes(vm.net_tx)}` : "—"}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </Card>
  );
}
