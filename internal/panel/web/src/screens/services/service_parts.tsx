// Pieces the database and cache details share.
import { useState, type ReactNode } from "react";
import { formatTime } from "../../lib/rules";
import { Button, Card, CardTitle, Input, KV } from "../../components/ui";

// A manual backup or a failover lands a few seconds after it is accepted:
// the detail looks once more then, besides its regular polling.
export const EXTRA_REFRESH_MS = 8000;

// The slug of the record an action created (a replica, a restored copy).
export function slugOf(answer: unknown): string {
  return String((answer as { slug?: string } | undefined)?.slug ?? "");
}

export function BackupCard({ lastBackupAt, running, onBackup, children }: { lastBackupAt?: string | null; running: boolean; onBackup: () => Promise<unknown>; children?: ReactNode }) {
  return (
    <Card>
      <CardTitle>Backups</CardTitle>
      <KV k="Último backup">
        <span data-testid="last-backup">{lastBackupAt ? formatTime(lastBackupAt) : "nunca"}</span>
      </KV>
      <div className="mt-3 flex flex-wrap gap-2">
        <Button variant="secondary" disabled={!running} title={running ? undefined : "disponível apenas em execução"} onAction={onBackup}>
          Fazer backup agora
        </Button>
        {children}
      </div>
    </Card>
  );
}

// An action that runs only once the tenant has typed `word`.
export function TypedConfirm({
  word,
  label,
  action,
  onConfirm,
  enabled = true,
  danger = false,
  hint,
}: {
  word: string;
  label: string;
  action: string;
  onConfirm: () => unknown;
  enabled?: boolean;
  danger?: boolean;
  hint?: string;
}) {
  const [typed, setTyped] = useState("");
  const matches = typed === word;
  return (
    <div className="space-y-2">
      <Input aria-label={label} placeholder={word} value={typed} onChange={(e) => setTyped(e.target.value)} />
      {hint && !matches ? <p className="text-xs text-slate-500">{hint}</p> : null}
      <Button
        variant={danger ? "danger" : "secondary"}
        disabled={!enabled || !matches}
        onAction={async () => {
          await onConfirm();
          setTyped("");
        }}
      >
        {action}
      </Button>
    </div>
  );
}
