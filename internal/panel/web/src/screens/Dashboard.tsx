import { AppWindow, Archive, Database, Globe, HardDrive, Plus, Zap } from "lucide-react";
import { useEffect, useState } from "react";
import { api } from "../lib/api";
import { appHost, formatTime } from "../lib/rules";
import type { Deployment } from "../lib/types";
import { Button, Card, Empty, StatusBadge } from "../components/ui";
import { useStore } from "../store";

export function Dashboard() {
  const store = useStore();
  const [deployments, setDeployments] = useState<Deployment[]>([]);

  useEffect(() => {
    let live = true;
    (async () => {
      // One application after another: the API has no tenant-wide list.
      const all: Deployment[] = [];
      for (const app of store.apps) {
        try {
          all.push(...((await api<Deployment[]>("GET", `/v1/apps/${app.id}/deployments`)) ?? []));
        } catch {
          // an application whose deployments cannot be read adds none
        }
      }
      if (live) setDeployments(all);
    })();
    return () => {
      live = false;
    };
  }, [store.apps]);

  const count = (xs: { status?: string }[], status: string) => xs.filter((x) => x.status === status).length;
  const counters = [
    { section: "apps", label: "Apps", icon: AppWindow, total: store.apps.length, note: `${count(deployments, "running")} deployments running` },
    { section: "databases", label: "Bancos de dados", icon: Database, total: store.databases.length, note: `${count(store.databases, "running")} running` },
    { section: "caches", label: "Caches", icon: Zap, total: store.caches.length, note: `${count(store.caches, "running")} running` },
    { section: "buckets", label: "Buckets", icon: Archive, total: store.buckets.length, note: `${count(store.buckets, "ready")} ready` },
    { section: "domains", label: "Domínios", icon: Globe, total: store.domains.length, note: `${count(store.domains, "issued")} com TLS` },
    { section: "volumes", label: "Volumes", icon: HardDrive, total: store.volumes.length, note: `${count(store.volumes, "ready")} ready` },
  ];
  const recent = [...deployments].sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : 0)).slice(0, 6);
  const appsById = new Map(store.apps.map((a) => [a.id, a]));

  return (
    <div className="space-y-6">
      <div className="flex flex-wrap items-center justify-between gap-3">
        <p className="text-sm text-slate-600">Visão geral dos seus recursos na Quorvel Cloud.</p>
        <div className="flex gap-2">
          <Button variant="secondary" onClick={() => store.go("databases")}>
            <Plus size={16} /> Novo banco de dados
          </Button>
          <Button onClick={() => store.go("apps")}>
            <Plus size={16} /> Novo app
          </Button>
        </div>
      </div>
      <div className="grid grid-cols-2 gap-4 lg:grid-cols-3" data-testid="counters">
        {counters.map((c) => {
          const Icon = c.icon;
          return (
            <Card key={c.section} className="cursor-pointer hover:border-indigo-300" onClick={() => store.go(c.section)} data-counter={c.section}>
              <div className="flex items-center gap-2 text-sm text-slate-600">
                <Icon size={16} /> {c.label}
              </div>
              <div className="mt-2 text-2xl font-semibold">{c.total}</div>
              <div className="text-xs text-slate-500">{c.note}</div>
            </Card>
          );
        })}
      </div>
      <Card>
        <h3 className="mb-3 text-sm font-semibold">Deployments recentes</h3>
        {recent.length === 0 ? (
          <Empty>Nenhum deployment ainda.</Empty>
        ) : (
          // A phone is narrower than the table: it scrolls in its card.
          <div className="overflow-x-auto">
            <table className="w-full text-sm" data-testid="recent-deployments">
              <thead className="text-left text-xs text-slate-500">
                <tr>
                  <th className="py-1">App</th>
                  <th>Host</th>
                  <th>Status</th>
                  <th>VM</th>
                  <th>Criado</th>
                </tr>
              </thead>
              <tbody>
                {recent.map((d) => {
                  const app = appsById.get(d.app_id);
                  return (
                    <tr key={d.id} className="border-t border-slate-100">
                      <td className="py-2">{app?.name ?? d.app_id.slice(0, 8)}</td>
                      <td className="text-slate-600">{app ? appHost(app.slug, store.tenant?.slug) : "—"}</td>
                      <td>
                        <StatusBadge status={d.status} />
                      </td>
                      <td className="font-mono text-xs">{d.vm_id || "—"}</td>
                      <td className="text-slate-600">{formatTime(d.created_at)}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </Card>
    </div>
  );
}
