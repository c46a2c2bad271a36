import { useCallback, useEffect, useState } from "react";
import { query } from "../../lib/api";
import { when } from "../../lib/format";
import { noc, type AuditEntry, type AuditFilter } from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { AskedList, useAsked } from "../../components/asked";
import { Button, Form, TextField } from "../../components/controls";
import { Screen, Table } from "../../components/layout";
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
        <TextField label="ator" value={filters.actor} onChange={(v) => setFilters({ ...filters, actor: v })} />
        <TextField label="ação" placeholder="prefixo da ação" value={filters.action} onChange={(v) => setFilters({ ...filters, action: v })} />
        <TextField label="alvo" value={filters.target} onChange={(v) => setFilters({ ...filters, target: v })} />
        <ScopePicker value={scope} onChange={setScope} />
        <Button type="submit">filtrar</Button>
      </Form>
      <AskedList asked={entries.asked} empty="Nada registrado.">
        {(rows) => (
          <Table
            head={["quando", "ator", "ação", "alvo", "resultado"]}
            rows={rows.map((e) => ({
              key: e.id,
              testId: "audit-row",
              cells: [
                <span className="text-xs text-slate-400">{when(e.at)}</span>,
                <span className="text-xs">
                  {e.actor_kind} <span className="font-mono">{e.actor_id}</span>
                </span>,
                e.action,
                <span className="text-xs">
                  {e.target_kind} <span className="font-mono">{e.target_id}</span>
                </span>,
                <span className={e.result === "ok" ? "text-emerald-400" : "text-red-400"}>{e.result}</span>,
              ],
            }))}
          />
        )}
      </AskedList>
    </Screen>
  );
}
