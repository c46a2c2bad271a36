import type { Operator, RemoteCard } from "./noc";

// The navigation sections in their order; the last two only for `admin`.
export type SectionId =
  | "overview"
  | "clusters"
  | "incidents"
  | "alerts"
  | "ops"
  | "releases"
  | "slos"
  | "audit"
  | "operators"
  | "creds";

// What a section screen is handed by the shell: the operator, and a way to
// open another section or a drill-down (a search result, an attention item).
export interface ScreenProps {
  me: Operator;
  openSection: (id: SectionId) => void;
  openDatacenter: (id: string) => void;
  openRemoteDatacenter: (card: RemoteCard) => void;
  openCluster: (id: string) => void;
}
