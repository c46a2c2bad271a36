import { Pause, Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { direct } from "../../lib/api";
import { usePoll } from "../../lib/poll";
import { stripEscapes } from "../../lib/rules";
import type { LogLine } from "../../lib/types";
import { Button, Empty } from "../../components/ui";
import { useStore } from "../../store";
import type { DetailProps } from "./types";

export const LOGS_POLL_MS = 3000;

type RuntimeLogs = { lines?: LogLine[]; source?: string; vm?: string; error?: string };

export function LogsTab({ app }: DetailProps) {
  const store = useStore();
  const [logs, setLogs] = useState<RuntimeLogs>({});
  const [following, setFollowing] = useState(true);
  const box = useRef<HTMLPreElement>(null);

  usePoll(async () => {
    try {
      setLogs((await direct<RuntimeLogs>("GET", `/v1/apps/${app.id}/logs?tail=2000`)) ?? {});
    } catch (e) {
      store.fail(e);
    }
  }, LOGS_POLL_MS);

  useEffect(() => {
    if (following && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [logs, following]);

  const lines = logs.lines ?? [];
  return (
    <div className="space-y-3">
      <div className="flex items-center justify-between text-sm text-slate-600">
        <span>
          fonte: {logs.source || "—"} · VM: {logs.vm || "—"}
        </span>
        <Button variant="secondary" size="sm" onClick={() => setFollowing((f) => !f)}>
          {following ? <Pause size={14} /> : <Play size={14} />}
          {following ? "Pausar" : "Seguir"}
        </Button>
      </div>
      {logs.error ? <div className="rounded-md border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-800">{logs.error}</div> : null}
      {lines.length === 0 ? (
        <Empty>Sem logs ainda.</Empty>
      ) : (
        <pre ref={box} data-testid="runtime-log" className="max-h-[32rem] overflow-auto rounded-md bg-slate-900 p-3 text-xs text-slate-100">
          {lines.map((l, i) => (
            <div key={i}>{stripEscapes(l.line)}</div>
          ))}
        </pre>
      )}
    </div>
  );
}
