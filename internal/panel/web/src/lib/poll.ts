import { useCallback, useEffect, useRef } from "react";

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

// Runs fn once, ms milliseconds from now, unless the screen is gone by
// then: the extra refresh after an action whose effect lands later.
export function useLater(): (fn: () => void | Promise<void>, ms: number) => void {
  const timers = useRef<number[]>([]);
  useEffect(() => () => timers.current.forEach((t) => window.clearTimeout(t)), []);
  return useCallback((fn, ms) => {
    const t = window.setTimeout(() => {
      timers.current = timers.current.filter((x) => x !== t);
      void fn();
    }, ms);
    timers.current.push(t);
  }, []);
}
