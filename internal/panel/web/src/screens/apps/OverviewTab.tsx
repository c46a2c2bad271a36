import { Minus, Plus, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { api, direct } from "../../lib/api";
import { formatMiB, formatTime, gitRemoteURL, isSourceApp, nextReplicas } from "../../lib/rules";
import type { CustomDomain, Volume } from "../../lib/types";
import { Button, Card, CardTitle, Empty, KV, StatusBadge } from "../../components/ui";
import { useStore } from "../../store";
import type { DetailProps } from "./types";
import { useInFlight } from "../../lib/in_flight";

type GitInfo = { remote: string; repo_slug: string };

export function OverviewTab({ app, deployments, refreshApp, refreshDeployments }: DetailProps) {
  const store = useStore();
  const [git, setGit] = useState<GitInfo | null>(null);
  const [gitFailed, setGitFailed] = useState(false);
  const [domains, setDomains] = useState<CustomDomain[]>([]);
  const [volumes, setVolumes] = useState<Volume[]>([]);
  // "Menos" and "Mais" change one figure: while one change is in flight,
  // neither sends another.
  const [scaling, runScale] = useInFlight();
  const [uploading, runUpload] = useInFlight();

  const loadLinked = async () => {
    const [d, v] = await Promise.allSettled([
      api<CustomDomain[]>("GET", `/v1/apps/${app.id}/custom-domains`),
      api<Volume[]>("GET", `/v1/apps/${app.id}/volumes`),
    ]);
    if (d.status === "fulfilled") setDomains(d.value ?? []);
    else store.fail(d.reason);
    if (v.status === "fulfilled") setVolumes(v.value ?? []);
    else store.fail(v.reason);
  };

  useEffect(() => {
    (async () => {
      try {
        setGit(await direct<GitInfo>("GET", `/v1/apps/${app.id}/git`));
        setGitFailed(false);
      } catch {
        setGitFailed(true);
      }
    })();
    void loadLinked();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [app.id]);

  const replicas = app.replicas ?? 1;
  const scale = async (delta: number) => {
    const next = nextReplicas(replicas, delta);
    if (next === replicas) return;
    try {
      await api("PATCH", `/v1/apps/${app.id}`, { replicas: next });
      await refreshApp();
      await refreshDeployments();
    } catch (e) {
      store.fail(e);
    }
  };

  const uploadZip = async (file: File | undefined) => {
    if (!file) return;
    const form = new FormData();
    form.append("file", file);
    try {
      await direct("POST", `/v1/apps/${app.id}/deployments/zip`, form);
      store.say("ZIP enviado — build iniciado");
      await refreshDeployments();
    } catch (e) {
      store.fail(e);
    }
  };

  const redeployImage = async () => {
    try {
      await api("POST", `/v1/apps/${app.id}/deployments`);
      await refreshDeployments();
    } catch (e) {
      store.fail(e);
    }
  };

  const newest = deployments[0];
  const serving = deployments.filter((d) => d.status === "running").sort((a, b) => (a.replica_index ?? 1) - (b.replica_index ?? 1));
  const secrets = app.secrets ?? [];

  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <Card>
        <CardTitle>Configuração</CardTitle>
        <KV k="Imagem">
          <span className="font-mono text-xs">{app.image}</span>
        </KV>
        <KV k="Porta">{app.port}</KV>
        <KV k="VM">
          {formatMiB(app.memory_mib)} · {app.vcpus} vCPU
        </KV>
        <KV k="Réplicas">
          <span className="inline-flex items-center gap-2">
            <Button variant="secondary" size="icon" aria-label="Menos uma réplica" disabled={scaling} onClick={() => void runScale(() => scale(-1))}>
              <Minus size={14} />
            </Button>
            <span data-testid="replicas">{replicas}</span>
            <Button variant="secondary" size="icon" aria-label="Mais uma réplica" disabled={scaling} onClick={() => void runScale(() => scale(1))}>
              <Plus size={14} />
            </Button>
          </span>
        </KV>
        <KV k="Restart">{app.restart_policy}</KV>
        <KV k="Banco de dados">{app.database_url_injected ? "injetada no próximo boot" : "nenhuma DBaaS ativa"}</KV>
        <KV k="Criado">{formatTime(app.created_at)}</KV>
      </Card>

      <Card>
        <CardTitle>Ambiente</CardTitle>
        {Object.keys(app.env ?? {}).length === 0 && secrets.length === 0 ? <Empty>Nenhuma variável.</Empty> : null}
        {Object.entries(app.env ?? {}).map(([k, v]) => (
          <KV key={k} k={k}>
            <span className="font-mono text-xs">{v}</span>
          </KV>
        ))}
        {secrets.map((s) => (
          <KV key={`secret-${s.env}`} k={s.env}>
            <span className="text-xs text-slate-600">🔒 criptografada · v{s.version ?? "?"}</span>
          </KV>
        ))}
      </Card>

      <Card>
        <CardTitle>Runtime</CardTitle>
        {newest ? (
          <>
            <KV k="Status">
              <StatusBadge status={newest.status} />
            </KV>
            <KV k="VM">{newest.vm_id || "—"}</KV>
            <KV k="IP">{newest.vm_ip || "—"}</KV>
            {newest.node_id ? <KV k="Nó">{newest.node_id}</KV> : null}
            <KV k="Criado">{formatTime(newest.created_at)}</KV>
            <KV k="Atualizado">{formatTime(newest.updated_at)}</KV>
            {newest.error ? <KV k="Erro">{newest.error}</KV> : null}
          </>
        ) : (
          <Empty>Nenhum deployment ainda.</Empty>
        )}
        {serving.length > 0 ? (
          <div className="mt-3 space-y-1">
            <div className="text-xs font-medium text-slate-600">Instâncias servindo</div>
            {serving.map((d) => (
              <div key={d.id} className="flex items-center justify-between text-sm">
                <span>
                  #{d.replica_index ?? 1} <span className="font-mono text-xs">{d.vm_ip || "—"}</span>
                </span>
                <span className="flex items-center gap-2">
                  {d.health && d.health !== "unknown" ? (
                    <span className="text-xs text-slate-600" title={d.unhealthy_since ? `desde ${formatTime(d.unhealthy_since)}` : undefined}>
                      {d.health}
                    </span>
                  ) : null}
                  <StatusBadge status={d.status} />
                </span>
              </div>
            ))}
          </div>
        ) : null}
      </Card>

      <Card>
        <CardTitle>Deploy por git</CardTitle>
        {gitFailed || !git ? (
          <p className="text-sm text-slate-600">{gitFailed ? "Repositório git indisponível no momento — tente novamente em instantes." : "Carregando…"}</p>
        ) : (
          <div className="space-y-2 text-sm">
            <pre className="overflow-x-auto rounded-md bg-slate-900 p-3 text-xs text-slate-100" data-testid="git-commands">
              {`git remote add quorvel ${gitRemoteURL(git.remote)}\ngit push quorvel main`}
            </pre>
            <p className="text-xs text-slate-600">
              Use sua API key no lugar de &lt;SUA-API-KEY&gt;: ela é a credencial do repositório <span className="font-mono">{git.repo_slug}</span>. Cada push inicia um build.
            </p>
          </div>
        )}
        <div className="mt-4 space-y-1">
          <div className="text-xs font-medium text-slate-600">Deploy por ZIP</div>
          <input type="file" accept=".zip" disabled={uploading} data-testid="zip-input" onChange={(e) => void runUpload(() => uploadZip(e.target.files?.[0]))} className="text-sm" />
          <p className="text-xs text-slate-500">Envie o código em um arquivo .zip de no máximo 64 MiB.</p>
        </div>
        {!isSourceApp(app) ? (
          <Button className="mt-4" variant="secondary" onAction={redeployImage}>
            Redeploy da imagem
          </Button>
        ) : null}
      </Card>

      <Card className="lg:col-span-2">
        <div className="mb-3 flex flex-wrap items-center justify-between gap-2">
          <h3 className="text-sm font-semibold">Recursos vinculados</h3>
          <div className="flex flex-wrap gap-2">
            <Button variant="ghost" size="sm" onClick={() => store.go("domains")}>
              Domínios
            </Button>
            <Button variant="ghost" size="sm" onClick={() => store.go("volumes")}>
              Volumes
            </Button>
            <Button variant="ghost" size="sm" onClick={() => store.go("deployments")}>
              Deployments
            </Button>
            <Button variant="secondary" size="sm" onClick={() => void loadLinked()} aria-label="Atualizar recursos">
              <RefreshCw size={14} />
            </Button>
          </div>
        </div>
        {domains.length === 0 && volumes.length === 0 ? <Empty>Nenhum domínio ou volume.</Empty> : null}
        {domains.map((d) => (
          <KV key={d.domain} k={d.domain}>
            <StatusBadge status={d.status} />
          </KV>
        ))}
        {volumes.map((v) => (
          <KV key={v.id} k={`volume ${v.id.slice(0, 8)}`}>
            <span className="inline-flex items-center gap-2">
              {formatMiB(v.size_mb)} <StatusBadge status={v.status} />
              {v.error ? <span className="text-xs text-red-600">{v.error}</span> : null}
            </span>
          </KV>
        ))}
      </Card>
    </div>
  );
}
