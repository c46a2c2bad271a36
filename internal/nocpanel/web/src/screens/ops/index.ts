import type { ComponentType } from "react";
import type { ScreenProps, SectionId } from "../../lib/session";
import { AlertsScreen } from "./AlertsScreen";
import { AuditScreen } from "./AuditScreen";
import { BackupsScreen } from "./BackupsScreen";
import { ClustersScreen } from "./ClustersScreen";
import { CredentialsScreen } from "./CredentialsScreen";
import { IncidentsScreen } from "./IncidentsScreen";
import { OperatorsScreen } from "./OperatorsScreen";
import { ReleasesScreen } from "./ReleasesScreen";
import { SlosScreen } from "./SlosScreen";

// The operations screens by section; the shell shows the overview for a
// section that has none here.
export const opsScreens: Partial<Record<SectionId, ComponentType<ScreenProps>>> = {
  clusters: ClustersScreen,
  incidents: IncidentsScreen,
  alerts: AlertsScreen,
  ops: BackupsScreen,
  releases: ReleasesScreen,
  slos: SlosScreen,
  audit: AuditScreen,
  operators: OperatorsScreen,
  creds: CredentialsScreen,
};
