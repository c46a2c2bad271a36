import { useCallback, useState } from "react";
import { noc, type NewObjective, type Objective } from "../../lib/noc";
import { usePoll } from "../../lib/poll";
import type { ScreenProps } from "../../lib/session";
import { AskedList, useAsked } from "../../components/asked";
import { Choice, Form, TextField } from "../../components/controls";
import { Panel, Screen } from "../../components/layout";
import { useMessages } from "../../components/messages";
import { DatacenterSelect, loadDatacenterOptions, type ScopeOption } from "../../components/scope";
import { budgetPercent, burnBadge, type BurnLevel } from "./rules";

const badgeTone: Record<BurnLevel, string> = {
  none: "bg-slate-800 text-slate-400",
  critical: "bg-red-900 text-red-200",
  warning: "bg-amber-900 text-amber-200",
  neutral: "bg-slate-700 text-slate-200",
  good: "bg-emerald-900 text-emerald-200",
};

function BurnBadge({ label, rate }: { label: string; rate: number | null }) {
  const badge = burnBadge(rate);
  return (
    <span data-testid={`burn-${label}`} data-level={badge.level} className={`rounded px-1.5 py-0.5 text-xs ${badgeTone[badge.level]}`}>
      {label} {badge.level === "critical" && "🔥 "}
      {badge.text}
    </span>
  );
}

function BudgetBar({ consumed }: { consumed: number | null }) {
  const pct = budgetPercent(consumed);
  if (pct === null) return <p className="text-xs text-slate-500">sem tráfego</p>;
  return (
    <div className="h-2 w-full overflow-hidden rounded bg-slate-800" role="meter" aria-label="orçamento consumido" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
      <div className={`h-full ${consumed !== null && consumed > 1 ? "bg-red-500" : "bg-sky-500"}`} style={{ width: `${pct}%` }} />
    </div>
  );
}

const targets = [
  { value: "0.99", label: "99%" },
  { value: "0.999", label: "99.9%" },
  { value: "0.9999", label: "99.99%" },
];
const windows = ["7", "30", "90"].map((w) => ({ value: w, label: `${w} dias` }));

export function SlosScreen({ me }: ScreenProps) {
  const objectives = useAsked<Objective[]>();
  const [datacenters, setDatacenters] = useState<ScopeOption[]>([]);
  const [form, setForm] = useState({ datacenter_id: "", name: "", target: "0.999", window_days: "30" });
  const create = useMessages();

  // The datacenter options only fill the form's select: their failure
  // leaves it empty and says nothing about the objectives.
  const load = useCallback(async () => {
    await Promise.all([
      objectives.ask(async () => (await noc.slos()) ?? []),
      loadDatacenterOptions().then(setDatacenters, () => setDatacenters([])),
    ]);
  }, [objectives.ask]);

  usePoll(load, 60000);

  const submit = async () => {
    const name = form.name.trim();
    if (form.datacenter_id === "" || name === "") {
      create.setOk(null);
      create.setError("datacenter + nome obrigatórios");
      return;
    }
    const body: NewObjective = { datacenter_id: form.datacenter_id, name, target: Number(form.target), window_days: Number(form.window_days) };
    const answer = await create.run(() => noc.createSlo(body), "SLO criado");
    if (answer === undefined) return;
    setForm({ ...form, name: "" });
    await load();
  };

  return (
    <Screen title="SLOs">
      <AskedList asked={objectives.asked} empty="Nenhum SLO.">
        {(cards) => (
          <div className="grid grid-cols-1 gap-3 md:grid-cols-2 xl:grid-cols-3">
            {cards.map((o) => (
              <div key={o.id} data-testid="slo-card" className="space-y-2 rounded-lg border border-slate-800 bg-slate-900 p-3 text-sm">
                <div className="flex items-center justify-between">
                  <span className="font-semibold">{o.name}</span>
                  <span className="text-xs text-slate-400">{o.datacenter}</span>
                </div>
                <p className="text-xs text-slate-400">
                  alvo {(o.target * 100).toFixed(2)}% · janela {o.window_days} dias
                </p>
                <BudgetBar consumed={o.budget_consumed} />
                <div className="flex flex-wrap gap-1">
                  <BurnBadge label="1h" rate={o.burn_1h} />
                  <BurnBadge label="6h" rate={o.burn_6h} />
                  <BurnBadge label="3d" rate={o.burn_3d} />
                </div>
                <p className="text-xs text-slate-400">
                  {o.window_requests} requisições · {o.window_errors} erros
                </p>
              </div>
            ))}
          </div>
        )}
      </AskedList>
      {me.role === "admin" && (
        <Panel title="Novo SLO">
          <Form label="novo SLO" onSubmit={submit} submit="criar" messages={create}>
            <DatacenterSelect none="datacenter…" options={datacenters} value={form.datacenter_id} onChange={(id) => setForm({ ...form, datacenter_id: id })} />
            <TextField label="nome" value={form.name} onChange={(v) => setForm({ ...form, name: v })} />
            <Choice label="alvo" value={form.target} options={targets} onChange={(v) => setForm({ ...form, target: v })} />
            <Choice label="janela" value={form.window_days} options={windows} onChange={(v) => setForm({ ...form, window_days: v })} />
          </Form>
        </Panel>
      )}
    </Screen>
  );
}
