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

// What the database and cache screens share of their rows.
export type ServiceRow = {
  id: string;
  app_id: string;
  slug: string;
  version: string;
  status: string;
  size_mb: number;
  replica_of?: string | null;
  vm_ip?: string | null;
  port?: number | null;
  connection_string?: string;
  vcpus?: number;
  memory_mib?: number;
  error?: string | null;
  last_backup_at?: string | null;
  created_at?: string;
};

export type Database = ServiceRow & {
  image?: string;
  db_user?: string;
  db_name?: string;
  volume_id?: string | null;
};

export type Cache = ServiceRow & {
  tier?: string;
  eviction_policy?: string;
  tls_enabled?: boolean;
};

export type Bucket = {
  id: string;
  slug: string;
  name?: string;
  status: string;
  quota_bytes?: number | null;
  retention_days?: number | null;
  usage_bytes?: number;
  usage_objects?: number;
  error?: string | null;
  endpoint?: string;
  region?: string;
};

export type BucketKey = { id: string; name: string; access_key: string; secret_key?: string };

export type TenantEvent = { id?: string; type: string; payload?: Record<string, unknown> | null; created_at: string };

export type CustomDomain = { id?: string; app_id: string; domain: string; status: string; error?: string | null };

export type Volume = {
  id: string;
  app_id: string;
  size_mb: number;
  status: string;
  error?: string | null;
  node_id?: string | null;
  autoscale?: { enabled?: boolean; max_size_mb?: number; threshold_pct?: number } | null;
  last_resized_at?: string | null;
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
  cache_used_memory_mib?: number;
  cache_maxmemory_mib?: number;
  cache_evictions?: number;
  cache_hit_ratio?: number;
};

export type Metrics = {
  apps: Record<string, { requests: number; misses: number; errors: number }>;
  series: Record<string, [number, number, number][]>;
  vms: Record<string, VmSample>;
  vm_series: Record<string, number[][]>;
};
