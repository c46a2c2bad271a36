import { ArrowLeft, ExternalLink } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { api, direct } from "../../lib/api";
import { appHost } from "../../lib/rules";
import type { App, Deployment } from "../../lib/types";
import { Button, Empty, StatusBadge } from "../../components/ui";
import { DetailTabs } from "../../components/tabs";
import { useStore } from "../../store";
import { DeploymentsTab } from "./DeploymentsTab";
import { ImagesTab } from "./ImagesTab";
import { LogsTab } from "./LogsTab";
import { MetricsTab } from "./MetricsTab";
import { OverviewTab } from "./OverviewTab";
import { SettingsTab } from "./SettingsTab";

export type DetailProps = {
  app: App;
  deployments: Deployment[];
  refreshApp: () => Promise<void>;
  refreshDeployments: () => Promise<void>;
};

const TABS = [
  { id: "overview", label: "Visão geral", Tab: OverviewTab },
  { id: "deployments", label: "Deployments", Tab: DeploymentsTab },
  { id: "images", label: "Imagens", Tab: ImagesTab },
  { id: "metrics", label: "Métricas", Tab: MetricsTab },
  { id: "logs", label: "Logs", Tab: LogsTab },
  { id: "settings", label: "Configurações", Tab: SettingsTab },
];

export function AppDetail({ id }: { id: string }) {
  const store = useStore();
  const [app, setApp] = useState<App | null>(null);
  const [deployments, setDeployments] = useState<Deployment[]>([]);
  const [tab, setTab] = useState("overview");

  const refreshApp = useCallback(async () => {
    try {
      setApp(await direct<App>("GET", `/v1/apps/${id}`));
    } catch (e) {
      store.fail(e);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);
  const refreshDeployments = useCallback(async () => {
    try {
      setDeployments((await api<Deployment[]>("GET", `/v1/apps/${id}/deployments`)) ?? []);
    } catch (e) {
      store.fail(e);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);

  useEffect(() => {
    void refreshApp();
    void refreshDeployments();
  }, [refreshApp, refreshDeployments]);

  const back = (
    <Button variant="ghost" size="sm" onClick={() => store.close()}>
      <ArrowLeft size={14} /> Voltar
    </Button>
  );
  if (!app) {
    return (
      <div className="space-y-4">
        {back}
        <Empty>Carregando…</Empty>
      </div>
    );
  }

  const newest = deployments[0];
  const host = appHost(app.slug, store.tenant?.slug);
  const live = newest?.status === "running";
  const props: DetailProps = { app, deployments, refreshApp, refreshDeployments };

  return (
    <div className="space-y-5">
      {back}
      <div className="flex flex-wrap items-center justify-between gap-3">
        <div>
          <h2 className="text-xl font-semibold" data-testid="app-name">
            {app.name}
          </h2>
          {live ? (
            <a className="text-sm text-indigo-700 hover:underline" href={`https://${host}`} target="_blank" rel="noreferrer">
              {host}
            </a>
          ) : (
            <span className="text-sm text-slate-500">{host}</span>
          )}
        </div>
        <div className="flex items-center gap-2">
          {newest ? <StatusBadge status={newest.status} /> : <StatusBadge status="" label="sem deploy" />}
          {live ? (
            <Button variant="secondary" size="sm" onClick={() => window.open(`https://${host}`, "_blank", "noopener")}>
              <ExternalLink size={14} /> Abrir
            </Button>
          ) : null}
        </div>
      </div>
      <DetailTabs tabs={TABS.map((t) => ({ id: t.id, label: t.label, render: () => <t.Tab {...props} /> }))} value={tab} onChange={setTab} />
    </div>
  );
}
