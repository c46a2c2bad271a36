import { useCallback, useState } from "react";
import { query } from "../../lib/api";
import { when } from "../../lib/format";
import { noc, type BoardFilter, type Incident, type Transition } from "../../lib/noc";
import { usePoll } from "../../lib/poll";
import type { ScreenProps } from "../../lib/session";
import { AskedList, useAsked } from "../../components/asked";
import { Button, Choice, Form, TextField } from "../../components/controls";
import { Panel, Screen, Table, Tabs } from "../../components/layout";
import { ErrorLine, OkLine, useMessages } from "../../components/messages";
import { noScope, ScopePicker, type Scope } from "../../components/scope";

const severities = ["critical", "warning", "info"];

const stateTabs = [
  { value: "", label: "todos" },
  { value: "open", label: "open" },
  { value: "acknowledged", label: "acknowledged" },
  { value: "resolved", label: "resolved" },
];

export function IncidentsScreen(_props: ScreenProps) {
  const [state, setState] = useState("");
  const [scope, setScope] = useState<Scope>(noScope);
  const incidents = useAsked<Incident[]>();
  const [severity, setSeverity] = useState("warning");
  const [title, setTitle] = useState("");
  const action = useMessages();

  const load = useCallback(async () => {
    const filter: BoardFilter = { state, datacenter_id: scope.datacenterId, cluster_id: scope.clusterId };
    const q = query(filter);
    await incidents.ask(async () => (await noc.incidents(filter)) ?? [], q);
  }, [incidents.ask, state, scope]);

  usePoll(load, 15000, [state, scope]);

  const open = async () => {
    const t = title.trim();
    if (t === "") return;
    const answer = await action.run(() => noc.openIncident({ severity, title: t }), "incidente aberto");
    if (answer !== undefined) setTitle("");
    await load();
  };

  const transition = async (id: string, to: Transition) => {
    await action.run(() => noc.incidentTransition(id, to));
    await load();
  };

  return (
    <Screen title="Incidentes">
      <div className="flex flex-wrap items-center gap-3">
        <Tabs tabs={stateTabs} value={state} onChange={setState} />
        <ScopePicker value={scope} onChange={setScope} />
      </div>
      <Panel title="Abrir incidente">
        <Form label="abrir incidente" onSubmit={open} submit="Abrir">
          <Choice label="severidade" value={severity} options={severities} onChange={setSeverity} />
          <TextField label="título" width="wide" value={title} onChange={setTitle} />
        </Form>
      </Panel>
      <ErrorLine text={action.error} />
      <OkLine text={action.ok} />
      <AskedList asked={incidents.asked} empty="Nenhum incidente.">
        {(rows) => (
          <Table
            head={["severidade", "título", "estado", "início", ""]}
            rows={rows.map((i) => ({
              key: i.id,
              testId: "incident-row",
              cells: [
                <span className={i.severity === "critical" ? "font-semibold text-red-400" : "text-slate-300"}>{i.severity}</span>,
                i.title,
                i.state,
                <span className="text-xs text-slate-400">{when(i.started_at)}</span>,
                <div className="flex justify-end gap-2">
                  {i.state === "open" && <Button onClick={() => transition(i.id, "ack")}>reconhecer</Button>}
                  {i.state !== "resolved" && <Button onClick={() => transition(i.id, "resolve")}>resolver</Button>}
                </div>,
              ],
            }))}
          />
        )}
      </AskedList>
    </Screen>
  );
}
