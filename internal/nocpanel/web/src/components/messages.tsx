import { useCallback, useState } from "react";
import { errorText } from "../lib/api";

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

// The red and green lines of a screen, and run(): a failure's message goes
// to the red line, a success text (or the text made from the answer) to the
// green one; the answer is handed back, undefined on failure.
export function useMessages() {
  const [error, setError] = useState<string | null>(null);
  const [ok, setOk] = useState<string | null>(null);
  const run = useCallback(async <T,>(action: () => Promise<T>, success?: string | ((answer: T) => string)): Promise<T | undefined> => {
    setError(null);
    setOk(null);
    try {
      const answer = await action();
      if (success !== undefined) setOk(typeof success === "string" ? success : success(answer));
      return answer;
    } catch (e) {
      setError(errorText(e));
      return undefined;
    }
  }, []);
  return { error, ok, setError, setOk, run };
}
