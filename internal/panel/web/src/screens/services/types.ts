import type { Database, Metrics, TenantEvent, Volume } from "../../lib/types";

// One database's answers as its detail holds them, handed to each of its
// tabs.
export type DatabaseState = {
  db: Database;
  metrics: Metrics | null;
  volume: Volume | null;
  volumeFailed: boolean;
  events: TenantEvent[];
  refresh: () => Promise<void>;
};
