// One request per intent. A control that creates or changes something runs
// its work through a guard that turns work away while the work it last let
// through is still running. The guard is a plain flag, read and set in the
// same synchronous step as the click or key press: a double click or a
// second Enter lands before React re-renders the disabled control, so
// component state alone would let both through.
//
// The tenant console keeps a guard of the same shape in its own build
// (internal/panel/web/src/lib/in_flight.ts): the two consoles share no code.
import { useRef, useState } from "react";

export type RunOnce = (work: () => unknown) => Promise<void>;

// onBusy hears true when work that answered a promise starts waiting and
// false when that promise has settled (either way); a failure of the work
// still reaches the caller. Work that answers no promise (a button that
// only opens or closes something) is done at once: it never reads as busy
// and leaves the guard free.
export function inFlightGuard(onBusy: (busy: boolean) => void = () => {}): RunOnce {
  let running = false;
  return async (work) => {
    if (running) return;
    running = true;
    let waited = false;
    try {
      const result = work();
      if (!isPromiseLike(result)) return;
      waited = true;
      onBusy(true);
      await result;
    } finally {
      running = false;
      if (waited) onBusy(false);
    }
  };
}

function isPromiseLike(value: unknown): value is PromiseLike<unknown> {
  return typeof value === "object" && value !== null && typeof (value as { then?: unknown }).then === "function";
}

// The guard of one control (a form's submit and its Enter, a row's button):
// busy while its work runs, for the disabled state.
export function useInFlight(): [boolean, RunOnce] {
  const [busy, setBusy] = useState(false);
  const guard = useRef<RunOnce | null>(null);
  guard.current ??= inFlightGuard(setBusy);
  return [busy, guard.current];
}
