// The caches section against the real server: the overview's connection
// string (the server's reads carry none, so a TLS string is put into one
// answer with page.route), the eviction policy, failover's guard and the
// certificate authority opened as a page.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Agent, api, navTo, nextBody, openConsole, serverAndBrowser, signUp } from "../../web/harness.mjs";

const env = serverAndBrowser({
  extraEnv: { NODE_TTL: "1h" },
  ready: async ({ server }) => {
    await new Agent(server.internalURL, "cache-node-1", "127.0.0.1").register();
  },
});

const open = (tenant, options) => openConsole(env.browser, env.server.publicURL, tenant, options);

async function createCache(tenant, slug, tier) {
  const versions = (await api(env.server.publicURL, "GET", "/v1/caches/versions", undefined, tenant.apiKey)).json.versions;
  const res = await api(env.server.publicURL, "POST", "/v1/caches", { slug, version: versions[0], size_mb: 512, tier }, tenant.apiKey);
  assert.equal(res.status, 201, res.text);
  return res.json;
}

async function openDetail(page, slug, tab) {
  await navTo(page, "Caches").click();
  await page.locator(`[data-service="${slug}"]`).click();
  await page.getByTestId("service-name").filter({ hasText: slug }).waitFor();
  if (tab) await page.getByRole("tab", { name: tab }).click();
}

describe("cache detail", () => {
  it("shows a real cache as provisioning and saves a new eviction policy alone", async () => {
    const tenant = await signUp(env.server.publicURL, "Sess");
    await createCache(tenant, "sessions", "standalone");
    const { context, page } = await open(tenant);
    await openDetail(page, "sessions");
    await page.getByTestId("connection-string").filter({ hasText: "provisionando…" }).waitFor();

    await page.getByRole("tab", { name: "Configurações" }).click();
    const save = page.getByRole("button", { name: "Salvar", exact: true });
    assert.equal(await save.isDisabled(), true);
    await page.getByLabel("Política de eviction").selectOption("allkeys-lfu");
    const cache = (await api(env.server.publicURL, "GET", "/v1/caches", undefined, tenant.apiKey)).json.find((c) => c.slug === "sessions");
    const sent = nextBody(page, "PATCH", `/v1/caches/${cache.id}`);
    await save.click();
    assert.deepEqual(await sent, { eviction_policy: "allkeys-lfu" });
    await page.getByTestId("banner").filter({ hasText: "Política de eviction atualizada — aplicada no próximo boot sem downtime" }).waitFor();
    await context.close();
  });

  it("hides a TLS string's password until revealed, copies it whole, and opens the authority as a page without a bearer", async () => {
    const tenant = await signUp(env.server.publicURL, "Tls");
    const cache = await createCache(tenant, "secure", "standalone");
    const full = `rediss://default:Vx9-long-secret@secure-${tenant.slug}.quorvel.local:7001`;
    const { context, page } = await open(tenant, { permissions: ["clipboard-read", "clipboard-write"] });
    await page.route(`**/v1/caches/${cache.id}`, async (route) => {
      const response = await route.fetch();
      const json = { ...(await response.json()), connection_string: full, tls_enabled: true };
      await route.fulfill({ response, json });
    });
    await openDetail(page, "secure");
    const shown = page.getByTestId("connection-string");
    await shown.filter({ hasText: "rediss://" }).waitFor();
    assert.equal(await shown.textContent(), `rediss://default:••••••••@secure-${tenant.slug}.quorvel.local:7001`);
    await page.getByRole("button", { name: "Copiar" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), full);
    await page.getByRole("button", { name: "Mostrar" }).click();
    assert.equal(await shown.textContent(), full);

    await page.getByRole("tab", { name: "Configurações" }).click();
    const caPath = `/v1/caches/${cache.id}/ca`;
    const caRequest = context.waitForEvent("request", (r) => new URL(r.url()).pathname === caPath);
    await page.getByRole("button", { name: "Baixar CA da plataforma" }).click();
    const request = await caRequest;
    assert.equal(request.isNavigationRequest(), true);
    assert.equal(request.headers().authorization, undefined);
    await context.close();
  });

  it("offers failover only for a running ha primary", async () => {
    const tenant = await signUp(env.server.publicURL, "Ha");
    const cases = [
      { slug: "hot", tier: "ha", status: "running", offered: true },
      { slug: "warm", tier: "ha", status: "provisioning", offered: false },
      { slug: "solo", tier: "standalone", status: "running", offered: false },
    ];
    for (const c of cases) {
      const cache = await createCache(tenant, c.slug, c.tier);
      env.server.sql(`UPDATE caches SET status = '${c.status}', vm_ip = '127.0.0.9' WHERE id = '${cache.id}'`);
    }
    const { context, page } = await open(tenant);
    for (const c of cases) {
      await openDetail(page, c.slug, "Backup");
      await page.getByRole("button", { name: "Fazer backup agora" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Failover (promover réplica)" }).count(), c.offered ? 1 : 0, c.slug);
      await page.getByRole("button", { name: "Voltar" }).click();
    }
    await context.close();
  });
});
