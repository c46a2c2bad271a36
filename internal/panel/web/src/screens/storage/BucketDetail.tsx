// One bucket: refreshed on entry and every 15 seconds (a failed read leaves
// the last answer), with its connection snippets, the tenant's access keys,
// its settings and its usage.
import { KeyRound, RotateCw, Trash2, X } from "lucide-react";
import { useCallback, useState } from "react";
import { api, direct } from "../../lib/api";
import { useLater, usePoll } from "../../lib/poll";
import { endpointURL, formatBytes, quotaBytesOf, quotaGiBOf, retentionOf, retentionTextOf, ROUTE_DOMAIN } from "../../lib/rules";
import type { Bucket, BucketKey } from "../../lib/types";
import { CopyButton, SecretValue } from "../../components/secret";
import { DetailTabs } from "../../components/tabs";
import { Button, Card, CardTitle, KV, QuotaBar, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";
import { CONFIRM_DELETE_BUCKET, QuotaRetentionFields } from "./BucketsList";
import { REFRESH_MS, useAction, useRemove } from "../../actions";
import { DetailHeader, DetailPage } from "../../components/detail";

// The pool reconfigures a bucket a moment after its update is accepted.
export const AFTER_UPDATE_MS = 1500;
const DEFAULT_REGION = "br-mg-1";

type BucketState = { bucket: Bucket; endpoint: string; region: string; refresh: () => Promise<void>; readBucket: () => Promise<Bucket> };

export function BucketDetail({ id }: { id: string }) {
  const [bucket, setBucket] = useState<Bucket | null>(null);
  const [keys, setKeys] = useState<BucketKey[]>([]);
  const [tab, setTab] = useState("overview");

  const readBucket = useCallback(async () => {
    const b = await api<Bucket>("GET", `/v1/buckets/${id}`);
    setBucket(b);
    return b;
  }, [id]);
  const refresh = useCallback(async () => {
    const [, k] = await Promise.all([readBucket().catch(() => null), api<BucketKey[]>("GET", `/v1/buckets/${id}/keys`).catch(() => null)]);
    if (k) setKeys(k);
  }, [id, readBucket]);
  usePoll(refresh, REFRESH_MS, [id]);
  if (!bucket) return <DetailPage ready={false}>{null}</DetailPage>;

  const state: BucketState = {
    bucket,
    endpoint: bucket.endpoint || `s3.${ROUTE_DOMAIN}`,
    region: bucket.region || DEFAULT_REGION,
    refresh,
    readBucket,
  };

  return (
    <DetailPage ready>
      <DetailHeader
        title={`Bucket ${bucket.slug}`}
        testId="bucket-name"
        subtitle={
          <span className="text-sm text-slate-500">
            {bucket.name} · {state.endpoint}
          </span>
        }
        aside={<StatusBadge status={bucket.status} />}
      />
      {bucket.error ? <div className="rounded-md border border-red-200 bg-red-50 px-4 py-2 text-sm text-red-800">{bucket.error}</div> : null}
      <DetailTabs
        value={tab}
        onChange={setTab}
        tabs={[
          { id: "overview", label: "Visão geral", render: () => <Overview {...state} keys={keys} /> },
          { id: "settings", label: "Configurações", render: () => <Settings {...state} /> },
          { id: "usage", label: "Uso", render: () => <Usage bucket={bucket} /> },
        ]}
      />
    </DetailPage>
  );
}

function snippets(endpoint: string, region: string, name: string): { title: string; text: string }[] {
  const url = endpointURL(endpoint);
  return [
    {
      title: "AWS CLI",
      text: `AWS_ACCESS_KEY_ID=<ACCESS_KEY> AWS_SECRET_ACCESS_KEY=<SECRET_KEY> \\\n  aws s3 ls s3://${name} --endpoint-url ${url} --region ${region}`,
    },
    {
      title: "MinIO client",
      text: `mc alias set quorvel ${url} <ACCESS_KEY> <SECRET_KEY>\nmc ls quorvel/${name}`,
    },
    {
      title: "Python (boto3)",
      text: `import boto3\n\ns3 = boto3.client(\n    "s3",\n    endpoint_url="${url}",\n    region_name="${region}",\n    aws_access_key_id="<ACCESS_KEY>",\n    aws_secret_access_key="<SECRET_KEY>",\n)\nfor obj in s3.list_objects_v2(Bucket="${name}").get("Contents", []):\n    print(obj["Key"])`,
    },
  ];
}

function Overview({ bucket, endpoint, region, keys, refresh }: BucketState & { keys: BucketKey[] }) {
  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card>
        <CardTitle>Bucket</CardTitle>
        <KV k="Endpoint">
          <span className="font-mono text-xs">{endpoint}</span>
        </KV>
        <KV k="Região">{region}</KV>
        <KV k="Bucket físico">
          <span className="font-mono text-xs">{bucket.name || "—"}</span>
        </KV>
        <KV k="Uso">
          {formatBytes(bucket.usage_bytes)} · {bucket.usage_objects ?? 0} objetos
        </KV>
      </Card>
      <AccessKeys bucketID={bucket.id} keys={keys} refresh={refresh} />
      <Card className="lg:col-span-2">
        <CardTitle>Como conectar</CardTitle>
        <div className="space-y-3">
          {snippets(endpoint, region, bucket.name || bucket.slug).map((s) => (
            <div key={s.title}>
              <div className="mb-1 text-xs font-medium text-slate-600">{s.title}</div>
              <pre className="overflow-x-auto rounded-md bg-slate-900 p-3 text-xs text-slate-100" data-snippet={s.title}>
                {s.text}
              </pre>
            </div>
          ))}
        </div>
      </Card>
    </div>
  );
}

function AccessKeys({ bucketID, keys, refresh }: { bucketID: string; keys: BucketKey[]; refresh: () => Promise<void> }) {
  const [minted, setMinted] = useState<BucketKey | null>(null);
  const base = `/v1/buckets/${bucketID}/keys`;

  const run = useAction(refresh);
  const create = () =>
    run(async () => {
      setMinted(await api<BucketKey>("POST", base, { name: "default" }));
    });
  const rotate = async (k: BucketKey) => {
    if (window.confirm("Rotacionar esta chave? A antiga será revogada no pool.")) await run(() => api("POST", `${base}/${k.id}/rotate`));
  };
  const revoke = async (k: BucketKey) => {
    if (window.confirm("Revogar esta chave?")) await run(() => api("DELETE", `${base}/${k.id}`));
  };

  return (
    <Card>
      <div className="mb-3 flex items-center justify-between">
        <h3 className="text-sm font-semibold text-slate-900">Chaves de acesso</h3>
        <Button size="sm" onAction={create}>
          <KeyRound size={14} /> Nova chave
        </Button>
      </div>
      {minted ? (
        <div className="mb-3 space-y-2 rounded-md border border-amber-300 bg-amber-50 p-3" data-testid="new-key">
          <div className="flex items-center justify-between">
            <span className="text-xs font-medium text-amber-900">Guarde a chave secreta agora: ela não será mostrada de novo.</span>
            <Button variant="ghost" size="icon" aria-label="Dispensar" onClick={() => setMinted(null)}>
              <X size={16} />
            </Button>
          </div>
          <div className="flex flex-wrap items-center gap-2">
            <code className="min-w-0 flex-1 break-all rounded-md bg-white px-3 py-2 font-mono text-xs" data-testid="new-access-key">
              {minted.access_key}
            </code>
            <CopyButton value={minted.access_key} label="Copiar access key" />
          </div>
          <SecretValue value={minted.secret_key ?? ""} testId="new-secret-key" />
        </div>
      ) : null}
      {keys.length === 0 ? (
        <p className="text-sm text-slate-500">Nenhuma chave ativa.</p>
      ) : (
        <ul className="divide-y divide-slate-100" data-testid="key-list">
          {keys.map((k) => (
            <li key={k.id} data-key={k.id} className="flex flex-wrap items-center gap-2 py-2 text-sm">
              <span className="font-medium">{k.name}</span>
              <code className="font-mono text-xs text-slate-600">{k.access_key}</code>
              <span className="ml-auto flex gap-1">
                <CopyButton value={k.access_key} />
                <Button variant="ghost" size="sm" onAction={() => rotate(k)}>
                  <RotateCw size={14} /> Rotacionar
                </Button>
                <Button variant="ghost" size="sm" onAction={() => revoke(k)}>
                  <Trash2 size={14} /> Revogar
                </Button>
              </span>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

// The server keeps a bucket's quota when an update leaves it out or sends
// null: a quota can be changed, never removed. So "no quota" is offered only
// to a bucket that has none, and after a save the fields show what the
// server holds, not what was typed.
const QUOTA_NOT_REMOVABLE = "A cota de um bucket não pode ser removida: informe um valor a partir de 1 GiB";

function Settings({ bucket, refresh, readBucket }: BucketState) {
  const store = useStore();
  const later = useLater();
  const hasQuota = Number(bucket.quota_bytes ?? 0) > 0;
  const [quota, setQuota] = useState(quotaGiBOf(bucket.quota_bytes));
  const [retention, setRetention] = useState(retentionTextOf(bucket.retention_days));

  const save = async () => {
    const quotaBytes = quotaBytesOf(quota);
    if (hasQuota && quotaBytes === null) {
      store.fail(QUOTA_NOT_REMOVABLE);
      return;
    }
    try {
      await direct("PATCH", `/v1/buckets/${bucket.id}`, { quota_bytes: quotaBytes, retention_days: retentionOf(retention) });
    } catch (e) {
      store.fail(e);
      return;
    }
    store.say("Bucket atualizado: re-provisionando no pool…");
    try {
      const saved = await readBucket();
      setQuota(quotaGiBOf(saved.quota_bytes));
      setRetention(retentionTextOf(saved.retention_days));
    } catch {
      // the reload below and the 15-second refresh read it again
    }
    later(refresh, AFTER_UPDATE_MS);
  };
  const remove = useRemove(async () => {
    store.close();
    await store.reload();
  });

  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card>
        <CardTitle>Cota e retenção</CardTitle>
        <QuotaRetentionFields quota={quota} onQuota={setQuota} retention={retention} onRetention={setRetention} quotaHint={hasQuota ? "a cota pode ser alterada, mas não removida" : "0: sem cota"} />
        <Button className="mt-3" onAction={save}>
          Salvar
        </Button>
      </Card>
      <Card className="border-red-200">
        <CardTitle>Excluir</CardTitle>
        <p className="mb-3 text-sm text-slate-600">Apaga o bucket e todos os seus objetos.</p>
        <Button variant="danger" onAction={() => remove(`/v1/buckets/${bucket.id}`, CONFIRM_DELETE_BUCKET)}>
          Excluir bucket
        </Button>
      </Card>
    </div>
  );
}

function Usage({ bucket }: { bucket: Bucket }) {
  const hasQuota = Number(bucket.quota_bytes ?? 0) > 0;
  return (
    <Card className="space-y-2">
      <CardTitle>Uso</CardTitle>
      <KV k="Bytes armazenados">{formatBytes(bucket.usage_bytes)}</KV>
      <KV k="Objetos">{bucket.usage_objects ?? 0}</KV>
      {hasQuota ? <QuotaBar usage={bucket.usage_bytes} quota={bucket.quota_bytes} note="(alerta a 85%)" /> : <p className="text-sm text-slate-600">Este bucket não tem cota: o uso não tem limite próprio.</p>}
    </Card>
  );
}
