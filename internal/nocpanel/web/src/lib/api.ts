// The one request function every screen uses. The session is the operator
// cookie of this origin; a 401 anywhere but the login and the bootstrap means
// the session is gone, and the shell answers the "noc:logout" event by
// showing the sign-in form again.

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

const unauthenticatedPaths = new Set(["/v1/noc/login", "/v1/noc/bootstrap"]);

export async function api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const init: RequestInit = { method, credentials: "include" };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  if (res.status === 401 && !unauthenticatedPaths.has(path)) {
    window.dispatchEvent(new Event("noc:logout"));
    throw new ApiError("sessão expirada", 401);
  }
  if (!res.ok) {
    let message = `HTTP ${res.status}`;
    try {
      const answer: unknown = await res.json();
      if (answer && typeof answer === "object" && typeof (answer as { error?: unknown }).error === "string") {
        const text = (answer as { error: string }).error;
        if (text !== "") message = text;
      }
    } catch {
      // not JSON: the status is all there is to say
    }
    throw new ApiError(message, res.status);
  }
  if (res.status === 204) return undefined as T;
  return (await res.json()) as T;
}

// A query string of the parameters that are set and non-empty.
export function query(params: Record<string, string | undefined | null>): string {
  const q = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== "") q.set(key, value);
  }
  const text = q.toString();
  return text === "" ? "" : `?${text}`;
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
