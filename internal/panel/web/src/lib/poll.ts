import { useEffect, useRef } from "react";

// Runs fn now and then every ms milliseconds while the screen is shown; the
// latest fn is called, so it may read fresh state without restarting the
// timer.
export function usePoll(fn: () => void | Promise<void>, ms: number, deps: unknown[] = [], runNow = true): void {
  const latest = useRef(fn);
  latest.current = fn;
  useEffect(() => {
    if (runNow) void latest.current();
    const timer = window.setInterval(() => void latest.current(), ms);
    return () => window.clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ms, runNow, ...deps]);
}
