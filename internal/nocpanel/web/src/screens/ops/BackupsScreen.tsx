import { useCallback, useEffect, useState } from "react";
import { query } from "../../lib/api";
import { when } from "../../lib/format";
import { noc, type Backup, type Certificates, type NewRestoreDrill, type RestoreDrill } from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { AskedData, AskedList, useAsked } from "../../components/asked";
import { Choice, Form, inputClass } from "../../components/controls";
import { Panel, Screen } from "../../components/layout";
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
              <table className="w-full text-left text-sm">
                <tbody>
                  {rows.map((b) => (
                    <tr key={`${b.kind}/${b.id}`} data-testid="backup-row" className="border-t border-slate-800">
                      <td className="py-1 font-medium">{b.slug}</td>
                      <td>{b.kind}</td>
                      <td>{b.status}</td>
                      <td>{b.last_backup_at ? <span className="text-slate-300">há {b.age}</span> : <span className="font-semibold text-red-400">nunca</span>}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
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
          <input aria-label="recurso" placeholder="recurso" className={inputClass} value={drill.resource} onChange={(e) => setDrill({ ...drill, resource: e.target.value })} />
          <input aria-label="segundos" placeholder="segundos" className={`${inputClass} w-24`} value={drill.seconds} onChange={(e) => setDrill({ ...drill, seconds: e.target.value })} />
          <input aria-label="nota" placeholder="nota" className={`${inputClass} flex-1`} value={drill.note} onChange={(e) => setDrill({ ...drill, note: e.target.value })} />
          <label className="flex items-center gap-1 text-sm">
            <input type="checkbox" checked={drill.success} onChange={(e) => setDrill({ ...drill, success: e.target.checked })} />
            sucesso
          </label>
        </Form>
        <div className="mt-3">
          <AskedList asked={restores.asked} empty="Nenhum drill registrado.">
            {(rows) => (
              <table className="w-full text-left text-sm">
                <tbody>
                  {rows.map((r) => (
                    <tr key={r.id} data-testid="restore-row" className="border-t border-slate-800">
                      <td className={`py-1 ${r.success ? "text-emerald-400" : "text-red-400"}`}>{r.success ? "ok" : "falha"}</td>
                      <td>{r.kind}</td>
                      <td className="font-mono text-xs">{r.resource_id}</td>
                      <td>{r.duration_s}s</td>
                      <td>{r.note}</td>
                      <td className="text-xs text-slate-400">{r.by}</td>
                      <td className="text-xs text-slate-400">{when(r.at)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </AskedList>
        </div>
      </Panel>
    </Screen>
  );
}
