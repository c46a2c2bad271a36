// The operator's own session: who is signed in, signing in and out, and the
// first admin of an empty control plane.
import { api } from "../api";

export type Role = "observer" | "infra" | "releases" | "admin";

// The signed-in operator as the shell knows it.
export interface Operator {
  id: string;
  email: string;
  name: string;
  role: Role;
  mfa?: boolean;
}

export const sessionCalls = {
  me: () => api<Operator>("GET", "/v1/noc/me"),
  login: (email: string, password: string, totp: string) =>
    api<Operator>("POST", "/v1/noc/login", totp === "" ? { email, password } : { email, password, totp }),
  bootstrap: (name: string, email: string, password: string) => api<Operator>("POST", "/v1/noc/bootstrap", { name, email, password }),
  logout: () => api<void>("POST", "/v1/noc/logout"),
};
