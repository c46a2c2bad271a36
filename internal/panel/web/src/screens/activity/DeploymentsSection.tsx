// The deployment history of one application at a time (no polling: the
// list is asked when an application is chosen and after each action).
import { Rocket } from "lucide-react";
import { useEffect, useState } from "react";
import { api } from "../../lib/api";
import { isSourceApp } from "../../lib/rules";
import type { Deployment } from "../../lib/types";
import { useAction } from "../../actions";
import { AppSelect } from "../../components/app_select";
import { DeploymentRow } from "../../components/deployment_row";
import { Button, Card, Empty } from "../../components/ui";
import { useStore } from "../../store";

export const SOURCE_APP_NOTE = "Este app usa build por código: faça deploy por git push ou ZIP";

export function DeploymentsSection() {
  const store = useStore();
  const [appID, setAppID] = useState("");
  const [deployments, setDeployments] = useState<Deployment[]>([]);
  const app = store.apps.find((a) => a.id === appID);

  const list = async (id: string) => {
    if (!id) {
      setDeployments([]);
      return;
    }
    try {
      setDeployments((await api<Deployment[]>("GET", `/v1/apps/${id}/deployments`)) ?? []);
    } catch (e) {
      store.fail(e);
    }
  };

  const choose = (id: string) => {
    setAppID(id);
    setDeployments([]);
    void list(id);
    const chosen = store.apps.find((a) => a.id === id);
    if (chosen && isSourceApp(chosen)) store.say(SOURCE_APP_NOTE);
  };

  // The first application is chosen once the list has loaded (or at once
  // when it already has).
  const loaded = store.apps.length > 0;
  useEffect(() => {
    if (!appID && loaded) choose(store.apps[0].id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [loaded]);

  const act = useAction(() => list(appID));
  const deployNow = () => act(() => api("POST", `/v1/apps/${appID}/deployments`));
  const stop = (d: Deployment) => act(() => api("DELETE", `/v1/deployments/${d.id}`));

  return (
    <div className="space-y-4">
      <Card>
        <div className="flex flex-wrap items-end gap-2">
          <AppSelect value={appID} onChange={choose} />
          {app && !isSourceApp(app) ? (
            <Button onAction={deployNow}>
              <Rocket size={16} /> Deploy agora
            </Button>
          ) : null}
          {app && isSourceApp(app) ? <p className="text-sm text-slate-600">{SOURCE_APP_NOTE}</p> : null}
        </div>
      </Card>
      {!app ? (
        <Empty>Escolha um app para ver seus deployments.</Empty>
      ) : deployments.length === 0 ? (
        <Empty>Nenhum deployment deste app ainda.</Empty>
      ) : (
        <Card className="divide-y divide-slate-100 p-0">
          {deployments.map((d) => (
            <DeploymentRow key={d.id} d={d} onStop={stop} />
          ))}
        </Card>
      )}
    </div>
  );
}
