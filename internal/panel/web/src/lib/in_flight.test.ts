import { describe, expect, it } from "vitest";
import { inFlightGuard } from "./in_flight";

// A piece of work that settles when the test says so.
function pending() {
  let settle: (ok: boolean) => void = () => {};
  const done = new Promise<void>((resolve, reject) => {
    settle = (ok) => (ok ? resolve() : reject(new Error("refused")));
  });
  return { done, settle };
}

describe("one request per intent", () => {
  it("turns away work while earlier work runs, and lets the next through once it settles, whichever way", async () => {
    const busy: boolean[] = [];
    const run = inFlightGuard((b) => busy.push(b));
    for (const ok of [true, false]) {
      busy.length = 0;
      const started: string[] = [];
      const first = pending();
      const a = run(() => {
        started.push("first");
        return first.done;
      });
      // A second click in the same frame: nothing is awaited in between.
      const b = run(async () => {
        started.push("second");
      });
      await b;
      expect(started).toEqual(["first"]);
      expect(busy).toEqual([true]);

      first.settle(ok);
      if (ok) await a;
      else await expect(a).rejects.toThrow("refused");
      expect(busy).toEqual([true, false]);

      await run(async () => {
        started.push("after");
      });
      expect(started).toEqual(["first", "after"]);
    }
  });
});
