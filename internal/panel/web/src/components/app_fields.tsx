import type { Preset } from "../lib/rules";
import { cn, Field, Select } from "./ui";

// A grid of sizes to pick one from; currentMark goes on the one in force
// (`current`, else the chosen one). disabled holds every size while a
// choice that is sent at once is in flight.
export function PresetPicker({
  presets,
  chosen,
  onChoose,
  currentMark = "",
  current,
  disabled = false,
}: {
  presets: Preset[];
  chosen: number;
  onChoose: (i: number) => void;
  currentMark?: string;
  current?: number;
  disabled?: boolean;
}) {
  const marked = current ?? chosen;
  return (
    <div className="grid grid-cols-3 gap-2">
      {presets.map((p, i) => (
        <button
          key={p.name}
          type="button"
          aria-pressed={i === chosen}
          disabled={disabled}
          onClick={() => onChoose(i)}
          className={cn("rounded-md border px-2 py-1.5 text-left text-xs disabled:opacity-50", i === chosen ? "border-indigo-500 bg-indigo-50" : "border-slate-200 hover:bg-slate-50")}
        >
          <div className="font-medium">
            {p.name}
            {i === marked ? currentMark : ""}
          </div>
          <div className="text-slate-500">
            {p.memory_mib} MiB · {p.vcpus} vCPU
          </div>
        </button>
      ))}
    </div>
  );
}

export const RESTART_POLICIES = ["always", "never"];

// The restart policy of an application, as a labelled select.
export function RestartPolicyField({ value, onChange }: { value: string; onChange: (policy: string) => void }) {
  return (
    <Field label="Política de restart">
      <Select value={value} onChange={(e) => onChange(e.target.value)}>
        {RESTART_POLICIES.map((p) => (
          <option key={p} value={p}>
            {p}
          </option>
        ))}
      </Select>
    </Field>
  );
}
