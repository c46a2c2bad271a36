import { useCallback, useEffect, useState } from "react";
import { query } from "../../lib/api";
import { when } from "../../lib/format";
import { noc, type Backup, type Certificates, type NewRestoreDrill, type RestoreDrill } from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { AskedData, AskedList, useAsked } from "../../components/asked";
import { CheckField, Choice, Form, TextField } from "../../components/controls";
import { Panel, Screen, Table } from "../../components/layout";
import { useMessages } from "../../components/messages";
import { noScope, ScopePicker, type Scope } from "../../components/scope";
import { numberOr } from "./rules";

const drillKinds = ["database", "cache", "secrets", "control-plane"];

const blankDrill = { kind: "database", resource: "", seconds: "", note: "", success: true };

export function BackupsScreen(_props: ScreenProps) {
  const [scope, setScope] = useState<Scope>(noScope);
  const backups = useAsked<Backup[]>();
  const certs = useAsked<Certificates>();
  const restores = useAsked<RestoreDrill[]>();
  const [drill, setDrill] = useState(blankDrill);
  const form = useMessages();

  const load = useCallback(async () => {
    const q = query({ cluster_id: scope.clusterId });
    await Promise.all([
      backups.ask(async () => (await noc.backups(scope.clusterId)) ?? [], q),
      certs.ask(async () => (await noc.certificates()) ?? { wildcard: "", custom_domains: [] }),
      restores.ask(async () => (await noc.restores()) ?? []),
    ]);
  }, [backups.ask, certs.ask, restores.ask, scope.clusterId]);

  useEffect(() => {
    void load();
  }, [load]);

  const record = async () => {
    const resource = drill.resource.trim();
    if (resource === "") {
      form.setOk(null);
      form.setError("recurso obrigatório");
      return;
    }
    const body: NewRestoreDrill = { kind: drill.kind, resource_id: resource, success: drill.success, duration_s: numberOr(drill.seconds, 0), note: drill.note.trim() };
    const answer = await form.run(() => noc.recordRestore(body), "drill registrado");
    if (answer === undefined) return;
    setDrill(blankDrill);
    await load();
  };

  return (
    <Screen title="Backups & certs">
      <ScopePicker value={scope} onChange={setScope} />
      <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
        <Panel title="Backups">
          <AskedList asked={backups.asked} empty="Nada a salvar aqui.">
            {(rows) => (
              <Table
                rows={rows.map((b) => ({
                  key: `${b.kind}/${b.id}`,
                  testId: "backup-row",
                  cells: [
                    <span className="font-medium">{b.slug}</span>,
                    b.kind,
                    b.status,
                    b.last_backup_at ? <span className="text-slate-300">há {b.age}</span> : <span className="font-semibold text-red-400">nunca</span>,
                  ],
                }))}
              />
            )}
          </AskedList>
        </Panel>
        <Panel title="Certificados">
          <AskedData asked={certs.asked}>
            {(c) => (
              <div className="space-y-2 text-sm">
                <p className="text-slate-300">Wildcard: {c.wildcard}</p>
                <ul className="divide-y divide-slate-800">
                  {(c.custom_domains ?? []).map((d) => (
                    <li key={d.domain} className="flex flex-wrap gap-3 py-1">
                      <span className="font-medium">{d.domain}</span>
                      <span className={d.status === "issued" ? "text-emerald-400" : "text-amber-400"}>{d.status}</span>
                      <span className="text-xs text-slate-400">{when(d.updated_at)}</span>
                      {d.error && <span className="text-xs text-red-400">{d.error}</span>}
                    </li>
                  ))}
                </ul>
              </div>
            )}
          </AskedData>
        </Panel>
      </div>
      <Panel title="Restore drills">
        <Form label="restore drill" onSubmit={record} submit="registrar" messages={form}>
          <Choice label="tipo" value={drill.kind} options={drillKinds} onChange={(v) => setDrill({ ...drill, kind: v })} />
          <TextField label="recurso" value={drill.resource} onChange={(v) => setDrill({ ...drill, resource: v })} />
          <TextField label="segundos" width="short" value={drill.seconds} onChange={(v) => setDrill({ ...drill, seconds: v })} />
          <TextField label="nota" width="fill" value={drill.note} onChange={(v) => setDrill({ ...drill, note: v })} />
          <CheckField label="sucesso" checked={drill.success} onChange={(v) => setDrill({ ...drill, success: v })} />
        </Form>
        <div className="mt-3">
          <AskedList asked={restores.asked} empty="Nenhum drill registrado.">
            {(rows) => (
              <Table
                rows={rows.map((r) => ({
                  key: r.id,
                  testId: "restore-row",
                  cells: [
                    <span className={r.success ? "text-emerald-400" : "text-red-400"}>{r.success ? "ok" : "falha"}</span>,
                    r.kind,
                    <span className="font-mono text-xs">{r.resource_id}</span>,
                    `${r.duration_s}s`,
                    r.note,
                    <span className="text-xs text-slate-400">{r.by}</span>,
                    <span className="text-xs text-slate-400">{when(r.at)}</span>,
                  ],
                }))}
              />
            )}
          </AskedList>
        </div>
      </Panel>
    </Screen>
  );
}
