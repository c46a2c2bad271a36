// One deployment as a row: what it runs on, how it went, and "Parar" while
// it holds or is about to hold a VM. Screens add their own buttons and what
// goes under the row.
import { Square } from "lucide-react";
import type { ReactNode } from "react";
import { formatTime, STOPPABLE_DEPLOYMENT } from "../lib/rules";
import type { Deployment } from "../lib/types";
import { Button, StatusBadge } from "./ui";

export function DeploymentRow({ d, onStop, actions, children }: { d: Deployment; onStop: (d: Deployment) => Promise<unknown>; actions?: ReactNode; children?: ReactNode }) {
  return (
    <div data-deployment={d.id} className="px-4 py-3">
      <div className="flex flex-wrap items-center gap-x-4 gap-y-1 text-sm">
        <StatusBadge status={d.status} />
        <span className="font-mono text-xs">{d.vm_id || "sem VM"}</span>
        {d.source_kind && d.source_kind !== "oci" ? (
          <span className="text-xs text-slate-600">
            {d.source_kind} {d.source_ref}
          </span>
        ) : null}
        <span className="text-xs text-slate-500">{formatTime(d.created_at)}</span>
        <span className="text-xs text-slate-500">tentativas: {d.attempts ?? 0}</span>
        {d.vm_ip ? <span className="font-mono text-xs">{d.vm_ip}</span> : null}
        <span className="ml-auto flex gap-2">
          {actions}
          {STOPPABLE_DEPLOYMENT.has(d.status) ? (
            <Button variant="secondary" size="sm" onAction={() => onStop(d)}>
              <Square size={14} /> Parar
            </Button>
          ) : null}
        </span>
      </div>
      {d.error ? <p className="mt-1 text-xs text-red-600">{d.error}</p> : null}
      {children}
    </div>
  );
}
