// Backups, certificates and the restore drills operators record.
import { api, query } from "../api";

export interface Backup {
  kind: string;
  id: string;
  slug: string;
  status: string;
  last_backup_at: string | null;
  age: string;
}

export interface Certificates {
  wildcard: string;
  custom_domains: { domain: string; status: string; error: string | null; updated_at: string }[];
}

export interface RestoreDrill {
  id: string;
  kind: string;
  resource_id: string;
  success: boolean;
  duration_s: number;
  note: string;
  by: string;
  at: string;
}

export interface NewRestoreDrill {
  kind: string;
  resource_id: string;
  success: boolean;
  duration_s: number;
  note: string;
}

export const backupCalls = {
  // All backups, or those of one cluster.
  backups: (clusterID: string) => api<Backup[]>("GET", `/v1/noc/backups${query({ cluster_id: clusterID })}`),
  certificates: () => api<Certificates>("GET", "/v1/noc/certificates"),
  restores: () => api<RestoreDrill[]>("GET", "/v1/noc/restores"),
  recordRestore: (body: NewRestoreDrill) => api<unknown>("POST", "/v1/noc/restores", body),
};
