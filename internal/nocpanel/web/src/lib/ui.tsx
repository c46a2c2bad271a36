import { useEffect, useRef } from "react";

// A failure's message: one red line.
export function ErrorLine({ text }: { text?: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" className="text-sm text-red-400">
      {text}
    </p>
  );
}

// A success message: one green line.
export function OkLine({ text }: { text?: string | null }) {
  if (!text) return null;
  return (
    <p role="status" className="text-sm text-emerald-400">
      {text}
    </p>
  );
}

// Runs load now and every intervalMs while the calling screen is shown; the
// timer stops when the screen is left or deps change. load always sees the
// latest closure.
export function usePoll(load: () => void | Promise<void>, intervalMs: number, deps: unknown[] = []) {
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => {
    void latest.current();
    const timer = window.setInterval(() => void latest.current(), intervalMs);
    return () => window.clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [intervalMs, ...deps]);
}
