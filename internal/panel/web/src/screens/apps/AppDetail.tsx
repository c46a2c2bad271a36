import { ExternalLink } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { api, direct } from "../../lib/api";
import { appHost } from "../../lib/rules";
import type { App, Deployment } from "../../lib/types";
import { Button, StatusBadge } from "../../components/ui";
import { DetailHeader, DetailPage } from "../../components/detail";
import { DetailTabs } from "../../components/tabs";
import { useStore } from "../../store";
import { DeploymentsTab } from "./DeploymentsTab";
import { ImagesTab } from "./ImagesTab";
import { LogsTab } from "./LogsTab";
import { MetricsTab } from "./MetricsTab";
import { OverviewTab } from "./OverviewTab";
import { SettingsTab } from "./SettingsTab";
import type { DetailProps } from "./types";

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

  if (!app) return <DetailPage ready={false}>{null}</DetailPage>;

  const newest = deployments[0];
  const host = appHost(app.slug, store.tenant?.slug);
  const live = newest?.status === "running";
  const props: DetailProps = { app, deployments, refreshApp, refreshDeployments };

  return (
    <DetailPage ready>
      <DetailHeader
        title={app.name}
        testId="app-name"
        subtitle={
          live ? (
            <a className="text-sm text-indigo-700 hover:underline" href={`https://${host}`} target="_blank" rel="noreferrer">
              {host}
            </a>
          ) : (
            <span className="text-sm text-slate-500">{host}</span>
          )
        }
        aside={
          <>
            {newest ? <StatusBadge status={newest.status} /> : <StatusBadge status="" label="sem deploy" />}
            {live ? (
              <Button variant="secondary" size="sm" onClick={() => window.open(`https://${host}`, "_blank", "noopener")}>
                <ExternalLink size={14} /> Abrir
              </Button>
            ) : null}
          </>
        }
      />
      <DetailTabs tabs={TABS.map((t) => ({ id: t.id, label: t.label, render: () => <t.Tab {...props} /> }))} value={tab} onChange={setTab} />
    </DetailPage>
  );
}
