// What the console already knows of a section, shown until that section's
// own screen takes its place in the navigation.
import { Card, Empty, StatusBadge } from "../components/ui";
import { useStore } from "../store";

type Kind = "databases" | "caches" | "buckets" | "domains" | "volumes" | "deployments" | "metrics";

export function LoadedList({ kind }: { kind: Kind }) {
  const store = useStore();
  const rows: { key: string; name: string; status?: string }[] =
    kind === "databases" || kind === "caches" || kind === "buckets"
      ? store[kind].map((x) => ({ key: x.id, name: String(x.slug ?? x.name ?? x.id), status: x.status }))
      : kind === "domains"
        ? store.domains.map((d) => ({ key: d.domain, name: d.domain, status: d.status }))
        : kind === "volumes"
          ? store.volumes.map((v) => ({ key: v.id, name: `${v.id.slice(0, 8)} · ${v.size_mb} MiB`, status: v.status }))
          : [];
  if (rows.length === 0) return <Empty>Nada por aqui ainda.</Empty>;
  return (
    <Card className="divide-y divide-slate-100 p-0">
      {rows.map((r) => (
        <div key={r.key} className="flex items-center justify-between px-4 py-3 text-sm">
          <span>{r.name}</span>
          {r.status ? <StatusBadge status={r.status} /> : null}
        </div>
      ))}
    </Card>
  );
}
