// The fleet as a whole and its two drill-downs: the fleet view and the
// overview, a datacenter's and a cluster's detail, and the header's search.
import { api } from "../api";

export type Health = "healthy" | "attention" | "critical" | "unknown";

// One datacenter card of the fleet view. A card of a connected control plane
// that did not answer carries only id, slug, name, status, source, telemetry
// "unreachable" and note, so every figure is optional here. A card with a
// source came from the control plane connected to the hub's datacenter of
// that slug and carries that control plane's own id, which means nothing to
// this hub's routes (the seeded default datacenter even has the same id on
// every control plane): cards are told apart by source and id.
export interface DatacenterCard {
  id: string;
  slug: string;
  name?: string;
  status?: string;
  source?: string;
  note?: string;
  clusters?: number;
  nodes_ready?: number;
  nodes_total?: number;
  vms?: number;
  capacity_vms?: number;
  deployments_running?: number;
  active_critical?: number;
  active_warning?: number;
  open_incidents?: number;
  req_per_s_15m?: number | null;
  avg_lat_ms_15m?: number | null;
  telemetry?: string;
  queue_pending?: number;
  oldest_pending_s?: number | null;
  uptime_30d?: number | null;
}

export interface AttentionItem {
  kind: string;
  id: string;
  title: string;
  severity: string;
  state: string;
  datacenter: string;
  cluster: string;
  at: string;
  source?: string;
}

export interface TopApp {
  app: string;
  datacenter: string;
  cluster: string;
  requests_24h: number;
  errors_24h: number;
}

export interface RolloutInFlight {
  id: string;
  component: string;
  version: string;
  state: string;
  datacenter: string;
  tasks_outstanding: number;
}

export interface FleetSilence {
  id: string;
  datacenter_id: string | null;
  cluster_id: string | null;
  fingerprint: string;
  expires_at: string;
  reason: string;
  datacenter: string;
  cluster: string;
}

// What opens a card that came from a connected control plane.
export interface RemoteCard {
  source: string;
  id: string;
  slug: string;
}

export interface Fleet {
  at: string;
  health: Health;
  control_plane: { db_role: string; replication_lag_s?: number | null };
  datacenters: DatacenterCard[];
  attention: AttentionItem[];
  top_apps: TopApp[] | null;
  rollouts_in_flight: RolloutInFlight[] | null;
  silenced_fingerprints: FleetSilence[] | null;
}

// One section of the overview: its data, or the error that failed it.
export interface Section<T> {
  data?: T;
  error?: string;
  at: string;
}

export interface Overview {
  workloads: Section<{ deployments_by_status: Record<string, number> }>;
  versions: Section<{ drifted: number; hosts: number }>;
}

export interface TrafficPoint {
  t: string;
  req_per_s: number;
  err_per_s: number;
  avg_lat_ms: number | null;
}

export interface TrafficSignals {
  req_per_s_15m: number;
  has_traffic: boolean;
  avg_lat_ms_15m: number | null;
  traffic_series_60m: TrafficPoint[] | null;
  traffic_series_24h: TrafficPoint[] | null;
}

export interface DatacenterDetail {
  id: string;
  slug: string;
  name: string;
  status: string;
  whitelabel: { brand_name: string; domain: string; verified: boolean };
  clusters: {
    id: string;
    slug: string;
    region: string;
    status: string;
    nodes_ready: number;
    nodes_total: number;
    vms: number;
    capacity_vms: number;
    telemetry: string;
    active_alerts: number;
  }[];
  signals: TrafficSignals & {
    tenants: number;
    apps: number;
    deployments_running: number;
    queue_pending: number;
    queue_oldest_at: string | null;
  };
  recent_events: { type: string; at: string }[];
  recent_rollouts: { id: string; component: string; version: string; state: string; at: string }[];
}

// A host as a cluster's detail and the host lists show it.
export interface Host {
  id: string;
  hostname: string;
  ip: string;
  role: string;
  status: string;
  maintenance: boolean;
  vms_count: number;
  version_observed: string;
  telemetry: string;
}

export interface HostResources {
  reserved_vcpus?: number;
  reserved_mem_mib?: number;
  cpu_pct_15m?: number | null;
  mem_used_mib_15m?: number | null;
}

export interface ClusterDetail {
  id: string;
  slug: string;
  name: string;
  region: string;
  failure_domain: string;
  status: string;
  datacenter: { id: string; slug: string };
  hosts: Host[];
  host_resources: Record<string, HostResources>;
  ipam: { pool: string; used_blocks: number; capacity_blocks: number }[];
  volumes: { count: number; size_mb: number; by_status: Record<string, number> };
  services: { kind: string; slug: string; status: string; replica: boolean }[];
  deployments: { id: string; app: string; status: string; vm_ip: string | null; node: string | null }[];
  routes: number;
  routes_list: { host: string; upstream: string }[];
  tasks_24h: Record<string, number>;
  pending_tasks: { id: string; type: string; status: string; age_s: number; node: string | null }[];
  recent_activity: { kind: string; id: string; status: string; at: string }[];
  signals: TrafficSignals;
}

export interface SearchResult {
  kind: string;
  id: string;
  label: string;
  detail: string;
  datacenter: string;
  cluster: string;
  datacenter_id: string;
  cluster_id: string;
}

export interface Whitelabel {
  brand_name: string;
  domain: string;
  verified: boolean;
}

export interface NewCluster {
  slug: string;
  name: string;
  region: string;
}

const datacenterPath = (id: string) => `/v1/noc/datacenters/${encodeURIComponent(id)}`;

export const fleetCalls = {
  fleet: () => api<Fleet>("GET", "/v1/noc/fleet"),
  overview: () => api<Overview>("GET", "/v1/noc/overview"),
  datacenter: (id: string) => api<DatacenterDetail>("GET", datacenterPath(id)),
  cluster: (id: string) => api<ClusterDetail>("GET", `/v1/noc/clusters/${encodeURIComponent(id)}`),
  search: (text: string) => api<SearchResult[]>("GET", `/v1/noc/search?q=${encodeURIComponent(text)}`),
  whitelabel: (id: string, body: Whitelabel) => api<unknown>("PUT", `${datacenterPath(id)}/whitelabel`, body),
  createCluster: (id: string, body: NewCluster) => api<{ id: string }>("POST", `${datacenterPath(id)}/clusters`, body),
};
