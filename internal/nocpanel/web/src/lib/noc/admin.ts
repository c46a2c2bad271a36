// What operators administer: the audit trail, the operator accounts, and
// the credentials a cluster's nodes and gateways join with.
import { api, query } from "../api";
import type { Role } from "./session";

export interface AuditEntry {
  id: string;
  at: string;
  actor_kind: string;
  actor_id: string;
  action: string;
  target_kind: string;
  target_id: string;
  result: string;
}

// The audit trail's filters; an empty one is left out.
export type AuditFilter = {
  actor: string;
  action: string;
  target: string;
  datacenter_id: string;
  cluster_id: string;
  limit: string;
};

export interface OperatorAccount {
  id: string;
  email: string;
  name: string;
  role: Role;
  mfa: boolean;
  disabled: boolean;
}

export interface NewOperator {
  email: string;
  name: string;
  password: string;
  role: Role;
}

export interface OperatorChange {
  role?: string;
  reset_mfa?: boolean;
  disabled?: boolean;
}

export interface EnrollmentToken {
  id: string;
  role: string;
  expires_at: string;
  used_at: string | null;
}

export interface GatewayCredential {
  id: string;
  name: string;
  created_at: string;
  revoked_at: string | null;
}

// A minted token or credential: its secret is shown once.
export interface MintedSecret {
  token: string;
}

const clusterPath = (id: string) => `/v1/noc/clusters/${encodeURIComponent(id)}`;

export const adminCalls = {
  audit: (filter: AuditFilter) => api<AuditEntry[]>("GET", `/v1/noc/audit${query(filter)}`),
  operators: () => api<OperatorAccount[]>("GET", "/v1/noc/operators"),
  createOperator: (body: NewOperator) => api<unknown>("POST", "/v1/noc/operators", body),
  updateOperator: (id: string, body: OperatorChange) => api<unknown>("PATCH", `/v1/noc/operators/${encodeURIComponent(id)}`, body),
  enrollmentTokens: (clusterID: string) => api<EnrollmentToken[]>("GET", `${clusterPath(clusterID)}/enrollment-tokens`),
  mintEnrollmentToken: (clusterID: string, body: { role: string; ttl_hours: number }) =>
    api<MintedSecret>("POST", `${clusterPath(clusterID)}/enrollment-tokens`, body),
  revokeEnrollmentToken: (id: string) => api<unknown>("DELETE", `/v1/noc/enrollment-tokens/${encodeURIComponent(id)}`),
  gatewayCredentials: (clusterID: string) => api<GatewayCredential[]>("GET", `${clusterPath(clusterID)}/gateway-credentials`),
  mintGatewayCredential: (clusterID: string, body: { name: string }) => api<MintedSecret>("POST", `${clusterPath(clusterID)}/gateway-credentials`, body),
  revokeGatewayCredential: (id: string) => api<unknown>("DELETE", `/v1/noc/gateway-credentials/${encodeURIComponent(id)}`),
};
