// Custom domains of every application: add one to a chosen application,
// see where its CNAME must point, remove it.
import { Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { api } from "../../lib/api";
import { appHost } from "../../lib/rules";
import { useAction, useRemove } from "../../actions";
import { Button, Card, Empty, Input, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";
import { AppSelect } from "../../components/app_select";
import { useInFlight } from "../../lib/in_flight";

export function DomainsSection() {
  const store = useStore();
  const [appID, setAppID] = useState("");
  const [domain, setDomain] = useState("");
  const ready = appID !== "" && domain !== "";

  const act = useAction();
  const remove = useRemove();
  // Enter in the field and "Adicionar" are one intent: while its request
  // is in flight, neither sends another.
  const [adding, runOnce] = useInFlight();
  const add = () =>
    runOnce(async () => {
      if (ready && (await act(() => api("POST", `/v1/apps/${appID}/custom-domains`, { domain })))) setDomain("");
    });

  return (
    <div className="space-y-4">
      <Card>
        <div className="flex flex-wrap items-end gap-2">
          <AppSelect value={appID} onChange={setAppID} />
          <label className="min-w-60 flex-1 space-y-1">
            <span className="text-xs font-medium text-slate-600">Domínio</span>
            <Input value={domain} onChange={(e) => setDomain(e.target.value)} onKeyDown={(e) => e.key === "Enter" && void add()} placeholder="www.exemplo.com.br" />
          </label>
          <Button disabled={!ready || adding} onClick={() => void add()}>
            <Plus size={16} /> Adicionar
          </Button>
        </div>
      </Card>
      {store.domains.length === 0 ? (
        <Empty>Nenhum domínio ainda. Depois de adicionar, aponte um CNAME do domínio para o host do app.</Empty>
      ) : (
        <Card className="divide-y divide-slate-100 p-0">
          {store.domains.map((d) => {
            const app = store.apps.find((a) => a.id === d.app_id);
            return (
              <div key={`${d.app_id}/${d.domain}`} data-domain={d.domain} className="flex flex-wrap items-center gap-x-4 gap-y-1 px-4 py-3 text-sm">
                <span className="font-medium">{d.domain}</span>
                <span className="text-slate-600">{app?.name ?? "?"}</span>
                <span className="font-mono text-xs text-slate-600" data-testid="cname-target">
                  CNAME → {app ? appHost(app.slug, store.tenant?.slug) : "?"}
                </span>
                <StatusBadge status={d.status} />
                <Button className="ml-auto" variant="ghost" size="sm" onAction={() => remove(`/v1/apps/${d.app_id}/custom-domains/${encodeURIComponent(d.domain)}`)}>
                  <Trash2 size={14} /> Remover
                </Button>
              </div>
            );
          })}
        </Card>
      )}
    </div>
  );
}
