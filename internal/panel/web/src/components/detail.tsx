// The frame of a detail screen: the way back to the list, a loading state
// until the first answer, and the title line.
import { ArrowLeft } from "lucide-react";
import type { ReactNode } from "react";
import { useStore } from "../store";
import { Button, Empty } from "./ui";

export function DetailPage({ ready, children }: { ready: boolean; children: ReactNode }) {
  const store = useStore();
  return (
    <div className="space-y-5">
      <Button variant="ghost" size="sm" onClick={() => store.close()}>
        <ArrowLeft size={14} /> Voltar
      </Button>
      {ready ? children : <Empty>Carregando…</Empty>}
    </div>
  );
}

export function DetailHeader({ title, testId, subtitle, aside }: { title: ReactNode; testId: string; subtitle: ReactNode; aside: ReactNode }) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-3">
      <div>
        <h2 className="text-xl font-semibold" data-testid={testId}>
          {title}
        </h2>
        {subtitle}
      </div>
      <div className="flex items-center gap-2">{aside}</div>
    </div>
  );
}
