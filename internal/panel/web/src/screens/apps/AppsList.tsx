import { Plus } from "lucide-react";
import { useState } from "react";
import { usePolledList, useRemove } from "../../actions";
import { appHost } from "../../lib/rules";
import { Button, Card, CardDeleteButton, Empty, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";
import { NewAppDialog } from "./NewAppDialog";

export function AppsList() {
  const store = useStore();
  const [creating, setCreating] = useState(false);

  usePolledList("apps");
  const remove = useRemove();

  return (
    <div className="space-y-4">
      <div className="flex justify-end">
        <Button onClick={() => setCreating(true)}>
          <Plus size={16} /> Novo app
        </Button>
      </div>
      {store.apps.length === 0 ? (
        <Empty>Nenhum app ainda. Crie o primeiro com “Novo app”.</Empty>
      ) : (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
          {store.apps.map((app) => (
            <Card key={app.id} data-app={app.slug} className="cursor-pointer space-y-1 hover:border-indigo-300" onClick={() => store.open("apps", app.id)}>
              <div className="flex items-start justify-between gap-2">
                <div className="min-w-0">
                  <div className="truncate font-medium">{app.name}</div>
                  <div className="text-xs text-slate-500">/apps/{app.slug}</div>
                </div>
                <StatusBadge status={app.status} label={app.status || "sem deploy"} />
              </div>
              {/* On a phone a long host or image wraps rather than lose its end. */}
              <div className="text-xs text-indigo-700 wrap-anywhere md:truncate">{appHost(app.slug, store.tenant?.slug)}</div>
              <div className="font-mono text-xs text-slate-600 wrap-anywhere md:truncate">{app.image}</div>
              <div className="flex items-center justify-between text-xs text-slate-600">
                <span>
                  {app.memory_mib} MiB · {app.vcpus} vCPU
                  {(app.replicas ?? 1) > 1 ? ` · ×${app.replicas}` : ""}
                </span>
                <CardDeleteButton onDelete={() => remove(`/v1/apps/${app.id}`, "Excluir este app e suas deployments?")} />
              </div>
            </Card>
          ))}
        </div>
      )}
      <NewAppDialog open={creating} onOpenChange={setCreating} />
    </div>
  );
}
