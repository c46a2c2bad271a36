// The datacenters, clusters and hosts of this control plane, and the same
// lists of a connected datacenter, which the hub relays from that
// datacenter's own control plane.
import { api, query } from "../api";
import type { Host } from "./fleet";

// A datacenter record of this control plane.
export interface DatacenterRecord {
  id: string;
  slug: string;
  name: string;
  status: string;
  clusters: number;
  nodes_ready: number;
}

// A cluster as the cluster list shows it: the cards of the clusters screen,
// the options of a cluster select, a connected datacenter's clusters.
export interface ClusterRecord {
  id: string;
  datacenter_id: string;
  slug: string;
  name: string;
  region: string;
  status: string;
  nodes_ready: number;
  nodes_draining: number;
  nodes_other: number;
  vms: number;
  capacity_vms: number;
  deployments_running?: number;
}

// A host as the host list shows it.
export type HostRecord = Host & { cluster_id: string | null };

// One host opened from the list, with its versions and its active tasks.
export interface HostDetail {
  id: string;
  hostname: string;
  status: string;
  maintenance: boolean;
  ip: string;
  role: string;
  vms_count: number;
  cluster_id: string | null;
  version_observed: string;
  version_desired: string;
  active_tasks: unknown[];
}

export type HostAction = "cordon" | "drain" | "undrain";

const datacenterPath = (id: string) => `/v1/noc/datacenters/${encodeURIComponent(id)}`;
const hostPath = (id: string) => `/v1/noc/hosts/${encodeURIComponent(id)}`;

export const inventoryCalls = {
  datacenters: () => api<DatacenterRecord[]>("GET", "/v1/noc/datacenters"),
  createDatacenter: (slug: string, name: string) => api<{ id: string }>("POST", "/v1/noc/datacenters", { slug, name }),
  // All clusters, or those of one datacenter.
  clusters: (datacenterID = "") => api<ClusterRecord[]>("GET", `/v1/noc/clusters${query({ datacenter_id: datacenterID })}`),
  // All hosts, or those of one cluster.
  hosts: (clusterID = "") => api<HostRecord[]>("GET", `/v1/noc/hosts${query({ cluster_id: clusterID })}`),
  host: (id: string) => api<HostDetail>("GET", hostPath(id)),
  hostAction: (id: string, action: HostAction) => api<unknown>("POST", `${hostPath(id)}/${action}`),
  remoteClusters: (id: string) => api<ClusterRecord[]>("GET", `${datacenterPath(id)}/clusters`),
  remoteHosts: (id: string, clusterID: string) => api<HostRecord[]>("GET", `${datacenterPath(id)}/hosts${query({ cluster_id: clusterID })}`),
};
