import type { Role } from "../lib/noc";
import type { SectionId } from "../lib/session";

// The navigation, in its order; the last two only for `admin`.
export const sections: { id: SectionId; label: string; admin?: boolean }[] = [
  { id: "overview", label: "Visão geral" },
  { id: "clusters", label: "Clusters & hosts" },
  { id: "incidents", label: "Incidentes" },
  { id: "alerts", label: "Alertas" },
  { id: "ops", label: "Backups & certs" },
  { id: "releases", label: "Releases" },
  { id: "slos", label: "SLOs" },
  { id: "audit", label: "Auditoria" },
  { id: "operators", label: "Operadores", admin: true },
  { id: "creds", label: "Credenciais", admin: true },
];

export function sectionsFor(role: Role) {
  return sections.filter((s) => !s.admin || role === "admin");
}

// The section a role may see: an admin section falls back to the overview.
export function visibleSection(id: SectionId, role: Role): SectionId {
  return sections.find((s) => s.id === id)?.admin && role !== "admin" ? "overview" : id;
}
