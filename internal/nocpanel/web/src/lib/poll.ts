import { useEffect, useRef } from "react";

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
