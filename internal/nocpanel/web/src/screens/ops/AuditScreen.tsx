import { useCallback, useEffect, useState } from "react";
import { query } from "../../lib/api";
import { when } from "../../lib/format";
import { noc, type AuditEntry, type AuditFilter } from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { AskedList, useAsked } from "../../components/asked";
import { Button, Form, inputClass } from "../../components/controls";
import { Screen } from "../../components/layout";
import { noScope, ScopePicker, type Scope } from "../../components/scope";

export function AuditScreen(_props: ScreenProps) {
  const [filters, setFilters] = useState({ actor: "", action: "", target: "" });
  const [scope, setScope] = useState<Scope>(noScope);
  const entries = useAsked<AuditEntry[]>();

  const load = useCallback(async () => {
    const filter: AuditFilter = {
      actor: filters.actor.trim(),
      action: filters.action.trim(),
      target: filters.target.trim(),
      datacenter_id: scope.datacenterId,
      cluster_id: scope.clusterId,
      limit: "100",
    };
    const q = query(filter);
    await entries.ask(async () => (await noc.audit(filter)) ?? [], q);
  }, [entries.ask, filters, scope]);

  useEffect(() => {
    void load();
  }, [load]);

  return (
    <Screen title="Auditoria">
      <Form label="filtros" onSubmit={load}>
        <input aria-label="ator" placeholder="ator" className={inputClass} value={filters.actor} onChange={(e) => setFilters({ ...filters, actor: e.target.value })} />
        <input aria-label="ação" placeholder="prefixo da ação" className={inputClass} value={filters.action} onChange={(e) => setFilters({ ...filters, action: e.target.value })} />
        <input aria-label="alvo" placeholder="alvo" className={inputClass} value={filters.target} onChange={(e) => setFilters({ ...filters, target: e.target.value })} />
        <ScopePicker value={scope} onChange={setScope} />
        <Button type="submit">filtrar</Button>
      </Form>
      <AskedList asked={entries.asked} empty="Nada registrado.">
        {(rows) => (
          <table className="w-full text-left text-sm">
            <thead className="text-xs text-slate-500">
              <tr>
                <th className="py-1">quando</th>
                <th>ator</th>
                <th>ação</th>
                <th>alvo</th>
                <th>resultado</th>
              </tr>
            </thead>
            <tbody>
              {rows.map((e) => (
                <tr key={e.id} data-testid="audit-row" className="border-t border-slate-800">
                  <td className="py-1 text-xs text-slate-400">{when(e.at)}</td>
                  <td className="text-xs">
                    {e.actor_kind} <span className="font-mono">{e.actor_id}</span>
                  </td>
                  <td>{e.action}</td>
                  <td className="text-xs">
                    {e.target_kind} <span className="font-mono">{e.target_id}</span>
                  </td>
                  <td className={e.result === "ok" ? "text-emerald-400" : "text-red-400"}>{e.result}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </AskedList>
    </Screen>
  );
}
