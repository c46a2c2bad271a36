// Credentials on screen: a connection string whose password stays behind
// bullets until revealed, and a minted secret that starts shown. Copying
// always takes the whole value, whatever is on screen.
import { Copy, Eye, EyeOff } from "lucide-react";
import { useState } from "react";
import { HIDDEN, hidePassword } from "../lib/rules";
import { Button, cn } from "./ui";

export function CopyButton({ value, label = "Copiar" }: { value: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(value);
      setCopied(true);
      window.setTimeout(() => setCopied(false), 1500);
    } catch {
      // no clipboard in this context: the value stays on screen to select
    }
  };
  return (
    <Button variant="secondary" size="sm" onClick={copy} aria-label={label}>
      <Copy size={14} /> {copied ? "Copiado" : label}
    </Button>
  );
}

function RevealToggle({ shown, onToggle }: { shown: boolean; onToggle: () => void }) {
  return (
    <Button variant="secondary" size="sm" onClick={onToggle} aria-label={shown ? "Ocultar" : "Mostrar"}>
      {shown ? <EyeOff size={14} /> : <Eye size={14} />} {shown ? "Ocultar" : "Mostrar"}
    </Button>
  );
}

function Value({ text, testId }: { text: string; testId?: string }) {
  return (
    <code data-testid={testId} className="block min-w-0 flex-1 break-all rounded-md bg-slate-100 px-3 py-2 font-mono text-xs text-slate-800">
      {text}
    </code>
  );
}

export function ConnectionString({ value, testId = "connection-string" }: { value: string; testId?: string }) {
  const [revealed, setRevealed] = useState(false);
  return (
    <div className="flex flex-wrap items-center gap-2">
      <Value text={revealed ? value : hidePassword(value)} testId={testId} />
      <RevealToggle shown={revealed} onToggle={() => setRevealed(!revealed)} />
      <CopyButton value={value} />
    </div>
  );
}

export function SecretValue({ value, testId, className }: { value: string; testId?: string; className?: string }) {
  const [shown, setShown] = useState(true);
  return (
    <div className={cn("flex flex-wrap items-center gap-2", className)}>
      <Value text={shown ? value : HIDDEN} testId={testId} />
      <RevealToggle shown={shown} onToggle={() => setShown(!shown)} />
      <CopyButton value={value} />
    </div>
  );
}
