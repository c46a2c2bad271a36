// The databases section against the real server: creation with its
// one-time connection card, the hidden password of "Conexão", and the
// guards of "Configurações". Rows are brought to running by SQL, where the
// worker and the agent would write them.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Agent, api, banner, navTo, nextBody, openConsole, recordRequests, screenshot, serverAndBrowser, signUp } from "../../web/harness.mjs";

const env = serverAndBrowser({
  extraEnv: { NODE_TTL: "1h" },
  ready: async ({ server }) => {
    await new Agent(server.internalURL, "db-node-1", "127.0.0.1").register();
  },
});

const CLIPBOARD = ["clipboard-read", "clipboard-write"];
const open = (tenant, options) => openConsole(env.browser, env.server.publicURL, tenant, options);

async function createDatabase(tenant, slug, sizeMB = 1024) {
  const versions = (await api(env.server.publicURL, "GET", "/v1/databases/versions", undefined, tenant.apiKey)).json.versions;
  const res = await api(env.server.publicURL, "POST", "/v1/databases", { slug, version: versions[0], size_mb: sizeMB }, tenant.apiKey);
  assert.equal(res.status, 201, res.text);
  return res.json;
}

// As the worker leaves a booted database: running on a VM whose address
// is on loopback, so a manual backup's dump never leaves this machine.
function markRunning(id) {
  env.server.sql(`UPDATE databases SET status = 'running', vm_ip = '127.0.0.9' WHERE id = '${id}'`);
  env.server.sql(`UPDATE volumes SET status = 'ready' WHERE id = (SELECT volume_id FROM databases WHERE id = '${id}')`);
}

async function openDetail(page, slug, tab) {
  await navTo(page, "Bancos de dados").click();
  await page.locator(`[data-service="${slug}"]`).click();
  await page.getByTestId("service-name").filter({ hasText: slug }).waitFor();
  await page.getByRole("tab", { name: tab }).click();
}

describe("database list", () => {
  it("creates with the first offered version and XS, shows the connection once, and refreshes every 15 seconds", async () => {
    const tenant = await signUp(env.server.publicURL, "Dados");
    const versions = (await api(env.server.publicURL, "GET", "/v1/databases/versions", undefined, tenant.apiKey)).json.versions;
    const { context, page } = await open(tenant, { clock: true });
    await navTo(page, "Bancos de dados").click();
    await page.getByRole("button", { name: "Novo banco" }).click();
    const dialog = page.getByRole("dialog");
    assert.equal(await dialog.getByRole("button", { name: "Criar" }).isDisabled(), true);
    await dialog.getByLabel("Slug").fill("shop");
    const sent = nextBody(page, "POST", "/v1/databases");
    await dialog.getByRole("button", { name: "Criar" }).click();
    assert.deepEqual(await sent, { slug: "shop", version: versions[0], size_mb: 512 });

    const card = page.getByTestId("one-time-connection");
    await card.getByText("Conexão (mostrada uma única vez):").waitFor();
    assert.match(await card.getByTestId("connection-string").textContent(), /^postgres:\/\/[^:/]+:••••••••@/);
    const row = page.locator('[data-service="shop"]');
    await row.getByText("sem backup").waitFor();

    await card.getByRole("button", { name: "Dispensar" }).click();
    await card.waitFor({ state: "detached" });

    // The list is asked again every 15 seconds.
    env.server.sql(`UPDATE databases SET status = 'running', last_backup_at = now() WHERE slug = 'shop'`);
    await page.clock.runFor(15000);
    await row.getByText("running").waitFor();
    await row.getByText(/^backup /).waitFor();

    await page.reload();
    await navTo(page, "Bancos de dados").click();
    await row.waitFor();
    assert.equal(await page.getByTestId("one-time-connection").count(), 0);
    await context.close();
  });
});

describe("database detail", () => {
  it("hides the password in Conexão until revealed, copies the whole string, and keeps it out of the examples", async () => {
    const tenant = await signUp(env.server.publicURL, "Conn");
    const db = await createDatabase(tenant, "main");
    markRunning(db.id);
    const full = (await api(env.server.publicURL, "GET", `/v1/databases/${db.id}`, undefined, tenant.apiKey)).json.connection_string;
    const password = full.slice(full.indexOf(":", "postgres://".length) + 1, full.lastIndexOf("@"));
    assert.ok(password.length > 8, full);

    const { context, page } = await open(tenant, { permissions: CLIPBOARD });
    await openDetail(page, "main", "Conexão");
    const shown = page.getByTestId("connection-string");
    await shown.waitFor();
    assert.equal(await shown.textContent(), full.replace(`:${password}@`, ":••••••••@"));
    assert.doesNotMatch(await page.getByTestId("connection-examples").textContent(), new RegExp(password));
    const shot = await screenshot(env.browser, page, "tenant-database-connection", { background: "light" });
    assert.deepEqual(shot.problems, [], shot.file);

    await page.getByRole("button", { name: "Copiar" }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), full);
    await page.getByRole("button", { name: "Mostrar" }).click();
    assert.equal(await shown.textContent(), full);
    await context.close();
  });

  it("offers promotion to a replica and a new replica to a primary", async () => {
    const tenant = await signUp(env.server.publicURL, "Repl");
    for (const [slug, offered, absent] of [
      ["orders", "Criar réplica", "Promover a primário"],
      ["orders-repl-2", "Promover a primário", "Criar réplica"],
    ]) {
      markRunning((await createDatabase(tenant, slug)).id);
      const { context, page } = await open(tenant);
      await openDetail(page, slug, "Configurações");
      const button = page.getByRole("button", { name: offered });
      await button.waitFor();
      assert.equal(await button.isEnabled(), true, slug);
      assert.equal(await page.getByRole("button", { name: absent }).count(), 0, slug);
      await context.close();
    }
  });

  it("guards the settings: volume presets, the growth ceiling, the typed restore, and a backup's extra refresh", async () => {
    const tenant = await signUp(env.server.publicURL, "Guard");
    const db = await createDatabase(tenant, "ledger", 1024);
    markRunning(db.id);
    const { context, page } = await open(tenant, { clock: true });
    await openDetail(page, "ledger", "Configurações");

    // Only sizes above the current 1024 MiB can be chosen.
    const presets = page.getByTestId("volume-presets").getByRole("button");
    assert.deepEqual(await presets.evaluateAll((bs) => bs.map((b) => b.disabled)), [true, true, false, false, false, false]);

    // A ceiling equal to the volume is refused before any request.
    const autoscalePath = `/v1/apps/${db.app_id}/volumes/${db.volume_id}/autoscale`;
    const patches = recordRequests(page, "PATCH", autoscalePath);
    await page.getByRole("switch").check();
    await page.getByLabel("Teto máximo (MiB)").fill("1024");
    await page.getByRole("button", { name: "Salvar crescimento automático" }).click();
    await banner(page, "failure", "O teto máximo deve ser maior que o volume atual (1024 MiB)").waitFor();
    assert.equal(patches.length, 0);
    await page.getByLabel("Teto máximo (MiB)").fill("4096");
    await page.getByLabel("Limite de uso (%)").fill("");
    const sent = nextBody(page, "PATCH", autoscalePath);
    await page.getByRole("button", { name: "Salvar crescimento automático" }).click();
    assert.deepEqual(await sent, { enabled: true, max_size_mb: 4096 });
    await page.getByTestId("banner").filter({ hasText: "Crescimento automático ativado" }).waitFor();

    const restore = page.getByRole("button", { name: "Restaurar backup" });
    for (const [typed, enabled] of [
      ["", false],
      ["restaura", false],
      ["Restaurar", false],
      ["restaurar", true],
    ]) {
      await page.getByLabel("Digite restaurar para confirmar").fill(typed);
      assert.equal(await restore.isEnabled(), enabled, typed);
    }

    // Time stands still from here: only the extra refresh 8 seconds after
    // the backup can show the backup's date (the regular round is 15).
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.getByRole("button", { name: "Fazer backup agora" }).click();
    await page.getByTestId("banner").filter({ hasText: "Backup manual iniciado — Último backup será atualizado ao concluir" }).waitFor();
    env.server.sql(`UPDATE databases SET last_backup_at = now() WHERE id = '${db.id}'`);
    assert.equal(await page.getByTestId("last-backup").textContent(), "nunca");
    await page.clock.runFor(8000);
    await page.getByTestId("last-backup").filter({ hasNotText: "nunca" }).waitFor();
    await context.close();
  });
});
