// Component releases, platform bundles, a datacenter's release policy and
// the rollouts that carry a release to hosts.
import { api } from "../api";

export interface Release {
  id: string;
  component: string;
  version: string;
  channel: string;
  bytes: number;
}

export interface NewRelease {
  version: string;
  component: string;
  sha256: string;
  bytes: number;
  artifact_uri: string;
  signing_key_id: string;
  signing_public_key: string;
  signature: string;
  protocol_min: number;
  protocol_max: number;
}

export interface PlatformRelease {
  id: string;
  platform_version: string;
  channel: string;
  components: number;
  signed: boolean;
  signing_key_id: string;
}

// A bundle without a signature is published only with allow_unsigned.
export interface NewPlatformRelease {
  platform_version: string;
  channel: string;
  release_ids: string[];
  allow_unsigned: boolean;
  signing_key_id?: string;
  signature?: string;
}

// A rollout as listed. Its progress and observed versions are shown only
// when they are objects (screens/ops/rules.ts isObject).
export interface Rollout {
  id: string;
  datacenter_id: string;
  component: string;
  version: string;
  state: string;
  pause_reason: string | null;
  progress: unknown;
  observed: unknown;
}

export interface NewRollout {
  release_id: string;
  datacenter_id: string;
  host_ids: string[];
  batch_size: number;
  canary_count: number;
}

export type RolloutAction = "advance" | "pause" | "cancel" | "rollback";

export interface ReleasePolicy {
  channel: string;
  desired_platform_version: string | null;
  effective_platform_version: string | null;
}

export interface ReleasePolicyChange {
  channel: string;
  pinned: boolean;
  desired_platform_version?: string;
}

const policyPath = (datacenterID: string) => `/v1/noc/datacenters/${encodeURIComponent(datacenterID)}/release-policy`;

export const releaseCalls = {
  releases: () => api<Release[]>("GET", "/v1/noc/releases"),
  publishRelease: (body: NewRelease) => api<{ id: string }>("POST", "/v1/noc/releases", body),
  platformReleases: () => api<PlatformRelease[]>("GET", "/v1/noc/platform-releases"),
  publishPlatformRelease: (body: NewPlatformRelease) => api<{ id: string; components: number }>("POST", "/v1/noc/platform-releases", body),
  releasePolicy: (datacenterID: string) => api<ReleasePolicy>("GET", policyPath(datacenterID)),
  saveReleasePolicy: (datacenterID: string, body: ReleasePolicyChange) => api<unknown>("PUT", policyPath(datacenterID), body),
  rollouts: () => api<Rollout[]>("GET", "/v1/noc/rollouts"),
  startRollout: (body: NewRollout) => api<{ id: string; targets: number }>("POST", "/v1/noc/rollouts", body),
  // A pause carries its reason; the other actions send no body.
  rolloutAction: (id: string, action: RolloutAction, body?: { reason: string }) =>
    api<unknown>("POST", `/v1/noc/rollouts/${encodeURIComponent(id)}/${action}`, body),
};
