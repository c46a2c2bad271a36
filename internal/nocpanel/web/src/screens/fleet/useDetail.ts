import { useState } from "react";
import { errorText } from "../../lib/api";
import { usePoll } from "../../lib/poll";

export const detailPollMs = 15000;

// A drill-down's answer, asked on entry and every 15 seconds: a failure
// before the first answer takes the screen over; a later one is shown above
// the last answer. reload asks again at once (after a form's change).
export function useDetail<T>(load: () => Promise<T>, key: string) {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState("");
  const fetchNow = async () => {
    try {
      setData(await load());
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  };
  usePoll(fetchNow, detailPollMs, [key]);
  return { data, error, reload: fetchNow };
}
