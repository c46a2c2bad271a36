// Service level objectives and how much of their error budget is spent.
import { api } from "../api";

export interface Objective {
  id: string;
  name: string;
  datacenter: string;
  target: number;
  window_days: number;
  window_requests: number;
  window_errors: number;
  budget_consumed: number | null;
  burn_1h: number | null;
  burn_6h: number | null;
  burn_3d: number | null;
}

export interface NewObjective {
  datacenter_id: string;
  name: string;
  target: number;
  window_days: number;
}

export const sloCalls = {
  slos: () => api<Objective[]>("GET", "/v1/noc/slos"),
  createSlo: (body: NewObjective) => api<unknown>("POST", "/v1/noc/slos", body),
};
