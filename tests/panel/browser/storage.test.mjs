// The domains, volumes and deployments sections against the real server.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Agent, createApp as createAppOf, navTo, nextBody, openConsole, ROUTE_DOMAIN, serverAndBrowser, signUp } from "../../web/harness.mjs";

const env = serverAndBrowser({
  extraEnv: { NODE_TTL: "1h" },
  ready: async ({ server }) => {
    await new Agent(server.internalURL, "storage-node-1", "127.0.0.1").register();
  },
});

const open = (tenant, options) => openConsole(env.browser, env.server.publicURL, tenant, options);

async function createApp(tenant, slug, image = "nginx:1.27") {
  return { id: await createAppOf(env.server.publicURL, tenant, slug, { image }) };
}

describe("domains and volumes", () => {
  it("adds a domain to the chosen application with its CNAME target, and creates a volume of 1024 MiB from a size that is not a number", async () => {
    const tenant = await signUp(env.server.publicURL, "Dom");
    await createApp(tenant, "site");
    const shop = await createApp(tenant, "shop");
    const { context, page } = await open(tenant);

    await navTo(page, "Domínios").click();
    const add = page.getByRole("button", { name: "Adicionar" });
    assert.equal(await add.isDisabled(), true);
    await page.getByLabel("App").selectOption({ label: "shop" });
    await page.getByLabel("Domínio").fill("loja.example.com");
    const sent = nextBody(page, "POST", `/v1/apps/${shop.id}/custom-domains`);
    await page.getByLabel("Domínio").press("Enter");
    assert.deepEqual(await sent, { domain: "loja.example.com" });
    const row = page.locator('[data-domain="loja.example.com"]');
    await row.waitFor();
    assert.equal(await row.getByTestId("cname-target").textContent(), `CNAME → shop-${tenant.slug}.${ROUTE_DOMAIN}`);

    await navTo(page, "Volumes").click();
    await page.getByLabel("App").selectOption({ label: "shop" });
    await page.getByLabel("Tamanho (MiB)").fill("abc");
    const volume = nextBody(page, "POST", `/v1/apps/${shop.id}/volumes`);
    await page.getByRole("button", { name: "Criar volume" }).click();
    assert.deepEqual(await volume, { size_mb: 1024 });
    await page.locator("[data-volume]").getByText("1024 MiB").waitFor();
    await context.close();
  });
});

describe("deployments section", () => {
  it("tells a source application to deploy by git or ZIP, and stops a running deployment of an image application", async () => {
    const tenant = await signUp(env.server.publicURL, "Dep");
    // Newest first in the list: "web" is the first application.
    await createApp(tenant, "built", "railpack");
    const web = await createApp(tenant, "web");
    const deployment = env.server.sql(
      `INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_id, vm_ip) SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running', 'vm-web-7', '127.0.0.9' FROM apps a WHERE a.id = '${web.id}' RETURNING id`,
    );
    const { context, page } = await open(tenant);
    await navTo(page, "Deployments").click();

    // The first application is chosen as the list loads.
    const row = page.locator(`[data-deployment="${deployment}"]`);
    await row.getByText("vm-web-7").waitFor();
    await page.getByRole("button", { name: "Deploy agora" }).waitFor();

    const stop = page.waitForRequest((r) => r.method() === "DELETE" && new URL(r.url()).pathname === `/v1/deployments/${deployment}`);
    const relist = page.waitForRequest((r) => r.method() === "GET" && new URL(r.url()).pathname === `/v1/apps/${web.id}/deployments`);
    await row.getByRole("button", { name: "Parar" }).click();
    await stop;
    await relist;
    await row.getByText("stopping").waitFor();

    await page.getByLabel("App").selectOption({ label: "built" });
    await page.getByTestId("banner").filter({ hasText: "Este app usa build por código: faça deploy por git push ou ZIP" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Deploy agora" }).count(), 0);
    await context.close();
  });
});
