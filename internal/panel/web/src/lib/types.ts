// What the console reads of the API's answers.

export type Tenant = { name?: string; slug?: string };

export type SecretRef = {
  id?: string;
  slug: string;
  env: string;
  version?: number;
  status?: string;
  last_rotated_at?: string | null;
  expires_at?: string | null;
};

export type App = {
  id: string;
  name: string;
  slug: string;
  image: string;
  port: number;
  memory_mib: number;
  vcpus: number;
  replicas?: number;
  restart_policy: string;
  env?: Record<string, string> | null;
  secrets?: SecretRef[] | null;
  database_url_injected?: boolean;
  status?: string;
  created_at?: string;
};

export type Deployment = {
  id: string;
  app_id: string;
  status: string;
  vm_id?: string | null;
  vm_ip?: string | null;
  node_id?: string | null;
  replica_index?: number;
  health?: string;
  unhealthy_since?: string | null;
  attempts?: number;
  source_kind?: string | null;
  source_ref?: string | null;
  error?: string | null;
  created_at: string;
  updated_at?: string;
};

export type Named = { id: string; slug?: string; name?: string; status?: string; [key: string]: unknown };

export type CustomDomain = { id?: string; app_id: string; domain: string; status: string; error?: string | null };

export type Volume = {
  id: string;
  app_id: string;
  size_mb: number;
  status: string;
  error?: string | null;
  node_id?: string | null;
  [key: string]: unknown;
};

export type LogLine = { t?: string; line: string };

export type VmSample = {
  app_id: string;
  vcpus: number;
  mem_mib: number;
  cpu_pct: number;
  mem_used_mib: number;
  block_read: number;
  block_write: number;
  disk_used_pct: number;
  net_rx: number;
  net_tx: number;
};

export type Metrics = {
  apps: Record<string, { requests: number; misses: number; errors: number }>;
  series: Record<string, [number, number, number][]>;
  vms: Record<string, VmSample>;
  vm_series: Record<string, number[][]>;
};
