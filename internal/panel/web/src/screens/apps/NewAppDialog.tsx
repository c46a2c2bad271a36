import { useState } from "react";
import { useCreate } from "../../actions";
import { api } from "../../lib/api";
import { APP_PRESETS, appHost, parseEnvText, slugify } from "../../lib/rules";
import { PresetPicker, RestartPolicyField } from "../../components/app_fields";
import { Dialog, DialogActions, Field, Input, Textarea } from "../../components/ui";
import { useStore } from "../../store";

const DEFAULT_PRESET = APP_PRESETS.findIndex((p) => p.name === "M");

export function NewAppDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const store = useStore();
  const [name, setName] = useState("");
  const [kind, setKind] = useState<"image" | "source">("image");
  const [image, setImage] = useState("");
  const [port, setPort] = useState("8080");
  const [policy, setPolicy] = useState("always");
  const [preset, setPreset] = useState(DEFAULT_PRESET);
  const [env, setEnv] = useState("");
  const [sending, submit] = useCreate();

  const slug = slugify(name);
  const blocked = sending || !name.trim() || !slug || (kind === "image" && !image.trim());

  const reset = () => {
    setName("");
    setKind("image");
    setImage("");
    setPort("8080");
    setPolicy("always");
    setPreset(DEFAULT_PRESET);
    setEnv("");
  };

  const create = () =>
    submit(async () => {
      const parsedPort = parseInt(port, 10);
      const size = APP_PRESETS[preset];
      await api("POST", "/v1/apps", {
        name: name.trim(),
        slug,
        image: kind === "source" ? "railpack" : image.trim(),
        port: Number.isNaN(parsedPort) ? 8080 : parsedPort,
        memory_mib: size.memory_mib,
        vcpus: size.vcpus,
        restart_policy: policy,
        env: parseEnvText(env),
      });
      reset();
      onOpenChange(false);
    });

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Novo app">
      <div className="space-y-4">
        <Field label="Nome" hint={<span data-testid="host-preview">{appHost(slug, store.tenant?.slug)}</span>}>
          <Input value={name} onChange={(e) => setName(e.target.value)} placeholder="Meu app" autoFocus />
        </Field>
        <fieldset className="space-y-1">
          <legend className="text-xs font-medium text-slate-600">Tipo de deploy</legend>
          <div className="flex gap-4 text-sm">
            <label className="flex items-center gap-1.5">
              <input type="radio" name="kind" checked={kind === "image"} onChange={() => setKind("image")} /> Imagem OCI
            </label>
            <label className="flex items-center gap-1.5">
              <input type="radio" name="kind" checked={kind === "source"} onChange={() => setKind("source")} /> Código-fonte
            </label>
          </div>
        </fieldset>
        {kind === "image" ? (
          <Field label="Imagem">
            <Input value={image} onChange={(e) => setImage(e.target.value)} placeholder="nginx:1.27" />
          </Field>
        ) : (
          <p className="rounded-md bg-slate-50 px-3 py-2 text-xs text-slate-600">O build é feito a partir do código enviado por git push ou ZIP.</p>
        )}
        <div className="grid grid-cols-2 gap-3">
          <Field label="Porta">
            <Input value={port} onChange={(e) => setPort(e.target.value)} inputMode="numeric" />
          </Field>
          <RestartPolicyField value={policy} onChange={setPolicy} />
        </div>
        <fieldset className="space-y-1">
          <legend className="text-xs font-medium text-slate-600">Tamanho da VM</legend>
          <PresetPicker presets={APP_PRESETS} chosen={preset} onChoose={setPreset} />
        </fieldset>
        <Field label="Variáveis de ambiente (KEY=VALUE por linha)">
          <Textarea rows={3} value={env} onChange={(e) => setEnv(e.target.value)} />
        </Field>
        <DialogActions onCancel={() => onOpenChange(false)} onConfirm={create} disabled={blocked} />
      </div>
    </Dialog>
  );
}
