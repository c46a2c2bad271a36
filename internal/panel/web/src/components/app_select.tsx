import { Select } from "./ui";
import { useStore } from "../store";

// The loaded applications as a select; "" until one is chosen.
export function AppSelect({ value, onChange, placeholder = "Escolha um app" }: { value: string; onChange: (appID: string) => void; placeholder?: string }) {
  const store = useStore();
  return (
    <label className="min-w-48 space-y-1">
      <span className="text-xs font-medium text-slate-600">App</span>
      <Select value={value} onChange={(e) => onChange(e.target.value)}>
        <option value="">{placeholder}</option>
        {store.apps.map((a) => (
          <option key={a.id} value={a.id}>
            {a.name}
          </option>
        ))}
      </Select>
    </label>
  );
}
