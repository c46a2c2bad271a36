// The navigation: one entry per section, in the order the side bar shows
// them. A section's screen is the only thing its entry names, so a new
// screen replaces its placeholder here and nowhere else.
import { Activity, AppWindow, Archive, Database, Globe, HardDrive, LayoutDashboard, Rocket, Zap, type LucideIcon } from "lucide-react";
import type { ComponentType } from "react";
import { Dashboard } from "./screens/Dashboard";
import { AppsSection } from "./screens/apps/AppsSection";
import { LoadedList } from "./screens/LoadedList";

export type Section = { id: string; label: string; icon: LucideIcon; screen: ComponentType };

export const SECTIONS: Section[] = [
  { id: "overview", label: "Dashboard", icon: LayoutDashboard, screen: Dashboard },
  { id: "apps", label: "Apps", icon: AppWindow, screen: AppsSection },
  { id: "databases", label: "Bancos de dados", icon: Database, screen: () => <LoadedList kind="databases" /> },
  { id: "caches", label: "Caches", icon: Zap, screen: () => <LoadedList kind="caches" /> },
  { id: "buckets", label: "Buckets", icon: Archive, screen: () => <LoadedList kind="buckets" /> },
  { id: "domains", label: "Domínios", icon: Globe, screen: () => <LoadedList kind="domains" /> },
  { id: "volumes", label: "Volumes", icon: HardDrive, screen: () => <LoadedList kind="volumes" /> },
  { id: "deployments", label: "Deployments", icon: Rocket, screen: () => <LoadedList kind="deployments" /> },
  { id: "metrics", label: "Métricas", icon: Activity, screen: () => <LoadedList kind="metrics" /> },
];
