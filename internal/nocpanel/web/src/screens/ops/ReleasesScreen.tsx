import { useCallback, useEffect, useState } from "react";
import {
  noc,
  type NewPlatformRelease,
  type NewRelease,
  type NewRollout,
  type PlatformRelease,
  type Release,
  type ReleasePolicy,
  type ReleasePolicyChange,
  type Rollout,
  type RolloutAction,
} from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { AskedList, mapAsked, useAsked } from "../../components/asked";
import { Button, CheckField, Choice, Form, TextField } from "../../components/controls";
import { Panel, Screen, Table } from "../../components/layout";
import { useMessages } from "../../components/messages";
import { isObject, numberOr, splitIds } from "./rules";

export const releaseComponents = ["node-agent", "gateway", "vm-supervisor", "control-plane-api", "control-plane-worker", "panel", "noc"];
export const releaseChannels = ["candidate", "beta", "stable", "hotfix"];

function listOf(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}


const blankRelease = { version: "", component: "node-agent", sha256: "", bytes: "", artifact_uri: "", signing_key_id: "", signing_public_key: "", signature: "" };
const blankBundle = { platform_version: "", channel: "candidate", release_ids: "", signing_key_id: "", signature: "" };
const blankRollout = { release_id: "", datacenter_id: "", host_ids: "", batch_size: "1", canary_count: "1" };

export function ReleasesScreen(_props: ScreenProps) {
  const releases = useAsked<Release[]>();
  const rollouts = useAsked<Rollout[]>();
  const bundles = useAsked<PlatformRelease[]>();
  const [release, setRelease] = useState(blankRelease);
  const [bundle, setBundle] = useState(blankBundle);
  const [policyForm, setPolicyForm] = useState({ datacenter_id: "", channel: "stable", desired: "", pinned: false });
  const [policy, setPolicy] = useState<ReleasePolicy | null>(null);
  const [rollout, setRollout] = useState(blankRollout);
  const [dcFilter, setDcFilter] = useState("");
  const releaseMsg = useMessages();
  const bundleMsg = useMessages();
  const policyMsg = useMessages();
  const rolloutMsg = useMessages();

  const load = useCallback(async () => {
    await Promise.all([
      releases.ask(async () => (await noc.releases()) ?? []),
      rollouts.ask(async () => (await noc.rollouts()) ?? []),
      bundles.ask(async () => (await noc.platformReleases()) ?? []),
    ]);
  }, [releases.ask, rollouts.ask, bundles.ask]);

  useEffect(() => {
    void load();
  }, [load]);

  const publish = async () => {
    const body: NewRelease = { ...release, bytes: numberOr(release.bytes, 0), protocol_min: 1, protocol_max: 1 };
    const answer = await releaseMsg.run(() => noc.publishRelease(body), (a) => `publicado: ${a.id}`);
    if (answer !== undefined) await load();
  };

  const publishBundle = async () => {
    const body: NewPlatformRelease = {
      platform_version: bundle.platform_version,
      channel: bundle.channel,
      release_ids: splitIds(bundle.release_ids),
      allow_unsigned: bundle.signature === "",
    };
    if (bundle.signing_key_id !== "") body.signing_key_id = bundle.signing_key_id;
    if (bundle.signature !== "") body.signature = bundle.signature;
    const answer = await bundleMsg.run(
      () => noc.publishPlatformRelease(body),
      (a) => `bundle ${a.id}: ${a.components} componentes`,
    );
    if (answer !== undefined) await load();
  };

  const savePolicy = async () => {
    const datacenterID = policyForm.datacenter_id.trim();
    const body: ReleasePolicyChange = { channel: policyForm.channel, pinned: policyForm.pinned };
    if (policyForm.desired !== "") body.desired_platform_version = policyForm.desired;
    const saved = await policyMsg.run(() => noc.saveReleasePolicy(datacenterID, body), "política salva");
    if (saved === undefined) return;
    await policyMsg.run(async () => setPolicy(await noc.releasePolicy(datacenterID)), "política salva");
  };

  const startRollout = async () => {
    const body: NewRollout = {
      release_id: rollout.release_id.trim(),
      datacenter_id: rollout.datacenter_id.trim(),
      host_ids: splitIds(rollout.host_ids),
      batch_size: numberOr(rollout.batch_size, 1),
      canary_count: numberOr(rollout.canary_count, 1),
    };
    const answer = await rolloutMsg.run(
      () => noc.startRollout(body),
      (a) => `rollout ${a.id}: ${a.targets} alvos`,
    );
    if (answer !== undefined) await load();
  };

  const rolloutAction = async (r: Rollout, name: RolloutAction) => {
    if (name === "rollback" && !window.confirm(`Rollback de ${r.component} ${r.version}?`)) return;
    const body = name === "pause" ? { reason: "pausa manual" } : undefined;
    await rolloutMsg.run(() => noc.rolloutAction(r.id, name, body), `${name}: ok`);
    await load();
  };

  const shown = mapAsked(rollouts.asked, (all) => all.filter((r) => dcFilter.trim() === "" || r.datacenter_id === dcFilter.trim()));

  return (
    <Screen title="Releases">
      <div className="grid grid-cols-1 gap-4 xl:grid-cols-2">
        <Panel title="Publicar release">
          <Form label="release" onSubmit={publish} submit="publicar" messages={releaseMsg}>
            <TextField label="version" value={release.version} onChange={(v) => setRelease({ ...release, version: v })} />
            <Choice label="component" value={release.component} options={releaseComponents} onChange={(v) => setRelease({ ...release, component: v })} />
            <TextField label="sha256" width="wide" value={release.sha256} onChange={(v) => setRelease({ ...release, sha256: v })} />
            <TextField label="bytes" value={release.bytes} onChange={(v) => setRelease({ ...release, bytes: v })} />
            <TextField label="artifact_uri" width="wide" value={release.artifact_uri} onChange={(v) => setRelease({ ...release, artifact_uri: v })} />
            <TextField label="signing_key_id" value={release.signing_key_id} onChange={(v) => setRelease({ ...release, signing_key_id: v })} />
            <TextField label="signing_public_key" width="wide" value={release.signing_public_key} onChange={(v) => setRelease({ ...release, signing_public_key: v })} />
            <TextField label="signature" width="wide" value={release.signature} onChange={(v) => setRelease({ ...release, signature: v })} />
          </Form>
        </Panel>

        <Panel title="Catálogo">
          <AskedList asked={releases.asked} empty="Nenhuma release.">
            {(rows) => (
              <Table
                rows={rows.map((r) => ({
                  key: r.id,
                  testId: "release-row",
                  cells: [
                    r.component,
                    <span className="font-medium">{r.version}</span>,
                    r.channel,
                    <span className="text-xs text-slate-400">{r.bytes}</span>,
                    <div className="flex justify-end">
                      <Button onClick={() => setRollout({ ...rollout, release_id: r.id })}>planejar rollout</Button>
                    </div>,
                  ],
                }))}
              />
            )}
          </AskedList>
        </Panel>

        <Panel title="Bundle de plataforma">
          <Form label="bundle" onSubmit={publishBundle} submit="publicar bundle" messages={bundleMsg}>
            <TextField label="platform_version" value={bundle.platform_version} onChange={(v) => setBundle({ ...bundle, platform_version: v })} />
            <Choice label="channel" value={bundle.channel} options={releaseChannels} onChange={(v) => setBundle({ ...bundle, channel: v })} />
            <TextField label="release ids" width="wide" value={bundle.release_ids} onChange={(v) => setBundle({ ...bundle, release_ids: v })} />
            <TextField label="signing_key_id" value={bundle.signing_key_id} onChange={(v) => setBundle({ ...bundle, signing_key_id: v })} />
            <TextField label="signature" width="wide" value={bundle.signature} onChange={(v) => setBundle({ ...bundle, signature: v })} />
          </Form>
          <div className="mt-3">
            <AskedList asked={bundles.asked} empty="Nenhum bundle.">
              {(rows) => (
                <Table
                  rows={rows.map((b) => ({
                    key: b.id,
                    testId: "bundle-row",
                    cells: [
                      <span className="font-medium">{b.platform_version}</span>,
                      b.channel,
                      <span className="text-xs">{b.components} componentes</span>,
                      <span className="text-xs">{b.signed ? b.signing_key_id : <span className="text-amber-400">não assinado</span>}</span>,
                    ],
                  }))}
                />
              )}
            </AskedList>
          </div>
        </Panel>

        <Panel title="Política de release">
          <Form label="política" onSubmit={savePolicy} submit="salvar" messages={policyMsg}>
            <TextField label="datacenter id" width="wide" value={policyForm.datacenter_id} onChange={(v) => setPolicyForm({ ...policyForm, datacenter_id: v })} />
            <Choice label="canal" value={policyForm.channel} options={releaseChannels} onChange={(v) => setPolicyForm({ ...policyForm, channel: v })} />
            <TextField label="desired_platform_version" value={policyForm.desired} onChange={(v) => setPolicyForm({ ...policyForm, desired: v })} />
            <CheckField label="pinned" checked={policyForm.pinned} onChange={(v) => setPolicyForm({ ...policyForm, pinned: v })} />
          </Form>
          {policy && (
            <p className="mt-2 text-sm text-slate-300" data-testid="policy">
              canal {policy.channel} · desejada {policy.desired_platform_version ?? "—"} · efetiva {policy.effective_platform_version ?? "—"}
            </p>
          )}
        </Panel>
      </div>

      <Panel title="Rollouts">
        <Form label="rollout" onSubmit={startRollout} submit="iniciar rollout" messages={rolloutMsg}>
          <TextField label="release_id" width="wide" value={rollout.release_id} onChange={(v) => setRollout({ ...rollout, release_id: v })} />
          <TextField label="datacenter_id" width="wide" value={rollout.datacenter_id} onChange={(v) => setRollout({ ...rollout, datacenter_id: v })} />
          <TextField label="host ids" width="wide" value={rollout.host_ids} onChange={(v) => setRollout({ ...rollout, host_ids: v })} />
          <TextField label="batch_size" value={rollout.batch_size} onChange={(v) => setRollout({ ...rollout, batch_size: v })} />
          <TextField label="canary_count" value={rollout.canary_count} onChange={(v) => setRollout({ ...rollout, canary_count: v })} />
        </Form>
        <div className="mt-3">
          <TextField label="filtrar por datacenter id" width="wide" value={dcFilter} onChange={setDcFilter} />
        </div>
        <div className="mt-2">
          <AskedList asked={shown} empty="Nenhum rollout.">
            {(rows) => (
              <Table
                rows={rows.map((r) => {
                  if (!isObject(r.progress) || !isObject(r.observed)) {
                    return { key: r.id, line: <span className="text-red-400">rollout {r.id}: progresso ilegível</span> };
                  }
                  const progress = r.progress;
                  return {
                    key: r.id,
                    testId: "rollout-row",
                    cells: [
                      r.component,
                      <span className="font-medium">{r.version}</span>,
                      r.state,
                      <div className="text-xs text-slate-400">
                        pendentes {listOf(progress.pending).length} · falhas {listOf(progress.failed).length} · lotes {String(progress.batches ?? 0)}
                        {r.pause_reason && <div className="text-amber-400">{r.pause_reason}</div>}
                      </div>,
                      <div className="font-mono text-xs">
                        {Object.entries(r.observed).map(([host, version]) => (
                          <div key={host}>
                            {host.slice(0, 8)} {String(version)}
                          </div>
                        ))}
                      </div>,
                      <div className="flex justify-end gap-1 whitespace-nowrap">
                        <Button onClick={() => rolloutAction(r, "advance")}>avançar</Button>
                        <Button onClick={() => rolloutAction(r, "pause")}>pausar</Button>
                        <Button onClick={() => rolloutAction(r, "cancel")}>cancelar</Button>
                        <Button tone="danger" onClick={() => rolloutAction(r, "rollback")}>
                          rollback
                        </Button>
                      </div>,
                    ],
                  };
                })}
              />
            )}
          </AskedList>
        </div>
      </Panel>
    </Screen>
  );
}
