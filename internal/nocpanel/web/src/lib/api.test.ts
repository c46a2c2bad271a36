import { afterEach, describe, expect, it, vi } from "vitest";
import { api, ApiError, query } from "./api";

// A window whose events are counted, and a fetch that answers one status.
function stub(status: number, body: string | null, contentType = "application/json") {
  const seen: string[] = [];
  vi.stubGlobal("window", { dispatchEvent: (e: Event) => seen.push(e.type) });
  const fetchMock = vi.fn(async (..._args: unknown[]) => new Response(body, { status, headers: { "Content-Type": contentType } }));
  vi.stubGlobal("fetch", fetchMock);
  return { seen, fetchMock };
}

afterEach(() => vi.unstubAllGlobals());

describe("api", () => {
  it.each([
    { name: "error text of the answer", status: 409, body: '{"error":"drain refused"}', path: "/v1/noc/hosts/x/drain", message: "drain refused", logout: false },
    { name: "no error key", status: 500, body: '{"oops":1}', path: "/v1/noc/fleet", message: "HTTP 500", logout: false },
    { name: "not JSON", status: 502, body: "<html>", path: "/v1/noc/fleet", message: "HTTP 502", logout: false },
    { name: "401 of a screen signs out", status: 401, body: '{"error":"unauthorized"}', path: "/v1/noc/fleet", message: "sessão expirada", logout: true },
    { name: "401 of the login is its own message", status: 401, body: '{"error":"invalid second factor"}', path: "/v1/noc/login", message: "invalid second factor", logout: false },
    { name: "401 of the bootstrap", status: 401, body: "{}", path: "/v1/noc/bootstrap", message: "HTTP 401", logout: false },
  ])("fails with $name", async ({ status, body, path, message, logout }) => {
    const { seen } = stub(status, body);
    const failure = await api("POST", path).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(ApiError);
    expect((failure as ApiError).message).toBe(message);
    expect(seen.includes("noc:logout")).toBe(logout);
  });

  it("sends JSON only with a body and answers 204 with nothing", async () => {
    const { fetchMock } = stub(204, null);
    expect(await api("POST", "/v1/noc/logout")).toBeUndefined();
    expect(fetchMock.mock.calls[0][1]).toEqual({ method: "POST", credentials: "include" });
    stub(200, '{"id":"1"}');
    const again = vi.mocked(fetch) as unknown as typeof fetchMock;
    expect(await api("PUT", "/v1/noc/x", { a: 1 })).toEqual({ id: "1" });
    expect(again.mock.calls[0][1]).toEqual({
      method: "PUT",
      credentials: "include",
      headers: { "Content-Type": "application/json" },
      body: '{"a":1}',
    });
  });
});

describe("query", () => {
  it.each([
    [{}, ""],
    [{ state: "", cluster_id: undefined, datacenter_id: null }, ""],
    [{ state: "active", q: "a b&c" }, "?state=active&q=a+b%26c"],
  ])("%j → %s", (params, want) => expect(query(params)).toBe(want));
});
