import type { App, Deployment } from "../../lib/types";

// What every tab of an application's detail is handed.
export type DetailProps = {
  app: App;
  deployments: Deployment[];
  refreshApp: () => Promise<void>;
  refreshDeployments: () => Promise<void>;
};
