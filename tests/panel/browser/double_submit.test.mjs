// One request per intent against the real server: a double click on a
// control that creates something, or a second Enter in its field, sends one
// request and leaves one record, in each section that creates.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Agent, api, createApp, navTo, openConsole, recordRequests, serverAndBrowser, signUp } from "../../web/harness.mjs";

const env = serverAndBrowser({
  // Volumes are placed only on a live node.
  extraEnv: { NODE_TTL: "1h" },
  ready: async ({ server }) => {
    await new Agent(server.internalURL, "double-node-1", "127.0.0.1").register();
  },
});

const list = async (tenant, pathname) => (await api(env.server.publicURL, "GET", pathname, undefined, tenant.apiKey)).json ?? [];

async function openApp(page, tab) {
  await navTo(page, "Apps").click();
  await page.locator('[data-app="web"]').click();
  await page.getByTestId("app-name").waitFor();
  await page.getByRole("tab", { name: tab }).click();
}

// Each case opens its screen for a tenant with one image application "web"
// (prepare), repeats its submit (twice) on the request `method path(appID)`,
// waits for what the screen shows once the request is done (shown), and
// counts the records the server holds (records).
const CASES = [
  {
    name: "Novo app's Criar, double-clicked",
    prepare: async (page) => {
      await navTo(page, "Apps").click();
      await page.getByRole("button", { name: "Novo app" }).click();
      await page.getByRole("dialog").getByLabel("Nome").fill("Loja");
      await page.getByRole("dialog").getByLabel("Imagem", { exact: true }).fill("nginx:1.27");
    },
    twice: (page) => page.getByRole("dialog").getByRole("button", { name: "Criar" }).dblclick(),
    method: "POST",
    path: () => "/v1/apps",
    shown: (page) => page.locator('[data-app="loja"]'),
    records: async (tenant) => (await list(tenant, "/v1/apps")).filter((a) => a.slug === "loja").length,
  },
  {
    name: "Volumes' Criar volume, double-clicked",
    prepare: async (page) => {
      await navTo(page, "Volumes").click();
      await page.getByLabel("App").selectOption({ label: "web" });
    },
    twice: (page) => page.getByRole("button", { name: "Criar volume" }).dblclick(),
    method: "POST",
    path: (appID) => `/v1/apps/${appID}/volumes`,
    shown: (page) => page.locator("[data-volume]").first(),
    records: async (tenant, appID) => (await list(tenant, `/v1/apps/${appID}/volumes`)).length,
  },
  {
    name: "Domínios' Adicionar, double-clicked",
    prepare: async (page) => {
      await navTo(page, "Domínios").click();
      await page.getByLabel("App").selectOption({ label: "web" });
      await page.getByLabel("Domínio").fill("click.example.com");
    },
    twice: (page) => page.getByRole("button", { name: "Adicionar" }).dblclick(),
    method: "POST",
    path: (appID) => `/v1/apps/${appID}/custom-domains`,
    shown: (page) => page.locator('[data-domain="click.example.com"]'),
    records: async (tenant, appID) => (await list(tenant, `/v1/apps/${appID}/custom-domains`)).length,
  },
  {
    name: "Domínios' field, Enter pressed twice",
    prepare: async (page) => {
      await navTo(page, "Domínios").click();
      await page.getByLabel("App").selectOption({ label: "web" });
      await page.getByLabel("Domínio").fill("enter.example.com");
    },
    twice: async (page) => {
      await page.getByLabel("Domínio").press("Enter");
      await page.getByLabel("Domínio").press("Enter");
    },
    method: "POST",
    path: (appID) => `/v1/apps/${appID}/custom-domains`,
    shown: (page) => page.locator('[data-domain="enter.example.com"]'),
    records: async (tenant, appID) => (await list(tenant, `/v1/apps/${appID}/custom-domains`)).length,
  },
  {
    name: "Deployments' Deploy agora, double-clicked",
    prepare: async (page) => {
      await navTo(page, "Deployments").click();
      await page.getByRole("button", { name: "Deploy agora" }).waitFor();
    },
    twice: (page) => page.getByRole("button", { name: "Deploy agora" }).dblclick(),
    method: "POST",
    path: (appID) => `/v1/apps/${appID}/deployments`,
    shown: (page) => page.locator("[data-deployment]").first(),
    records: async (tenant, appID) => (await list(tenant, `/v1/apps/${appID}/deployments`)).length,
  },
  {
    name: "an application's Imagens' Adicionar, double-clicked",
    prepare: async (page) => {
      await openApp(page, "Imagens");
      await page.getByPlaceholder("registry/imagem:tag").fill("nginx:1.28");
    },
    twice: (page) => page.getByRole("button", { name: "Adicionar" }).dblclick(),
    method: "POST",
    path: (appID) => `/v1/apps/${appID}/images`,
    shown: (page) => page.getByText("nginx:1.28", { exact: true }),
    records: async (tenant, appID) => (await list(tenant, `/v1/apps/${appID}/images`)).filter((i) => i.image === "nginx:1.28").length,
  },
  {
    name: "an application's custom domain Adicionar, double-clicked",
    prepare: async (page) => {
      await openApp(page, "Configurações");
      await page.getByPlaceholder("app.exemplo.com.br").fill("own.example.com");
    },
    twice: (page) => page.getByRole("button", { name: "Adicionar" }).dblclick(),
    method: "POST",
    path: (appID) => `/v1/apps/${appID}/custom-domains`,
    shown: (page) => page.getByText("own.example.com", { exact: true }),
    records: async (tenant, appID) => (await list(tenant, `/v1/apps/${appID}/custom-domains`)).length,
  },
];

describe("one request per intent", () => {
  for (const c of CASES) {
    it(`${c.name} sends one request and creates one record`, async () => {
      const tenant = await signUp(env.server.publicURL, "Duplo");
      const appID = await createApp(env.server.publicURL, tenant, "web");
      const { context, page } = await openConsole(env.browser, env.server.publicURL, tenant);
      await c.prepare(page);
      const sent = recordRequests(page, c.method, c.path(appID));
      await c.twice(page);
      await c.shown(page).waitFor();
      // Whatever was sent has been answered before the server is counted.
      await Promise.all(sent.map((r) => r.response()));
      assert.equal(sent.length, 1, "requests sent");
      assert.equal(await c.records(tenant, appID), 1, "records held");
      await context.close();
    });
  }
});
