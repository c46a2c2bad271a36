// The databases and caches lists: one shape for both, asked again every
// 15 seconds, with the creation dialog and the one-time connection card.
import { Plus, X } from "lucide-react";
import { useState } from "react";
import { api } from "../../lib/api";
import { useCreate, usePolledList, useRemove } from "../../actions";
import { formatMiB, formatTime, VOLUME_PRESETS } from "../../lib/rules";
import type { Cache, ServiceRow } from "../../lib/types";
import { ConnectionString } from "../../components/secret";
import { VolumePresetPicker } from "../../components/service_fields";
import { Button, Card, CardDeleteButton, Dialog, DialogActions, Empty, Field, Input, Select, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";

export type ServiceKind = "databases" | "caches";

// What differs between the two lists: words, and the fallback version.
export const SERVICE_TEXT = {
  databases: {
    engine: "Postgres",
    noun: "banco",
    create: "Novo banco",
    fallbackVersion: "16",
    confirmDelete: "Excluir este banco? Todos os dados serão apagados.",
    empty: "Nenhum banco ainda. Crie o primeiro com “Novo banco”.",
  },
  caches: {
    engine: "Valkey",
    noun: "cache",
    create: "Novo cache",
    fallbackVersion: "8",
    confirmDelete: "Excluir este cache? Todos os dados serão apagados.",
    empty: "Nenhum cache ainda. Crie o primeiro com “Novo cache”.",
  },
} as const;

// oneTime: the connection string of the newest creation, held by the
// section so that opening a detail and coming back does not lose it.
export function ServiceList({ kind, oneTime, setOneTime }: { kind: ServiceKind; oneTime: string; setOneTime: (connection: string) => void }) {
  const store = useStore();
  const text = SERVICE_TEXT[kind];
  const rows: ServiceRow[] = store[kind];
  const [creating, setCreating] = useState(false);

  usePolledList(kind);
  const remove = useRemove();

  return (
    <div className="space-y-4">
      <div className="flex justify-end">
        <Button onClick={() => setCreating(true)}>
          <Plus size={16} /> {text.create}
        </Button>
      </div>
      {oneTime ? (
        <Card className="border-amber-300 bg-amber-50" data-testid="one-time-connection">
          <div className="mb-2 flex items-center justify-between">
            <span className="text-sm font-medium text-amber-900">Conexão (mostrada uma única vez):</span>
            <Button variant="ghost" size="icon" aria-label="Dispensar" onClick={() => setOneTime("")}>
              <X size={16} />
            </Button>
          </div>
          <ConnectionString value={oneTime} />
        </Card>
      ) : null}
      {rows.length === 0 ? (
        <Empty>{text.empty}</Empty>
      ) : (
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
          {rows.map((row) => (
            <Card key={row.id} data-service={row.slug} className="cursor-pointer space-y-1 hover:border-indigo-300" onClick={() => store.open(kind, row.id)}>
              <div className="flex items-start justify-between gap-2">
                <div className="min-w-0">
                  <div className="truncate font-medium">{row.slug}</div>
                  <div className="text-xs text-slate-500">
                    {text.engine} {row.version}
                    {kind === "caches" && (row as Cache).tier && (row as Cache).tier !== "standalone" ? ` · ${(row as Cache).tier}` : ""}
                    {row.replica_of ? " · réplica" : ""}
                  </div>
                </div>
                <StatusBadge status={row.status} />
              </div>
              <div className="text-xs text-slate-600">
                {formatMiB(row.size_mb)}
                {row.vm_ip ? <span className="ml-2 font-mono">{row.port ? `${row.vm_ip}:${row.port}` : row.vm_ip}</span> : null}
              </div>
              <div className="flex items-center justify-between text-xs text-slate-500">
                <span data-testid="backup-state">{row.last_backup_at ? `backup ${formatTime(row.last_backup_at)}` : "sem backup"}</span>
                <CardDeleteButton onDelete={() => remove(`/v1/${kind}/${row.id}`, text.confirmDelete)} />
              </div>
            </Card>
          ))}
        </div>
      )}
      <NewServiceDialog kind={kind} open={creating} onOpenChange={setCreating} onCreated={setOneTime} />
    </div>
  );
}

function NewServiceDialog({ kind, open, onOpenChange, onCreated }: { kind: ServiceKind; open: boolean; onOpenChange: (open: boolean) => void; onCreated: (connection: string) => void }) {
  const store = useStore();
  const text = SERVICE_TEXT[kind];
  const offered = kind === "databases" ? store.dbVersions : store.cacheVersions;
  const versions = offered.length ? offered : [text.fallbackVersion];
  const [slug, setSlug] = useState("");
  const [version, setVersion] = useState("");
  const [size, setSize] = useState(VOLUME_PRESETS[0].size_mb);
  const [sending, submit] = useCreate();
  const chosenVersion = versions.includes(version) ? version : versions[0];

  const create = () =>
    submit(async () => {
      const created = await api<{ connection_string?: string }>("POST", `/v1/${kind}`, { slug: slug.trim(), version: chosenVersion, size_mb: size });
      setSlug("");
      setVersion("");
      setSize(VOLUME_PRESETS[0].size_mb);
      onOpenChange(false);
      if (created?.connection_string) onCreated(created.connection_string);
    });

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={text.create}>
      <div className="space-y-4">
        <Field label="Slug">
          <Input value={slug} onChange={(e) => setSlug(e.target.value)} placeholder={kind === "databases" ? "meu-banco" : "meu-cache"} autoFocus />
        </Field>
        <Field label="Versão">
          <Select value={chosenVersion} onChange={(e) => setVersion(e.target.value)}>
            {versions.map((v) => (
              <option key={v} value={v}>
                {text.engine} {v}
              </option>
            ))}
          </Select>
        </Field>
        <fieldset className="space-y-1">
          <legend className="text-xs font-medium text-slate-600">Tamanho do volume</legend>
          <VolumePresetPicker chosen={size} onChoose={setSize} />
        </fieldset>
        {kind === "caches" ? (
          <p className="rounded-md bg-amber-50 px-3 py-2 text-xs text-amber-900">
            Caches são best effort: em um failover, dados ainda não replicados podem ser perdidos. Não guarde aqui o que não puder ser recriado.
          </p>
        ) : null}
        <DialogActions onCancel={() => onOpenChange(false)} onConfirm={create} disabled={sending || !slug.trim()} />
      </div>
    </Dialog>
  );
}
