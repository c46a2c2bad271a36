import { formatMiB, VOLUME_PRESETS } from "../lib/rules";
import { cn } from "./ui";

// The volume sizes of databases and caches; sizes at or below `above`
// cannot be chosen (a volume only grows).
export function VolumePresetPicker({ chosen, onChoose, above = 0 }: { chosen: number; onChoose: (sizeMB: number) => void; above?: number }) {
  return (
    <div className="grid grid-cols-3 gap-2" data-testid="volume-presets">
      {VOLUME_PRESETS.map((p) => (
        <button
          key={p.name}
          type="button"
          aria-pressed={p.size_mb === chosen}
          disabled={p.size_mb <= above}
          onClick={() => onChoose(p.size_mb)}
          className={cn(
            "rounded-md border px-2 py-1.5 text-left text-xs disabled:cursor-not-allowed disabled:opacity-40",
            p.size_mb === chosen ? "border-indigo-500 bg-indigo-50" : "border-slate-200 hover:bg-slate-50",
          )}
        >
          <span className="font-medium">{p.name}</span> <span className="text-slate-500">{formatMiB(p.size_mb)}</span>
        </button>
      ))}
    </div>
  );
}
