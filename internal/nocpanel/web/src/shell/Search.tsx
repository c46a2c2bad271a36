import { useEffect, useRef, useState } from "react";
import { noc, type SearchResult } from "../lib/noc";
import { TextField } from "../components/controls";

export const searchDelayMs = 250;

// The header's search: asked 250 ms after the last keystroke, from two
// characters on; an answer that arrives after the text changed is dropped.
export function Search({ onPick }: { onPick: (r: SearchResult) => void }) {
  const [text, setText] = useState("");
  const [results, setResults] = useState<SearchResult[] | null>(null);
  const timer = useRef<number | undefined>(undefined);
  const asked = useRef(0);

  useEffect(() => () => window.clearTimeout(timer.current), []);

  const change = (value: string) => {
    setText(value);
    window.clearTimeout(timer.current);
    const ask = ++asked.current;
    const q = value.trim();
    if (q.length < 2) {
      setResults(null);
      return;
    }
    timer.current = window.setTimeout(() => {
      noc.search(q).then(
        (list) => ask === asked.current && setResults(Array.isArray(list) ? list : []),
        () => ask === asked.current && setResults([]),
      );
    }, searchDelayMs);
  };

  const pick = (r: SearchResult) => {
    change("");
    onPick(r);
  };

  return (
    <div className="relative w-full md:w-auto">
      <TextField
        type="search"
        label="buscar"
        placeholder="buscar host, app, alerta…"
        width="search"
        value={text}
        onChange={change}
        onKeyDown={(e) => e.key === "Escape" && change("")}
      />
      {results !== null && (
        <div role="listbox" aria-label="resultados" className="absolute left-0 right-0 z-20 mt-1 rounded-lg border border-slate-700 bg-slate-900 p-1 shadow-xl md:left-auto md:w-96">
          {results.length === 0 ? (
            <p className="px-3 py-2 text-sm text-slate-400">Nada encontrado.</p>
          ) : (
            results.map((r) => (
              <button
                key={`${r.kind}:${r.id}`}
                role="option"
                aria-selected={false}
                type="button"
                onClick={() => pick(r)}
                className="flex w-full flex-col rounded px-3 py-1.5 text-left text-sm hover:bg-slate-800 focus:bg-slate-800 focus:outline-none"
              >
                <span>
                  <span className="mr-2 text-xs uppercase text-slate-500">{r.kind}</span>
                  {r.label}
                  {r.detail && <span className="ml-2 text-slate-400">{r.detail}</span>}
                </span>
                {(r.datacenter || r.cluster) && (
                  <span className="text-xs text-slate-500">{[r.datacenter, r.cluster].filter(Boolean).join(" / ")}</span>
                )}
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}
