import { Trash2 } from "lucide-react";
import { useState } from "react";
import { api, direct } from "../../lib/api";
import { APP_PRESETS, appHost, envText, formatTime, parseEnvText, presetOf, SECRET_NAME, secretSlug } from "../../lib/rules";
import type { CustomDomain, SecretRef } from "../../lib/types";
import { PresetPicker, RestartPolicyField } from "../../components/app_fields";
import { Button, Card, CardTitle, Empty, Input, StatusBadge, Textarea } from "../../components/ui";
import { useStore } from "../../store";
import { useLoadedList } from "../../actions";
import type { DetailProps } from "./types";
import { useInFlight } from "../../lib/in_flight";

export function SettingsTab(props: DetailProps) {
  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <DomainsCard {...props} />
      <EnvCard {...props} />
      <SecretsCard {...props} />
      <RuntimeCard {...props} />
      <SizeCard {...props} />
      <TransferCard {...props} />
      <DeleteCard {...props} />
    </div>
  );
}

function DomainsCard({ app }: DetailProps) {
  const store = useStore();
  const [domains, load] = useLoadedList<CustomDomain>(`/v1/apps/${app.id}/custom-domains`);
  const [domain, setDomain] = useState("");
  const add = async () => {
    const d = domain.trim();
    if (!d) return;
    try {
      await api("POST", `/v1/apps/${app.id}/custom-domains`, { domain: d });
      setDomain("");
      await load();
    } catch (e) {
      store.fail(e);
    }
  };
  const remove = async (d: string) => {
    try {
      await api("DELETE", `/v1/apps/${app.id}/custom-domains/${encodeURIComponent(d)}`);
      await load();
    } catch (e) {
      store.fail(e);
    }
  };
  const host = appHost(app.slug, store.tenant?.slug);
  return (
    <Card>
      <CardTitle>Domínios personalizados</CardTitle>
      {domains.length === 0 ? <Empty>Nenhum domínio.</Empty> : null}
      {domains.map((d) => (
        <div key={d.domain} className="flex items-center justify-between gap-2 border-b border-slate-100 py-2 text-sm last:border-0">
          <div>
            <div>{d.domain}</div>
            <div className="text-xs text-slate-500">
              Aponte um CNAME para <span className="font-mono">{host}</span>
            </div>
          </div>
          <span className="flex items-center gap-2">
            <StatusBadge status={d.status} />
            <Button variant="ghost" size="icon" aria-label={`Remover ${d.domain}`} onAction={() => remove(d.domain)}>
              <Trash2 size={14} />
            </Button>
          </span>
        </div>
      ))}
      <div className="mt-3 flex gap-2">
        <Input value={domain} onChange={(e) => setDomain(e.target.value)} placeholder="app.exemplo.com.br" />
        <Button disabled={!domain.trim()} onAction={add}>
          Adicionar
        </Button>
      </div>
    </Card>
  );
}

function EnvCard({ app, refreshApp }: DetailProps) {
  const store = useStore();
  const [text, setText] = useState(() => envText(app.env));
  const save = async () => {
    try {
      await direct("PATCH", `/v1/apps/${app.id}`, { env: parseEnvText(text) });
      store.say("Env salvo — faça um novo deploy para aplicar");
      await refreshApp();
    } catch (e) {
      store.fail(e);
    }
  };
  return (
    <Card>
      <CardTitle>Variáveis de ambiente</CardTitle>
      <Textarea rows={6} value={text} onChange={(e) => setText(e.target.value)} aria-label="Variáveis de ambiente" placeholder="CHAVE=valor" />
      <Button className="mt-3" onAction={save}>
        Salvar env
      </Button>
    </Card>
  );
}

type SecretAnswer = { id?: string; slug: string; value?: string };

// One row of the encrypted variables. An application may reference one
// secret under several names (and even repeat a reference), so neither the
// slug nor the id tells rows apart: a revealed value belongs to the row
// whose button asked for it, and only its position in the list is its own.
function secretRowKey(ref: SecretRef, i: number): string {
  return `${i}:${ref.env}:${ref.slug}`;
}

function SecretsCard({ app, refreshApp }: DetailProps) {
  const store = useStore();
  const refs = app.secrets ?? [];
  const [shown, setShown] = useState<Record<string, string>>({});
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  const [error, setError] = useState("");
  const [created, setCreated] = useState<string | null>(null);

  const linkOnly = async (next: { slug: string; env: string }[]) => {
    await direct("PATCH", `/v1/apps/${app.id}`, { secrets: next });
    await refreshApp();
  };
  const others = (ref: SecretRef) => refs.filter((r) => r !== ref).map((r) => ({ slug: r.slug, env: r.env }));

  const reveal = async (ref: SecretRef, row: string) => {
    try {
      const s = await api<SecretAnswer>("GET", `/v1/secrets/${ref.id}`);
      setShown((m) => ({ ...m, [row]: s?.value ?? "" }));
    } catch (e) {
      store.fail(e);
    }
  };
  const rotate = async (ref: SecretRef, row: string) => {
    if (!window.confirm(`Rotacionar o segredo ${ref.slug}?`)) return;
    try {
      const s = await api<SecretAnswer>("POST", `/v1/secrets/${ref.id}/rotate`);
      setShown((m) => ({ ...m, [row]: s?.value ?? "" }));
      await refreshApp();
    } catch (e) {
      store.fail(e);
    }
  };
  const unlink = async (ref: SecretRef) => {
    if (!window.confirm(`Desvincular ${ref.env} deste app?`)) return;
    try {
      await linkOnly(others(ref));
    } catch (e) {
      store.fail(e);
    }
  };
  const remove = async (ref: SecretRef) => {
    if (!window.confirm(`Excluir o segredo ${ref.slug}?`)) return;
    try {
      await api("DELETE", `/v1/secrets/${ref.id}`);
      await linkOnly(others(ref));
    } catch (e) {
      store.fail(e);
    }
  };

  const create = async () => {
    setError("");
    const env = name.trim();
    if (!SECRET_NAME.test(env)) {
      setError("Nome da variável inválido — use letras, números e _ (ex.: DB_PASSWORD)");
      return;
    }
    if (!value.trim()) {
      setError("Valor é obrigatório");
      return;
    }
    try {
      const s = await api<SecretAnswer>("POST", "/v1/secrets", { slug: secretSlug(app.slug, env), value });
      await linkOnly([...refs.map((r) => ({ slug: r.slug, env: r.env })), { slug: s.slug, env }]);
      setCreated(s.value ?? value);
      setName("");
      setValue("");
      store.say("Variável criptografada criada e vinculada ao app — faça um novo deploy para aplicá-la");
    } catch (e) {
      store.fail(e);
    }
  };

  return (
    <Card className="lg:col-span-2">
      <CardTitle>Variáveis criptografadas</CardTitle>
      {refs.length === 0 ? <Empty>Nenhuma variável criptografada.</Empty> : null}
      {refs.map((ref, i) => {
        const row = secretRowKey(ref, i);
        return (
          <div key={row} data-secret={ref.slug} className="border-b border-slate-100 py-2 text-sm last:border-0">
            <div className="flex flex-wrap items-center gap-x-3 gap-y-1">
              <span className="font-mono font-medium">{ref.env}</span>
              <StatusBadge status={ref.status === "expired" ? "pending" : ref.status} label={ref.status ?? ""} />
              <span className="text-xs text-slate-500">{ref.slug}</span>
              <span className="text-xs text-slate-500">v{ref.version ?? "?"}</span>
              <span className="text-xs text-slate-500">rotacionado: {formatTime(ref.last_rotated_at)}</span>
              <span className="text-xs text-slate-500">expira: {formatTime(ref.expires_at)}</span>
              <span className="ml-auto flex flex-wrap gap-1">
                <Button variant="ghost" size="sm" onAction={() => reveal(ref, row)}>
                  Revelar
                </Button>
                <Button variant="ghost" size="sm" onAction={() => rotate(ref, row)}>
                  Rotacionar
                </Button>
                <Button variant="ghost" size="sm" onAction={() => unlink(ref)}>
                  Desvincular
                </Button>
                <Button variant="ghost" size="sm" onAction={() => remove(ref)}>
                  Excluir
                </Button>
              </span>
            </div>
            {shown[row] !== undefined ? (
              <div className="mt-2 rounded-md bg-amber-50 px-3 py-2 text-xs">
                <code className="break-all">{shown[row]}</code>
                <div className="text-amber-800">Mostrado uma única vez; cada revelação fica registrada na auditoria.</div>
              </div>
            ) : null}
          </div>
        );
      })}
      <div className="mt-4 grid gap-2 md:grid-cols-[1fr_1fr_auto]">
        <Input value={name} onChange={(e) => setName(e.target.value)} placeholder="NOME_DA_VARIAVEL" aria-label="Nome da variável" />
        <Input value={value} onChange={(e) => setValue(e.target.value)} placeholder="valor" type="password" aria-label="Valor" />
        <Button onAction={create}>Criar variável</Button>
      </div>
      {error ? (
        <p role="alert" className="mt-2 text-sm text-red-600">
          {error}
        </p>
      ) : null}
      {created !== null ? (
        <div className="mt-3 rounded-md bg-amber-50 px-3 py-2 text-xs">
          Valor (mostrado uma única vez): <code className="break-all">{created}</code>
          <Button variant="ghost" size="sm" onClick={() => setCreated(null)}>
            Ocultar
          </Button>
        </div>
      ) : null}
    </Card>
  );
}

function RuntimeCard({ app, refreshApp }: DetailProps) {
  const store = useStore();
  const [policy, setPolicy] = useState(app.restart_policy);
  const save = async () => {
    try {
      await direct("PATCH", `/v1/apps/${app.id}`, { restart_policy: policy });
      store.say("Política de restart salva");
      await refreshApp();
    } catch (e) {
      store.fail(e);
    }
  };
  return (
    <Card>
      <CardTitle>Runtime</CardTitle>
      <RestartPolicyField value={policy} onChange={setPolicy} />
      <p className="mt-2 text-xs text-slate-500">Porta e imagem não podem ser alteradas depois da criação.</p>
      <Button className="mt-3" disabled={policy === app.restart_policy} onAction={save}>
        Salvar runtime
      </Button>
    </Card>
  );
}

function SizeCard({ app, refreshApp }: DetailProps) {
  const store = useStore();
  const current = presetOf(app.memory_mib, app.vcpus);
  // The presets, "Downscale", "Upscale" and "Aplicar" all set the size:
  // while one request is in flight, none of them sends another.
  const [resizing, runOnce] = useInFlight();
  const resize = async (memory_mib: number, vcpus: number) => {
    await direct("PATCH", `/v1/apps/${app.id}`, { memory_mib, vcpus });
    await refreshApp();
  };
  const choose = async (i: number) => {
    try {
      await resize(APP_PRESETS[i].memory_mib, APP_PRESETS[i].vcpus);
      store.say("Tamanho atualizado — faça um novo deploy para aplicar");
    } catch (e) {
      store.fail(e);
    }
  };
  const apply = async () => {
    try {
      await resize(app.memory_mib, app.vcpus);
      await direct("POST", `/v1/apps/${app.id}/redeploy`);
      store.say("Tamanho atualizado e aplicado sem downtime (blue-green)");
    } catch (e) {
      store.fail(e);
    }
  };
  return (
    <Card>
      <CardTitle>Tamanho da VM</CardTitle>
      <PresetPicker presets={APP_PRESETS} chosen={current} onChoose={(i) => void runOnce(() => choose(i))} currentMark=" (atual)" disabled={resizing} />
      <div className="mt-3 flex flex-wrap gap-2">
        <Button variant="secondary" size="sm" disabled={resizing || current <= 0} onClick={() => void runOnce(() => choose(current - 1))}>
          Downscale
        </Button>
        <Button variant="secondary" size="sm" disabled={resizing || current < 0 || current >= APP_PRESETS.length - 1} onClick={() => void runOnce(() => choose(current + 1))}>
          Upscale
        </Button>
        <Button size="sm" disabled={resizing} onClick={() => void runOnce(apply)}>
          Aplicar e redeployar
        </Button>
      </div>
    </Card>
  );
}

function TransferCard({ app }: DetailProps) {
  const store = useStore();
  const [email, setEmail] = useState("");
  const transfer = async () => {
    const to = email.trim();
    if (!to || !window.confirm(`Transferir ${app.name} para ${to}?`)) return;
    try {
      await direct("POST", `/v1/apps/${app.id}/transfer`, { tenant_email: to });
      store.say("App transferido");
      store.close();
      await store.reload();
    } catch (e) {
      store.fail(e);
    }
  };
  return (
    <Card>
      <CardTitle>Transferir</CardTitle>
      <div className="flex gap-2">
        <Input value={email} onChange={(e) => setEmail(e.target.value)} placeholder="email da conta de destino" aria-label="Email de destino" />
        <Button variant="secondary" disabled={!email.trim()} onAction={transfer}>
          Transferir
        </Button>
      </div>
    </Card>
  );
}

function DeleteCard({ app }: DetailProps) {
  const store = useStore();
  const [typed, setTyped] = useState("");
  const ok = typed === app.slug;
  const remove = async () => {
    try {
      await api("DELETE", `/v1/apps/${app.id}`);
      store.close();
      await store.reload();
    } catch (e) {
      store.fail(e);
    }
  };
  return (
    <Card className="border-red-200">
      <CardTitle>Excluir app</CardTitle>
      <Input value={typed} onChange={(e) => setTyped(e.target.value)} placeholder={app.slug} aria-label="Slug do app" />
      <p className="mt-2 text-xs text-slate-500">{ok ? `O app ${app.slug} e suas deployments serão excluídos.` : "Digite o slug do app para confirmar a exclusão"}</p>
      <Button className="mt-3" variant="danger" disabled={!ok} onAction={remove}>
        Excluir app
      </Button>
    </Card>
  );
}
