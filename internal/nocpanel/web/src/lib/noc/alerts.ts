// Alerts, their silences, and incidents.
import { api, query } from "../api";

export interface Alert {
  fingerprint: string;
  datacenter_id: string | null;
  cluster_id: string | null;
  severity: string;
  state: string;
  title: string;
  origin: string;
  last_seen_at: string;
}

export interface Silence {
  id: string;
  datacenter_id: string | null;
  cluster_id: string | null;
  fingerprint: string;
  reason: string;
  expires_at: string;
}

export interface NewSilence {
  fingerprint: string;
  minutes: number;
  reason: string;
}

export interface Incident {
  id: string;
  severity: string;
  title: string;
  state: string;
  started_at: string;
}

export interface NewIncident {
  severity: string;
  title: string;
}

// The filters of the alert and incident lists; an empty one is left out.
export type BoardFilter = {
  state: string;
  datacenter_id: string;
  cluster_id: string;
};

export type Transition = "ack" | "resolve";

export const alertCalls = {
  alerts: (filter: BoardFilter) => api<Alert[]>("GET", `/v1/noc/alerts${query(filter)}`),
  alertTransition: (fingerprint: string, to: Transition) => api<unknown>("POST", `/v1/noc/alerts/${encodeURIComponent(fingerprint)}/${to}`),
  silences: () => api<Silence[]>("GET", "/v1/noc/silences"),
  silence: (body: NewSilence) => api<unknown>("POST", "/v1/noc/silences", body),
  unsilence: (id: string) => api<unknown>("DELETE", `/v1/noc/silences/${encodeURIComponent(id)}`),
  incidents: (filter: BoardFilter) => api<Incident[]>("GET", `/v1/noc/incidents${query(filter)}`),
  openIncident: (body: NewIncident) => api<unknown>("POST", "/v1/noc/incidents", body),
  incidentTransition: (id: string, to: Transition) => api<unknown>("POST", `/v1/noc/incidents/${encodeURIComponent(id)}/${to}`),
};
