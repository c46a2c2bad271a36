import { useCallback, useState } from "react";
import { query } from "../../lib/api";
import { when } from "../../lib/format";
import { noc, type Alert, type BoardFilter, type Silence, type Transition } from "../../lib/noc";
import { usePoll } from "../../lib/poll";
import type { ScreenProps } from "../../lib/session";
import { AskedList, mapAsked, useAsked } from "../../components/asked";
import { Button, Form, TextField } from "../../components/controls";
import { Panel, Screen, Tabs } from "../../components/layout";
import { ErrorLine, OkLine, useMessages } from "../../components/messages";
import { noScope, ScopePicker, type Scope } from "../../components/scope";
import { alertSilenced, numberOr } from "./rules";

const stateTabs = [
  { value: "active", label: "active" },
  { value: "resolved", label: "resolved" },
  { value: "", label: "todos" },
];

function SilenceForm({ fingerprint, onDone, onCancel }: { fingerprint: string; onDone: () => Promise<void>; onCancel: () => void }) {
  const [minutes, setMinutes] = useState("60");
  const [reason, setReason] = useState("");
  const form = useMessages();

  const submit = async () => {
    const why = reason.trim();
    if (why === "") {
      form.setError("motivo obrigatório");
      return;
    }
    const answer = await form.run(() => noc.silence({ fingerprint, minutes: numberOr(minutes, 60), reason: why }));
    if (answer !== undefined) await onDone();
  };

  return (
    <Form label="silenciar" onSubmit={submit} submit="silenciar" actions={<Button onClick={onCancel}>cancelar</Button>} messages={form}>
      <TextField label="minutos" placeholder="" width="short" value={minutes} onChange={setMinutes} />
      <TextField label="motivo" width="fill" value={reason} onChange={setReason} />
    </Form>
  );
}

export function AlertsScreen(_props: ScreenProps) {
  const [state, setState] = useState("active");
  const [scope, setScope] = useState<Scope>(noScope);
  // Alerts and silences are one answer: an alert shown without the
  // silences would read as not silenced.
  const board = useAsked<{ alerts: Alert[]; silences: Silence[] }>();
  const [silencing, setSilencing] = useState<string | null>(null);
  const action = useMessages();

  const load = useCallback(async () => {
    const filter: BoardFilter = { state, datacenter_id: scope.datacenterId, cluster_id: scope.clusterId };
    const q = query(filter);
    await board.ask(async () => {
      const [a, s] = await Promise.all([noc.alerts(filter), noc.silences()]);
      return { alerts: a ?? [], silences: s ?? [] };
    }, q);
  }, [board.ask, state, scope]);

  usePoll(load, 15000, [state, scope]);

  const transition = async (fingerprint: string, to: Transition) => {
    await action.run(() => noc.alertTransition(fingerprint, to));
    await load();
  };

  const unsilence = async (id: string) => {
    await action.run(() => noc.unsilence(id));
    await load();
  };

  const silences = board.asked.state === "loaded" ? board.asked.data.silences : [];

  return (
    <Screen title="Alertas">
      <div className="flex flex-wrap items-center gap-3">
        <Tabs tabs={stateTabs} value={state} onChange={setState} />
        <ScopePicker value={scope} onChange={setScope} />
      </div>
      <ErrorLine text={action.error} />
      <OkLine text={action.ok} />
      <AskedList asked={mapAsked(board.asked, (b) => b.alerts)} empty="Nenhum alerta — silêncio não é saúde: confira a idade da telemetria.">
        {(alerts) => (
          <ul className="divide-y divide-slate-800">
            {alerts.map((a) => {
              const silenced = alertSilenced(a, silences);
              return (
                <li key={`${a.fingerprint}/${a.datacenter_id ?? ""}`} data-testid="alert-row" className={`py-2 text-sm ${silenced ? "opacity-50" : ""}`}>
                  <div className="flex flex-wrap items-center gap-3">
                    <span className={a.severity === "critical" ? "font-semibold text-red-400" : "text-amber-300"}>{a.severity}</span>
                    <span className="flex-1 text-slate-100">{a.title}</span>
                    {silenced && <span className="rounded bg-slate-700 px-1.5 text-xs text-slate-300">silenciado</span>}
                    <span className="text-xs text-slate-400">{a.origin}</span>
                    <span className="text-xs text-slate-400">{when(a.last_seen_at)}</span>
                    <Button onClick={() => transition(a.fingerprint, "ack")}>reconhecer</Button>
                    {a.state !== "resolved" && <Button onClick={() => transition(a.fingerprint, "resolve")}>resolver</Button>}
                    <Button onClick={() => setSilencing(a.fingerprint)}>silenciar</Button>
                  </div>
                  {silencing === a.fingerprint && (
                    <SilenceForm
                      fingerprint={a.fingerprint}
                      onCancel={() => setSilencing(null)}
                      onDone={async () => {
                        setSilencing(null);
                        await load();
                      }}
                    />
                  )}
                </li>
              );
            })}
          </ul>
        )}
      </AskedList>
      {silences.length > 0 && (
        <Panel title="Silêncios ativos">
          <ul className="divide-y divide-slate-800 text-sm">
            {silences.map((s) => (
              <li key={s.id} data-testid="silence-row" className="flex items-center gap-3 py-1">
                <span className="font-mono text-xs">{s.fingerprint || s.cluster_id || s.datacenter_id}</span>
                <span className="flex-1">{s.reason}</span>
                <span className="text-xs text-slate-400">até {when(s.expires_at)}</span>
                <Button onClick={() => unsilence(s.id)}>remover</Button>
              </li>
            ))}
          </ul>
        </Panel>
      )}
    </Screen>
  );
}
