// Volumes of every application: create one for a chosen application,
// delete one.
import { HardDrive, Trash2 } from "lucide-react";
import { useState } from "react";
import { api } from "../../lib/api";
import { volumeSizeOf } from "../../lib/rules";
import { useAction, useRemove } from "../../actions";
import { AppSelect } from "../../components/app_select";
import { Button, Card, Empty, Input, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";

export function VolumesSection() {
  const store = useStore();
  const [appID, setAppID] = useState("");
  const [size, setSize] = useState("1024");

  const act = useAction();
  const remove = useRemove();
  const create = () => act(() => api("POST", `/v1/apps/${appID}/volumes`, { size_mb: volumeSizeOf(size) }));

  return (
    <div className="space-y-4">
      <Card>
        <div className="flex flex-wrap items-end gap-2">
          <AppSelect value={appID} onChange={setAppID} />
          <label className="w-40 space-y-1">
            <span className="text-xs font-medium text-slate-600">Tamanho (MiB)</span>
            <Input value={size} onChange={(e) => setSize(e.target.value)} inputMode="numeric" />
          </label>
          <Button disabled={!appID} onAction={create}>
            <HardDrive size={16} /> Criar volume
          </Button>
        </div>
      </Card>
      {store.volumes.length === 0 ? (
        <Empty>Nenhum volume ainda.</Empty>
      ) : (
        <Card className="divide-y divide-slate-100 p-0">
          {store.volumes.map((v) => (
            <div key={v.id} data-volume={v.id} className="flex flex-wrap items-center gap-x-4 gap-y-1 px-4 py-3 text-sm">
              <span className="font-mono text-xs">{v.id.slice(0, 8)}</span>
              <span className="text-slate-600">{store.apps.find((a) => a.id === v.app_id)?.name ?? "?"}</span>
              <span>{v.size_mb} MiB</span>
              <StatusBadge status={v.status} />
              <Button className="ml-auto" variant="ghost" size="sm" onAction={() => remove(`/v1/apps/${v.app_id}/volumes/${v.id}`, "Excluir este volume? Os dados serão apagados.")}>
                <Trash2 size={14} /> Excluir
              </Button>
            </div>
          ))}
        </Card>
      )}
    </div>
  );
}
