// How screens act on the API: one request, its message in the banner, then
// a fresh look (the screen's own, else the loader's); a failure goes to
// the banner instead.
import { useEffect, useState } from "react";
import { api } from "./lib/api";
import { useInFlight } from "./lib/in_flight";
import { usePoll } from "./lib/poll";
import { useStore, type Collections, type PolledList } from "./store";

export function useAction(then?: () => Promise<void>) {
  const store = useStore();
  return async <T>(send: () => Promise<T>, say?: (answer: T) => string): Promise<boolean> => {
    try {
      const answer = await send();
      if (say) store.say(say(answer));
      await (then ?? store.reload)();
      return true;
    } catch (e) {
      store.fail(e);
      return false;
    }
  };
}

// Deletes after the tenant confirms `question` (when given).
export function useRemove(then?: () => Promise<void>) {
  const act = useAction(then);
  return async (path: string, question?: string): Promise<boolean> => {
    if (question && !window.confirm(question)) return false;
    return act(() => api("DELETE", path));
  };
}

// Lists and detail screens are asked again every 15 seconds.
export const REFRESH_MS = 15000;

// A loaded list that its section asks again every 15 seconds while shown;
// a failed round is left to the next.
export function usePolledList(kind: PolledList) {
  const store = useStore();
  usePoll(
    async () => {
      try {
        store.setList(kind, ((await api<Collections[typeof kind]>("GET", `/v1/${kind}`)) ?? []) as Collections[typeof kind]);
      } catch {
        // the next round tries again
      }
    },
    REFRESH_MS,
    [kind],
    false,
  );
}

// A list that belongs to one screen, read from path when the screen opens
// and whenever path changes; load reads it again (after the screen's own
// actions). A failure goes to the banner.
export function useLoadedList<T>(path: string): [T[], () => Promise<void>] {
  const store = useStore();
  const [items, setItems] = useState<T[]>([]);
  const load = async () => {
    try {
      setItems((await api<T[]>("GET", path)) ?? []);
    } catch (e) {
      store.fail(e);
    }
  };
  useEffect(() => {
    void load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path]);
  return [items, load];
}

// A creation dialog's submit: `sending` while its request runs, and a
// second "Criar" meanwhile sends nothing (lib/in_flight.ts); the loader
// runs after a success.
export function useCreate(): [boolean, (send: () => Promise<unknown>) => Promise<void>] {
  const act = useAction();
  const [sending, runOnce] = useInFlight();
  return [sending, (send) => runOnce(() => act(send))];
}
