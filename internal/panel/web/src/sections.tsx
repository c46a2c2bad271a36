// The navigation: one entry per section, in the order the side bar shows
// them. A section's screen is the only thing its entry names, so a new
// screen replaces its placeholder here and nowhere else.
import { Activity, AppWindow, Archive, Database, Globe, HardDrive, LayoutDashboard, Rocket, Zap, type LucideIcon } from "lucide-react";
import type { ComponentType } from "react";
import { Dashboard } from "./screens/Dashboard";
import { AppsSection } from "./screens/apps/AppsSection";
import { DeploymentsSection } from "./screens/activity/DeploymentsSection";
import { MetricsSection } from "./screens/activity/MetricsSection";
import { CachesSection, DatabasesSection } from "./screens/services/sections";
import { BucketsSection } from "./screens/storage/BucketsSection";
import { DomainsSection } from "./screens/storage/DomainsSection";
import { VolumesSection } from "./screens/storage/VolumesSection";

export type Section = { id: string; label: string; icon: LucideIcon; screen: ComponentType };

export const SECTIONS: Section[] = [
  { id: "overview", label: "Dashboard", icon: LayoutDashboard, screen: Dashboard },
  { id: "apps", label: "Apps", icon: AppWindow, screen: AppsSection },
  { id: "databases", label: "Bancos de dados", icon: Database, screen: DatabasesSection },
  { id: "caches", label: "Caches", icon: Zap, screen: CachesSection },
  { id: "buckets", label: "Buckets", icon: Archive, screen: BucketsSection },
  { id: "domains", label: "Domínios", icon: Globe, screen: DomainsSection },
  { id: "volumes", label: "Volumes", icon: HardDrive, screen: VolumesSection },
  { id: "deployments", label: "Deployments", icon: Rocket, screen: DeploymentsSection },
  { id: "metrics", label: "Métricas", icon: Activity, screen: MetricsSection },
];
