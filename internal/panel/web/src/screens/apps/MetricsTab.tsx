import { useState } from "react";
import { api } from "../../lib/api";
import { usePoll } from "../../lib/poll";
import { ratesOf, statusClass, type Point } from "../../lib/rules";
import type { Metrics } from "../../lib/types";
import { Card, CardTitle, KV } from "../../components/ui";
import { VmFigures } from "../../components/vm_figures";
import { STATUS_COLOUR, TimeChart } from "../../components/chart";
import { useStore } from "../../store";
import type { DetailProps } from "./types";

export const METRICS_POLL_MS = 15000;
const POINTS = 80;
const WINDOW_MS = 10 * 60 * 1000;

export function MetricsTab({ app, deployments, refreshDeployments }: DetailProps) {
  const store = useStore();
  const [metrics, setMetrics] = useState<Metrics | null>(null);

  usePoll(async () => {
    try {
      setMetrics(await api<Metrics>("GET", "/v1/me/metrics"));
    } catch (e) {
      store.fail(e);
    }
    await refreshDeployments();
  }, METRICS_POLL_MS);

  const series = metrics?.series?.[app.id] ?? [];
  const requests: Point[] = ratesOf(series.map((s) => [s[0], s[1]] as [number, number])).slice(-POINTS);
  const errors: Point[] = ratesOf(series.map((s) => [s[0], s[2]] as [number, number])).slice(-POINTS);
  const lastReq = requests.length ? requests[requests.length - 1].v : 0;
  const lastErr = errors.length ? errors[errors.length - 1].v : 0;
  const vm = Object.values(metrics?.vms ?? {}).find((v) => v.app_id === app.id);

  const newestPoint = requests.length ? requests[requests.length - 1].t : 0;
  const to = Math.max(Date.now(), newestPoint);
  const from = to - WINDOW_MS;
  const markers = deployments
    .map((d) => ({ t: Date.parse(d.created_at), colour: STATUS_COLOUR[statusClass(d.status)], label: d.id.slice(0, 8) }))
    .filter((m) => m.t >= from && m.t <= to);

  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card>
        <CardTitle>Tráfego</CardTitle>
        <KV k="Requisições/s">
          <span data-testid="req-rate">{lastReq.toFixed(1)}</span>
        </KV>
        <KV k="Erros/s">
          <span data-testid="err-rate">{lastErr.toFixed(1)}</span>
        </KV>
        <KV k="Deployments">{deployments.length}</KV>
      </Card>
      <Card>
        <CardTitle>VM</CardTitle>
        {vm ? (
          <VmFigures vm={vm} />
        ) : (
          <p className="text-sm text-slate-600" data-testid="no-vm">
            Nenhuma VM deste app em execução no momento.
          </p>
        )}
      </Card>
      <Card className="lg:col-span-2">
        <CardTitle>Requisições e erros por segundo (10 min)</CardTitle>
        <TimeChart
          from={from}
          to={to}
          markers={markers}
          lines={[
            { label: "requisições/s", colour: "#4f46e5", points: requests, area: true },
            { label: "erros/s", colour: "#ef4444", points: errors },
          ]}
        />
      </Card>
    </div>
  );
}
