// Object-storage buckets: the list (asked again every 15 seconds) and the
// new-bucket dialog.
import { Plus } from "lucide-react";
import { useState } from "react";
import { api } from "../../lib/api";
import { useCreate, usePolledList, useRemove } from "../../actions";
import { formatBytes, quotaBytesOf, retentionOf } from "../../lib/rules";
import { Button, Card, CardDeleteButton, Dialog, DialogActions, Empty, Field, Input, QuotaBar, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";

// A bucket's quota in GiB and retention in days, as typed.
export function QuotaRetentionFields({ quota, onQuota, retention, onRetention, quotaHint }: { quota: string; onQuota: (v: string) => void; retention: string; onRetention: (v: string) => void; quotaHint: string }) {
  return (
    <div className="grid grid-cols-2 gap-3">
      <Field label="Cota (GiB)" hint={quotaHint}>
        <Input value={quota} onChange={(e) => onQuota(e.target.value)} inputMode="decimal" />
      </Field>
      <Field label="Retenção (dias)" hint="vazio: nunca expira">
        <Input value={retention} onChange={(e) => onRetention(e.target.value)} inputMode="numeric" />
      </Field>
    </div>
  );
}

export const CONFIRM_DELETE_BUCKET = "Excluir este bucket? Todos os objetos serão apagados.";

export function BucketsList() {
  const store = useStore();
  const [creating, setCreating] = useState(false);

  usePolledList("buckets");
  const remove = useRemove();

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
        <div className="grid grid-cols-1 gap-4 md:grid-cols-2 xl:grid-cols-3">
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
                <CardDeleteButton onDelete={() => remove(`/v1/buckets/${b.id}`, CONFIRM_DELETE_BUCKET)} />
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
  const [slug, setSlug] = useState("");
  const [quota, setQuota] = useState("");
  const [retention, setRetention] = useState("");
  const [sending, submit] = useCreate();

  const create = () =>
    submit(async () => {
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
    });

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Novo bucket">
      <div className="space-y-4">
        <Field label="Slug">
          <Input value={slug} onChange={(e) => setSlug(e.target.value)} placeholder="meus-arquivos" autoFocus />
        </Field>
        <QuotaRetentionFields quota={quota} onQuota={setQuota} retention={retention} onRetention={setRetention} quotaHint="vazio ou 0: sem cota" />
        <p className="rounded-md bg-slate-50 px-3 py-2 text-xs text-slate-600">
          Os buckets não têm versionamento: a retenção é uma regra de expiração dos objetos. O pool de armazenamento é de um único nó.
        </p>
        <DialogActions onCancel={() => onOpenChange(false)} onConfirm={create} disabled={sending || !slug.trim()} />
      </div>
    </Dialog>
  );
}
