// Object-storage buckets: the list (asked again every 15 seconds) and the
// new-bucket dialog.
import { Plus, Trash2 } from "lucide-react";
import { useState } from "react";
import { api } from "../../lib/api";
import { usePoll } from "../../lib/poll";
import { formatBytes, quotaBytesOf, retentionOf } from "../../lib/rules";
import type { Bucket } from "../../lib/types";
import { Button, Card, Dialog, Empty, Field, Input, QuotaBar, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";

export const BUCKETS_POLL_MS = 15000;
export const CONFIRM_DELETE_BUCKET = "Excluir este bucket? Todos os objetos serão apagados.";

export function BucketsList() {
  const store = useStore();
  const [creating, setCreating] = useState(false);

  usePoll(
    async () => {
      try {
        store.setList("buckets", (await api<Bucket[]>("GET", "/v1/buckets")) ?? []);
      } catch {
        // the next round tries again
      }
    },
    BUCKETS_POLL_MS,
    [],
    false,
  );

  const remove = async (b: Bucket) => {
    if (!window.confirm(CONFIRM_DELETE_BUCKET)) return;
    try {
      await api("DELETE", `/v1/buckets/${b.id}`);
      await store.reload();
    } catch (e) {
      store.fail(e);
    }
  };

  return (
    <div className="space-y-4">
      <div className="flex justify-end">
        <Button onClick={() => setCreating(true)}>
          <Plus size={16} /> Novo bucket
        </Button>
      </div>
      {store.buckets.length === 0 ? (
        <Empty>Nenhum bucket ainda. Crie o primeiro com “Novo bucket”.</Empty>
      ) : (
        <div className="grid gap-4 md:grid-cols-2 xl:grid-cols-3">
          {store.buckets.map((b) => (
            <Card key={b.id} data-bucket={b.slug} className="cursor-pointer space-y-2 hover:border-indigo-300" onClick={() => store.open("buckets", b.id)}>
              <div className="flex items-start justify-between gap-2">
                <div className="truncate font-medium">{b.slug}</div>
                <StatusBadge status={b.status} />
              </div>
              <div className="text-xs text-slate-600">
                {formatBytes(b.usage_bytes)} · {b.usage_objects ?? 0} objetos
                {b.retention_days ? ` · retenção ${b.retention_days} dias` : ""}
              </div>
              <QuotaBar usage={b.usage_bytes} quota={b.quota_bytes} />
              <div className="flex justify-end">
                <Button
                  variant="ghost"
                  size="sm"
                  onClick={(e) => {
                    e.stopPropagation();
                    void remove(b);
                  }}
                >
                  <Trash2 size={14} /> Excluir
                </Button>
              </div>
            </Card>
          ))}
        </div>
      )}
      <NewBucketDialog open={creating} onOpenChange={setCreating} />
    </div>
  );
}

function NewBucketDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const store = useStore();
  const [slug, setSlug] = useState("");
  const [quota, setQuota] = useState("");
  const [retention, setRetention] = useState("");
  const [sending, setSending] = useState(false);

  const create = async () => {
    setSending(true);
    try {
      const body: { slug: string; quota_bytes?: number; retention_days?: number } = { slug: slug.trim() };
      const quotaBytes = quotaBytesOf(quota);
      if (quotaBytes !== null) body.quota_bytes = quotaBytes;
      const days = retentionOf(retention);
      if (days !== null) body.retention_days = days;
      await api("POST", "/v1/buckets", body);
      setSlug("");
      setQuota("");
      setRetention("");
      onOpenChange(false);
      await store.reload();
    } catch (e) {
      store.fail(e);
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Novo bucket">
      <div className="space-y-4">
        <Field label="Slug">
          <Input value={slug} onChange={(e) => setSlug(e.target.value)} placeholder="meus-arquivos" autoFocus />
        </Field>
        <div className="grid grid-cols-2 gap-3">
          <Field label="Cota (GiB)" hint="vazio ou 0: sem cota">
            <Input value={quota} onChange={(e) => setQuota(e.target.value)} inputMode="decimal" />
          </Field>
          <Field label="Retenção (dias)" hint="vazio: nunca expira">
            <Input value={retention} onChange={(e) => setRetention(e.target.value)} inputMode="numeric" />
          </Field>
        </div>
        <p className="rounded-md bg-slate-50 px-3 py-2 text-xs text-slate-600">
          Os buckets não têm versionamento: a retenção é uma regra de expiração dos objetos. O pool de armazenamento é de um único nó.
        </p>
        <div className="flex justify-end gap-2">
          <Button variant="secondary" onClick={() => onOpenChange(false)}>
            Cancelar
          </Button>
          <Button disabled={sending || !slug.trim()} onClick={create}>
            Criar
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
