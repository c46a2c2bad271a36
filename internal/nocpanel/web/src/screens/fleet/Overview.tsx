import { useState } from "react";
import { errorText } from "../../lib/api";
import { noc, type Fleet, type Overview as OverviewAnswer } from "../../lib/noc";
import type { ScreenProps } from "../../lib/session";
import { ErrorLine, usePoll } from "../../lib/ui";

// The fleet overview: the fleet view and the overview, asked together.
export function Overview(_props: ScreenProps) {
  const [data, setData] = useState<{ fleet: Fleet; overview: OverviewAnswer } | null>(null);
  const [error, setError] = useState("");

  usePoll(async () => {
    try {
      const [fleet, overview] = await Promise.all([noc.fleet(), noc.overview()]);
      setData({ fleet, overview });
    } catch (e) {
      setError(errorText(e));
    }
  }, 15000);

  if (error) return <ErrorLine text={error} />;
  if (!data) return <p className="text-slate-400">Carregando…</p>;
  return <p data-testid="health">{data.fleet.health}</p>;
}
