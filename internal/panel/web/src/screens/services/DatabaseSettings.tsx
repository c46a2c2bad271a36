// The database's "Configurações": every change with its guard, its
// confirmation where losing work is possible, and its message.
import { useEffect, useRef, useState } from "react";
import { api, direct } from "../../lib/api";
import { useLater } from "../../lib/poll";
import { autoscaleBody, COMPUTE_PRESETS, formatMiB, formatTime, isReplicaSlug, MIN_VOLUME_MIB, suggestedCeiling } from "../../lib/rules";
import { PresetPicker } from "../../components/app_fields";
import { VolumePresetPicker } from "../../components/service_fields";
import { Button, Card, CardTitle, Field, Input, Select } from "../../components/ui";
import { useStore } from "../../store";
import type { DatabaseState } from "./types";
import { BackupCard, EXTRA_REFRESH_MS, slugOf, TypedConfirm } from "./service_parts";
import { useAction, useRemove } from "../../actions";

export function DatabaseSettings({ db, volume, events, refresh }: DatabaseState) {
  const store = useStore();
  const later = useLater();
  const running = db.status === "running";
  const base = `/v1/databases/${db.id}`;

  const act = useAction(refresh);

  const versions = Array.from(new Set([db.version, ...store.dbVersions]));
  const [version, setVersion] = useState(db.version);

  const currentCompute = COMPUTE_PRESETS.findIndex((p) => p.vcpus === db.vcpus && p.memory_mib === db.memory_mib);
  const [compute, setCompute] = useState(currentCompute);

  const [size, setSize] = useState("");

  const [autoOn, setAutoOn] = useState(false);
  const [ceiling, setCeiling] = useState("");
  const [threshold, setThreshold] = useState("80");
  const initialisedFor = useRef<string | null>(null);
  useEffect(() => {
    if (!volume || initialisedFor.current === volume.id) return;
    initialisedFor.current = volume.id;
    const auto = volume.autoscale ?? {};
    setAutoOn(Boolean(auto.enabled));
    setCeiling(String(auto.max_size_mb ?? suggestedCeiling(volume.size_mb)));
    setThreshold(String(auto.threshold_pct ?? 80));
  }, [volume]);

  const backup = async () => {
    if (await act(() => direct("POST", `${base}/backup`), () => "Backup manual iniciado — Último backup será atualizado ao concluir")) later(refresh, EXTRA_REFRESH_MS);
  };

  const saveAutoscale = async () => {
    if (!volume) {
      store.fail("Volume ainda não disponível");
      return;
    }
    const checked = autoscaleBody(autoOn, ceiling, threshold, volume.size_mb);
    if ("error" in checked) {
      store.fail(checked.error);
      return;
    }
    await act(
      () => direct("PATCH", `/v1/apps/${db.app_id}/volumes/${volume.id}/autoscale`, checked.body),
      () => (autoOn ? "Crescimento automático ativado" : "Crescimento automático desativado"),
    );
  };

  const resize = async () => {
    const n = parseInt(size, 10);
    if (Number.isNaN(n) || n < MIN_VOLUME_MIB) {
      store.fail("Informe um tamanho válido (mínimo 256 MiB)");
      return;
    }
    await act(
      () => direct("PATCH", base, { size_mb: n }),
      () => "Volume redimensionado — o crescimento é aplicado com um redeploy zero-downtime",
    );
  };

  const promote = async () => {
    if (!window.confirm("Promover esta réplica a primário? Ela deixa de seguir o banco de origem.")) return;
    await act(
      () => api("POST", `${base}/promote`),
      () => "Promoção iniciada — o banco será redeployado como primário",
    );
  };

  const remove = useRemove(async () => {
    store.close();
    await store.reload();
  });

  const onlyRunning = running ? undefined : "disponível apenas com o banco em execução";

  return (
    <div className="grid grid-cols-1 gap-4 lg:grid-cols-2">
      <BackupCard lastBackupAt={db.last_backup_at} running={running} onBackup={backup} />

      <Card>
        <CardTitle>Versão</CardTitle>
        <div className="flex gap-2">
          <Select aria-label="Versão" value={version} onChange={(e) => setVersion(e.target.value)}>
            {versions.map((v) => (
              <option key={v} value={v}>
                Postgres {v}
              </option>
            ))}
          </Select>
          <Button
            variant="secondary"
            disabled={version === db.version}
            onAction={() => act(() => direct("PATCH", base, { version }), () => `Atualização para Postgres ${version} iniciada sem downtime`)}
          >
            Aplicar versão
          </Button>
        </div>
      </Card>

      <Card>
        <CardTitle>Réplicas de leitura</CardTitle>
        {isReplicaSlug(db.slug) ? (
          <Button variant="secondary" disabled={!running} title={onlyRunning} onAction={promote}>
            Promover a primário
          </Button>
        ) : (
          <Button
            variant="secondary"
            disabled={!running}
            title={onlyRunning}
            onAction={() => act(() => api("POST", `${base}/replicas`), (a) => `Réplica ${slugOf(a)} criada e em provisionamento`)}
          >
            Criar réplica
          </Button>
        )}
      </Card>

      <Card>
        <CardTitle>Computação</CardTitle>
        <PresetPicker presets={COMPUTE_PRESETS} chosen={compute} current={currentCompute} onChoose={setCompute} currentMark=" (atual)" />
        <Button
          className="mt-3"
          variant="secondary"
          disabled={compute < 0 || compute === currentCompute}
          onAction={() =>
            act(
              () => direct("POST", `${base}/resize`, { vcpus: COMPUTE_PRESETS[compute].vcpus, memory_mib: COMPUTE_PRESETS[compute].memory_mib }),
              () => "Computação redimensionada sem downtime — a nova VM assume quando estiver pronta",
            )
          }
        >
          Aplicar computação
        </Button>
      </Card>

      <Card>
        <CardTitle>Tamanho do volume</CardTitle>
        <p className="mb-2 text-xs text-slate-600">Atual: {formatMiB(db.size_mb)}. O volume só cresce.</p>
        <VolumePresetPicker chosen={Number(size)} above={db.size_mb} onChoose={(mb) => setSize(String(mb))} />
        <div className="mt-3 flex gap-2">
          <Input aria-label="Novo tamanho (MiB)" value={size} onChange={(e) => setSize(e.target.value)} placeholder="MiB" inputMode="numeric" />
          <Button variant="secondary" onAction={resize}>
            Redimensionar
          </Button>
        </div>
      </Card>

      <Card>
        <CardTitle>Crescimento automático</CardTitle>
        <label className="mb-3 flex items-center gap-2 text-sm">
          <input type="checkbox" role="switch" checked={autoOn} onChange={(e) => setAutoOn(e.target.checked)} /> Ativado
        </label>
        <div className="grid grid-cols-2 gap-3">
          <Field label="Teto máximo (MiB)">
            <Input value={ceiling} onChange={(e) => setCeiling(e.target.value)} inputMode="numeric" />
          </Field>
          <Field label="Limite de uso (%)">
            <Input type="number" min={50} max={95} value={threshold} onChange={(e) => setThreshold(e.target.value)} />
          </Field>
        </div>
        <Button className="mt-3" variant="secondary" onAction={saveAutoscale}>
          Salvar crescimento automático
        </Button>
      </Card>

      <Card>
        <CardTitle>Atividade recente</CardTitle>
        {events.length === 0 ? (
          <p className="text-sm text-slate-500">Nenhum evento ainda.</p>
        ) : (
          <ul className="space-y-1 text-sm" data-testid="database-activity">
            {events.slice(0, 8).map((e, i) => (
              <li key={e.id ?? i} className="flex justify-between gap-3">
                <span className="font-mono text-xs">{e.type}</span>
                <span className="text-xs text-slate-500">{formatTime(e.created_at)}</span>
              </li>
            ))}
          </ul>
        )}
      </Card>

      <Card>
        <CardTitle>Restaurar</CardTitle>
        <p className="mb-2 text-xs text-slate-600">Cria um banco novo a partir do backup mais recente; este banco não muda.</p>
        <TypedConfirm
          word="restaurar"
          label="Digite restaurar para confirmar"
          action="Restaurar backup"
          enabled={running}
          onConfirm={() => act(() => api("POST", `${base}/restore`), (a) => `Restauração iniciada: novo banco ${slugOf(a)} criado a partir do backup mais recente`)}
        />
      </Card>

      <Card className="border-red-200">
        <CardTitle>Excluir</CardTitle>
        <TypedConfirm word={db.slug} label="Slug do banco" action="Excluir banco" danger hint="Digite o slug do banco para confirmar a exclusão" onConfirm={() => remove(base)} />
      </Card>
    </div>
  );
}
