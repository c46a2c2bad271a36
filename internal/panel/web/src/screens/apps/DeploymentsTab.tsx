import { FileText, Rocket } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { api, direct } from "../../lib/api";
import { usePoll } from "../../lib/poll";
import { ACTIVE_DEPLOYMENT, isSourceApp, stripEscapes } from "../../lib/rules";
import type { Deployment, LogLine } from "../../lib/types";
import { Button, Card, Empty } from "../../components/ui";
import { DeploymentRow } from "../../components/deployment_row";
import { useStore } from "../../store";
import type { DetailProps } from "./types";

export const DEPLOYMENTS_POLL_MS = 4000;
export const BUILD_LOG_POLL_MS = 2000;
const BUILDING = new Set(["pending", "scheduled", "booting"]);

export function DeploymentsTab({ app, deployments, refreshDeployments }: DetailProps) {
  const store = useStore();
  const [logsOf, setLogsOf] = useState<string | null>(null);
  const [lines, setLines] = useState<LogLine[]>([]);

  const loadLogs = async (id: string | null = logsOf) => {
    if (!id) return;
    try {
      const answer = await direct<{ lines?: LogLine[] }>("GET", `/v1/deployments/${id}/logs`);
      setLines(answer?.lines ?? []);
    } catch (e) {
      store.fail(e);
    }
  };

  usePoll(async () => {
    await refreshDeployments();
    await loadLogs();
  }, DEPLOYMENTS_POLL_MS);
  usePoll(() => loadLogs(), BUILD_LOG_POLL_MS, [logsOf], false);

  const toggleLogs = (id: string) => {
    const next = logsOf === id ? null : id;
    setLogsOf(next);
    setLines([]);
    void loadLogs(next);
  };

  const deployNow = async () => {
    try {
      await api("POST", `/v1/apps/${app.id}/deployments`);
      await refreshDeployments();
    } catch (e) {
      store.fail(e);
    }
  };

  const stop = async (d: Deployment) => {
    try {
      await api("DELETE", `/v1/deployments/${d.id}`);
      await refreshDeployments();
    } catch (e) {
      store.fail(e);
    }
  };

  const active = deployments.filter((d) => ACTIVE_DEPLOYMENT.has(d.status)).length;

  return (
    <div className="space-y-4">
      <div className="flex items-center justify-between">
        <p className="text-sm text-slate-600" data-testid="deployments-summary">
          {deployments.length} deployments · {active} ativos
        </p>
        {!isSourceApp(app) ? (
          <Button onAction={deployNow}>
            <Rocket size={16} /> Deploy agora
          </Button>
        ) : null}
      </div>
      {deployments.length === 0 ? (
        <Empty>Nenhum deployment ainda.</Empty>
      ) : (
        <Card className="divide-y divide-slate-100 p-0">
          {deployments.map((d) => (
            <DeploymentRow
              key={d.id}
              d={d}
              onStop={stop}
              actions={
                <Button variant="ghost" size="sm" onClick={() => toggleLogs(d.id)}>
                  <FileText size={14} /> Logs
                </Button>
              }
            >
              {logsOf === d.id ? <BuildLog lines={lines} building={BUILDING.has(d.status)} /> : null}
            </DeploymentRow>
          ))}
        </Card>
      )}
    </div>
  );
}

function BuildLog({ lines, building }: { lines: LogLine[]; building: boolean }) {
  const box = useRef<HTMLPreElement>(null);
  useEffect(() => {
    if (box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [lines]);
  if (lines.length === 0) {
    return <p className="mt-2 text-xs text-slate-500">{building ? "aguardando o build…" : "sem logs de build (deploy por imagem)"}</p>;
  }
  return (
    <pre ref={box} data-testid="build-log" className="mt-2 max-h-72 overflow-auto rounded-md bg-slate-900 p-3 text-xs text-slate-100">
      {lines.map((l, i) => (
        <div key={i}>
          {l.t ? <span className="text-slate-500">{new Date(l.t).toLocaleTimeString("pt-BR")} </span> : null}
          {stripEscapes(l.line)}
        </div>
      ))}
    </pre>
  );
}
