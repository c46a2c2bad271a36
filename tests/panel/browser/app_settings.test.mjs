// An application's settings and replicas against the real server: what each
// action sends, and what is refused before anything is sent.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { after } from "node:test";
import { api, fakeSecretsPool, newPage, signInWithKey, signUp, serverAndBrowser } from "../../web/harness.mjs";

let pool = null;
const env = serverAndBrowser({
  ready: async ({ server }) => {
    pool = await fakeSecretsPool(server);
  },
});
after(async () => {
  await pool?.close();
});

// A tenant with one image application "api", opened on the given tab
// once prepare(appID, tenant) is done.
async function openApp(tab, prepare = () => {}) {
  const tenant = await signUp(env.server.publicURL, "Conf");
  const created = await api(env.server.publicURL, "POST", "/v1/apps", { name: "API", slug: "api", image: "nginx:1.27", port: 80, memory_mib: 256, vcpus: 1, restart_policy: "always", env: { OLD: "1" } }, tenant.apiKey);
  assert.equal(created.status, 201, created.text);
  await prepare(created.json.id, tenant);
  const { context, page } = await newPage(env.browser, env.server.publicURL);
  await signInWithKey(page, tenant.apiKey);
  await page.goto("/");
  await page.getByRole("navigation", { name: "Seções" }).getByRole("button", { name: "Apps", exact: true }).click();
  await page.locator('[data-app="api"]').click();
  await page.getByTestId("app-name").waitFor();
  if (tab) await page.getByRole("tab", { name: tab }).click();
  return { tenant, appID: created.json.id, context, page };
}

// Every PATCH of the application, in order.
function patches(page, appID) {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() === "PATCH" && new URL(r.url()).pathname === `/v1/apps/${appID}`) seen.push(JSON.parse(r.postData()));
  });
  return seen;
}

describe("application settings", () => {
  it("saves only the KEY=VALUE lines of the environment text", async () => {
    const { appID, context, page } = await openApp("Configurações");
    const sent = patches(page, appID);
    await page.getByLabel("Variáveis de ambiente").fill("=x\nA = 1\nnoeq\n\n");
    await page.getByRole("button", { name: "Salvar env" }).click();
    await page.getByTestId("banner").filter({ hasText: "Env salvo — faça um novo deploy para aplicar" }).waitFor();
    assert.deepEqual(sent, [{ env: { A: "1" } }]);
    const stored = await api(env.server.publicURL, "GET", `/v1/apps/${appID}`, undefined, (await page.evaluate(() => localStorage.getItem("quorvel_api_key"))) ?? "");
    assert.deepEqual(stored.json.env, { A: "1" });
    await context.close();
  });

  it("keeps replicas within 1..32: plus at 32 sends nothing", async () => {
    const { appID, context, page } = await openApp(undefined, (id) => env.server.sql(`UPDATE apps SET replicas = 32 WHERE id = '${id}'`));
    await page.getByTestId("replicas").filter({ hasText: "32" }).waitFor();
    const sent = patches(page, appID);
    await page.getByRole("button", { name: "Mais uma réplica" }).click();
    const minus = page.waitForRequest((r) => r.method() === "PATCH");
    await page.getByRole("button", { name: "Menos uma réplica" }).click();
    await minus;
    assert.deepEqual(sent, [{ replicas: 31 }]);
    await page.getByTestId("replicas").filter({ hasText: "31" }).waitFor();
    await context.close();
  });

  it("deletes the application only once its slug is typed", async () => {
    const { appID, context, page } = await openApp("Configurações");
    const del = page.getByRole("button", { name: "Excluir app" });
    await page.getByText("Digite o slug do app para confirmar a exclusão").waitFor();
    assert.equal(await del.isDisabled(), true);
    await page.getByLabel("Slug do app").fill("ap");
    assert.equal(await del.isDisabled(), true);
    await page.getByLabel("Slug do app").fill("api");
    const sent = page.waitForRequest((r) => r.method() === "DELETE" && new URL(r.url()).pathname === `/v1/apps/${appID}`);
    await del.click();
    await sent;
    await page.getByText("Nenhum app ainda", { exact: false }).waitFor();
    await context.close();
  });

  it("creates an encrypted variable named by its slug rule and links it", async () => {
    const { appID, context, page } = await openApp("Configurações");
    const secretPosts = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && new URL(r.url()).pathname === "/v1/secrets") secretPosts.push(r);
    });
    await page.getByLabel("Nome da variável").fill("db-pass");
    await page.getByLabel("Valor").fill("s3cr3t");
    await page.getByRole("button", { name: "Criar variável" }).click();
    await page.getByRole("alert").filter({ hasText: "Nome da variável inválido — use letras, números e _ (ex.: DB_PASSWORD)" }).waitFor();
    assert.equal(secretPosts.length, 0);

    const sent = patches(page, appID);
    await page.getByLabel("Nome da variável").fill("DB_PASS");
    const linked = page.waitForRequest((r) => r.method() === "PATCH");
    await page.getByRole("button", { name: "Criar variável" }).click();
    await linked;
    assert.equal(secretPosts.length, 1);
    assert.deepEqual(JSON.parse(secretPosts[0].postData()), { slug: "api-db-pass", value: "s3cr3t" });
    assert.deepEqual(sent, [{ secrets: [{ slug: "api-db-pass", env: "DB_PASS" }] }]);
    assert.deepEqual(pool.writes.map((w) => w.body), [{ data: { value: "s3cr3t" } }]);
    await page.getByTestId("banner").filter({ hasText: "Variável criptografada criada e vinculada ao app — faça um novo deploy para aplicá-la" }).waitFor();
    await context.close();
  });

  // One secret referenced under two names: what a reveal or a rotation
  // answers opens under the row whose button asked, never under the other.
  it("shows a revealed or rotated value only under the row that asked for it", async () => {
    const { context, page } = await openApp("Configurações", async (appID, tenant) => {
      const secret = await api(env.server.publicURL, "POST", "/v1/secrets", { slug: "api-shared", value: "first-value" }, tenant.apiKey);
      assert.equal(secret.status, 201, secret.text);
      const refs = [
        { slug: "api-shared", env: "DB_PASS" },
        { slug: "api-shared", env: "PGPASSWORD" },
      ];
      const linked = await api(env.server.publicURL, "PATCH", `/v1/apps/${appID}`, { secrets: refs }, tenant.apiKey);
      assert.equal(linked.status, 204, linked.text);
    });
    page.on("dialog", (d) => void d.accept());
    const rows = page.locator('[data-secret="api-shared"]');
    const asking = rows.filter({ hasText: "PGPASSWORD" });
    const other = rows.filter({ hasText: "DB_PASS" });
    await other.waitFor();
    for (const [button, method, path, stored] of [
      ["Revelar", "GET", /^\/v1\/secrets\/[0-9a-f-]+$/, "first-value"],
      ["Rotacionar", "POST", /^\/v1\/secrets\/[0-9a-f-]+\/rotate$/, undefined],
    ]) {
      const answered = page.waitForResponse((r) => r.request().method() === method && path.test(new URL(r.url()).pathname));
      await asking.getByRole("button", { name: button }).click();
      const response = await answered;
      assert.equal(response.status(), 200, button);
      const { value } = await response.json();
      assert.ok(value, button);
      if (stored) assert.equal(value, stored);
      await asking.locator("code").filter({ hasText: value }).waitFor();
      assert.equal(await other.getByText("Mostrado uma única vez", { exact: false }).count(), 0, button);
      assert.equal(await other.getByText(value).count(), 0, button);
    }
    await context.close();
  });
});
