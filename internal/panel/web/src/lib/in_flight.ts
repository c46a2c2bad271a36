// One request per intent. A control that creates or changes something
// runs its work through a guard that turns work away while the work it
// last let through is still running. The guard is a plain flag, read and
// set in the same synchronous step as the click or key press: a double
// click or a second Enter lands before React re-renders the disabled
// control, so component state alone would let both through.
import { useRef, useState } from "react";

export type RunOnce = (work: () => Promise<unknown>) => Promise<void>;

// onBusy hears true when work starts and false when it has settled (either
// way); a failure of the work still reaches the caller.
export function inFlightGuard(onBusy: (busy: boolean) => void = () => {}): RunOnce {
  let running = false;
  return async (work) => {
    if (running) return;
    running = true;
    onBusy(true);
    try {
      await work();
    } finally {
      running = false;
      onBusy(false);
    }
  };
}

// The guard of one control (or of controls that share one intent, such as
// a field's Enter and its button): busy while its work runs, for the
// disabled state.
export function useInFlight(): [boolean, RunOnce] {
  const [busy, setBusy] = useState(false);
  const guard = useRef<RunOnce | null>(null);
  guard.current ??= inFlightGuard(setBusy);
  return [busy, guard.current];
}
