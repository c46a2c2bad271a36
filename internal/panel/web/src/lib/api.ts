// The three ways the console talks to the tenant API. Screens pick one per
// operation: the common client signs the tenant out on 401, direct requests
// and the loader's reads only report it.

export const SESSION_KEY = "quorvel_session";
export const API_KEY_KEY = "quorvel_api_key";
export const LOGOUT_EVENT = "quorvel:logout";

export function credential(): string {
  return localStorage.getItem(SESSION_KEY) || localStorage.getItem(API_KEY_KEY) || "";
}

export function forgetCredentials(): void {
  localStorage.removeItem(SESSION_KEY);
  localStorage.removeItem(API_KEY_KEY);
}

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

type Body = unknown;

function headersFor(body: Body | undefined, bearer: boolean): Record<string, string> {
  const h: Record<string, string> = {};
  const cred = bearer ? credential() : "";
  if (cred) h["Authorization"] = `Bearer ${cred}`;
  if (body !== undefined && !(body instanceof FormData)) h["Content-Type"] = "application/json";
  return h;
}

function encode(body: Body | undefined): BodyInit | undefined {
  if (body === undefined) return undefined;
  if (body instanceof FormData) return body;
  return JSON.stringify(body);
}

async function send(method: string, path: string, body: Body | undefined, bearer: boolean): Promise<Response> {
  return fetch(path, {
    method,
    headers: headersFor(body, bearer),
    body: encode(body),
    credentials: "include",
  });
}

async function errorText(res: Response): Promise<string> {
  try {
    const data = await res.json();
    if (data && typeof data.error === "string" && data.error) return data.error;
  } catch {
    // not JSON: the status says it
  }
  return `HTTP ${res.status}`;
}

async function valueOf<T>(res: Response): Promise<T> {
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

// Style 1: every operation not marked otherwise.
export async function api<T = unknown>(method: string, path: string, body?: Body): Promise<T> {
  const res = await send(method, path, body, true);
  if (res.status === 401) {
    forgetCredentials();
    window.dispatchEvent(new Event(LOGOUT_EVENT));
    throw new ApiError("unauthorized", 401);
  }
  if (!res.ok) throw new ApiError(await errorText(res), res.status);
  return valueOf<T>(res);
}

// Style 2: operations marked direct; a 401 is only a message.
export async function direct<T = unknown>(method: string, path: string, body?: Body): Promise<T> {
  const res = await send(method, path, body, true);
  if (!res.ok) throw new ApiError(await errorText(res), res.status);
  return valueOf<T>(res);
}

// Sign-in operations: direct, and without a bearer.
export async function anonymous<T = unknown>(method: string, path: string, body?: Body): Promise<T> {
  const res = await send(method, path, body, false);
  if (!res.ok) throw new ApiError(await errorText(res), res.status);
  return valueOf<T>(res);
}

// Style 3: the loader's reads.
export async function load<T = unknown>(path: string): Promise<T> {
  const res = await send("GET", path, undefined, true);
  if (!res.ok) throw new ApiError(`HTTP ${res.status}`, res.status);
  return valueOf<T>(res);
}

export function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}
