import { useCallback, useEffect, useState } from "react";
import { when } from "../../lib/format";
import { noc, type ClusterRecord, type EnrollmentToken, type GatewayCredential, type MintedSecret } from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { AskedList, useAsked } from "../../components/asked";
import { Button, TextField } from "../../components/controls";
import { Panel, Screen } from "../../components/layout";
import { ErrorLine, OkLine, useMessages } from "../../components/messages";
import { ClusterSelect } from "../../components/scope";

export function CredentialsScreen(_props: ScreenProps) {
  const [clusters, setClusters] = useState<ClusterRecord[]>([]);
  const [clusterId, setClusterId] = useState("");
  const tokens = useAsked<EnrollmentToken[]>();
  const credentials = useAsked<GatewayCredential[]>();
  const [name, setName] = useState("");
  const [secret, setSecret] = useState<string | null>(null);
  const list = useMessages();
  const action = useMessages();

  useEffect(() => {
    void list.run(async () => setClusters((await noc.clusters()) ?? []));
  }, [list.run]);

  // Keyed by the cluster: another cluster's tokens are never shown under
  // this one while its own are on their way.
  const load = useCallback(async () => {
    if (clusterId === "") return;
    await Promise.all([
      tokens.ask(async () => (await noc.enrollmentTokens(clusterId)) ?? [], clusterId),
      credentials.ask(async () => (await noc.gatewayCredentials(clusterId)) ?? [], clusterId),
    ]);
  }, [tokens.ask, credentials.ask, clusterId]);

  useEffect(() => {
    void load();
  }, [load]);

  const mint = async (request: () => Promise<MintedSecret>) => {
    const answer = await action.run(request);
    if (answer === undefined) return false;
    setSecret(answer.token);
    await load();
    return true;
  };

  const revoke = async (request: () => Promise<unknown>) => {
    await action.run(request, "revogado");
    await load();
  };

  const trimmedName = name.trim();

  return (
    <Screen title="Credenciais">
      <div className="flex flex-wrap items-center gap-2">
        <ClusterSelect none="cluster…" options={clusters} value={clusterId} onChange={setClusterId} />
        <Button disabled={clusterId === ""} onClick={() => mint(() => noc.mintEnrollmentToken(clusterId, { role: "worker", ttl_hours: 24 }))}>
          Novo enrollment (worker, 24h)
        </Button>
        <TextField label="nome da credencial" value={name} onChange={setName} />
        <Button
          tone="primary"
          disabled={clusterId === "" || trimmedName.length < 2}
          onClick={() =>
            mint(() => noc.mintGatewayCredential(clusterId, { name: trimmedName })).then((made) => {
              if (made) setName("");
            })
          }
        >
          Nova credencial
        </Button>
      </div>
      <ErrorLine text={list.error} />
      <ErrorLine text={action.error} />
      <OkLine text={action.ok} />
      {secret && (
        <div role="alert" data-testid="secret-box" className="rounded-lg border border-amber-600 bg-amber-950 p-3 text-sm">
          <p className="font-semibold text-amber-200">Guarde agora: este token é mostrado uma única vez.</p>
          <code className="mt-2 block break-all rounded bg-slate-950 p-2 font-mono text-xs text-slate-100">{secret}</code>
          <div className="mt-2">
            <Button onClick={() => setSecret(null)}>ok, guardei</Button>
          </div>
        </div>
      )}
      {clusterId !== "" && (
        <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
          <Panel title="Enrollment tokens">
            <AskedList asked={tokens.asked} empty="Nenhum token.">
              {(rows) => (
                <ul className="divide-y divide-slate-800 text-sm">
                  {rows.map((t) => (
                    <li key={t.id} data-testid="token-row" className="flex items-center gap-3 py-1">
                      <span>{t.role}</span>
                      <span className="flex-1 text-xs text-slate-400">expira {when(t.expires_at)}</span>
                      <span className="text-xs">{t.used_at ? "usado" : "não usado"}</span>
                      {!t.used_at && <Button onClick={() => revoke(() => noc.revokeEnrollmentToken(t.id))}>revogar</Button>}
                    </li>
                  ))}
                </ul>
              )}
            </AskedList>
          </Panel>
          <Panel title="Credenciais de gateway">
            <AskedList asked={credentials.asked} empty="Nenhuma credencial.">
              {(rows) => (
                <ul className="divide-y divide-slate-800 text-sm">
                  {rows.map((c) => (
                    <li key={c.id} data-testid="credential-row" className={`flex items-center gap-3 py-1 ${c.revoked_at ? "opacity-50" : ""}`}>
                      <span className="font-medium">{c.name}</span>
                      <span className="flex-1 text-xs text-slate-400">{when(c.created_at)}</span>
                      {c.revoked_at ? (
                        <span className="text-xs text-red-400">revogada</span>
                      ) : (
                        <Button onClick={() => revoke(() => noc.revokeGatewayCredential(c.id))}>revogar</Button>
                      )}
                    </li>
                  ))}
                </ul>
              )}
            </AskedList>
          </Panel>
        </div>
      )}
    </Screen>
  );
}
