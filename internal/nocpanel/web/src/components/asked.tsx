import { useCallback, useRef, useState, type ReactNode } from "react";
import { errorText } from "../lib/api";
import { Empty } from "./layout";
import { ErrorLine } from "./messages";

// What a screen asked the server for: still on its way, failed with the
// server's message, or the answer. A list starts as loading, never as an
// empty answer: an empty text under a failure ("Nenhum alerta") is exactly
// what an operator must not read during an outage.
export type Asked<T> = { state: "loading" } | { state: "failed"; error: string } | { state: "loaded"; data: T };

// ask(request, query) asks and keeps the answer or the failure; a later good
// answer replaces a failure. A new query (another tab, scope or cluster)
// reads as loading again instead of showing the rows of the previous one,
// and only the newest request lands, so a slow answer to an old query never
// covers a newer one. It resolves to the answer when that landed, else
// undefined, for a caller whose next request depends on it.
export function useAsked<T>() {
  const [asked, setAsked] = useState<Asked<T>>({ state: "loading" });
  const latest = useRef<{ seq: number; query: string | null }>({ seq: 0, query: null });
  const ask = useCallback(async (request: () => Promise<T>, query = ""): Promise<T | undefined> => {
    const seq = ++latest.current.seq;
    if (query !== latest.current.query) {
      latest.current.query = query;
      setAsked({ state: "loading" });
    }
    try {
      const data = await request();
      if (seq !== latest.current.seq) return undefined;
      setAsked({ state: "loaded", data });
      return data;
    } catch (e) {
      if (seq === latest.current.seq) setAsked({ state: "failed", error: errorText(e) });
      return undefined;
    }
  }, []);
  return { asked, ask };
}

// The same state over a part of the answer (one list of a combined answer,
// the rows a filter keeps).
export function mapAsked<T, U>(asked: Asked<T>, part: (data: T) => U): Asked<U> {
  return asked.state === "loaded" ? { state: "loaded", data: part(asked.data) } : asked;
}

// Shows what was asked for: a loading line, the failure's message alone, or
// children with the answer.
export function AskedData<T>({ asked, children }: { asked: Asked<T>; children: (data: T) => ReactNode }) {
  if (asked.state === "loading") {
    return (
      <p data-loading className="text-sm text-slate-400">
        Carregando…
      </p>
    );
  }
  if (asked.state === "failed") return <ErrorLine text={asked.error} />;
  return <>{children(asked.data)}</>;
}

// A list that was asked for: as AskedData, with the empty text only for a
// list that came back empty.
export function AskedList<T>({ asked, empty, children }: { asked: Asked<T[]>; empty: string; children: (items: T[]) => ReactNode }) {
  return <AskedData asked={asked}>{(items) => (items.length === 0 ? <Empty text={empty} /> : children(items))}</AskedData>;
}
