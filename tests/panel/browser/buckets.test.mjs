// The buckets section against the real server: creation without a quota,
// settings saved as the server keeps them (a quota of any byte count read
// back unchanged), refusals shown as failures, the usage tab of a bucket
// without quota, a new access key shown once (the pool's admin API is a
// fake Garage on loopback) and the snippets' endpoint scheme.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import http from "node:http";
import { after, before, describe, it } from "node:test";
import { api, banner, navTo, nextBody, openConsole, recordRequests, serverAndBrowser, signUp, storagePool } from "../../web/harness.mjs";

// Garage's administration API as far as the server uses it: CreateKey.
const garage = { server: null, created: [] };
const extraEnv = {};
before(async () => {
  garage.server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method !== "POST" || !req.url.startsWith("/v2/CreateKey")) {
        res.writeHead(404).end();
        return;
      }
      garage.created.push(JSON.parse(body || "{}"));
      const answer = { accessKeyId: `GK${randomBytes(12).toString("hex")}`, secretAccessKey: randomBytes(32).toString("hex") };
      res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => garage.server.listen(0, "127.0.0.1", resolve));
  extraEnv.QUORVEL_S3_ADMIN_BASE = `http://127.0.0.1:${garage.server.address().port}`;
});
after(() => garage.server?.close());

const env = serverAndBrowser({
  extraEnv,
  ready: async ({ server }) => {
    await storagePool(server);
  },
});

const open = (tenant, options) => openConsole(env.browser, env.server.publicURL, tenant, options);
const GIB = 1073741824;

async function createBucket(tenant, body) {
  const res = await api(env.server.publicURL, "POST", "/v1/buckets", body, tenant.apiKey);
  assert.equal(res.status, 202, res.text);
  return res.json;
}

async function openDetail(page, slug, tab) {
  await navTo(page, "Buckets").click();
  await page.locator(`[data-bucket="${slug}"]`).click();
  await page.getByTestId("bucket-name").filter({ hasText: `Bucket ${slug}` }).waitFor();
  if (tab) await page.getByRole("tab", { name: tab }).click();
}

async function heldBucket(tenant, id) {
  const res = await api(env.server.publicURL, "GET", `/v1/buckets/${id}`, undefined, tenant.apiKey);
  assert.equal(res.status, 200, res.text);
  return { quota_bytes: res.json.quota_bytes, retention_days: res.json.retention_days };
}

describe("buckets", () => {
  it("creates without quota_bytes for a quota of 0, shows no quota bar, and says so under Uso", async () => {
    const tenant = await signUp(env.server.publicURL, "Arq");
    const { context, page } = await open(tenant);
    await navTo(page, "Buckets").click();
    await page.getByRole("button", { name: "Novo bucket" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Slug").fill("fotos");
    await dialog.getByLabel("Cota (GiB)").fill("0");
    const sent = nextBody(page, "POST", "/v1/buckets");
    await dialog.getByRole("button", { name: "Criar" }).click();
    assert.deepEqual(await sent, { slug: "fotos" });

    const card = page.locator('[data-bucket="fotos"]');
    await card.getByText("provisioning").waitFor();
    assert.equal(await card.getByTestId("quota-bar").count(), 0);
    await card.click();
    await page.getByRole("tab", { name: "Uso" }).click();
    await page.getByText("Este bucket não tem cota").waitFor();
    assert.equal(await page.getByTestId("quota-bar").count(), 0);
    await context.close();
  });

  // The server keeps a quota that an update leaves null: only a bucket
  // without one may save "0", and after a save the screen shows the bucket
  // the server holds (here its status, back to provisioning) at once, with
  // the reload 1.5 seconds later still to come.
  it("saves settings the server honours, refuses to remove a quota, and shows the saved bucket", async () => {
    const tenant = await signUp(env.server.publicURL, "Cfg");
    const kept = await createBucket(tenant, { slug: "logs", quota_bytes: 3 * GIB, retention_days: 30 });
    const free = await createBucket(tenant, { slug: "tmp", retention_days: 7 });
    env.server.sql(`UPDATE s3_buckets SET status = 'ready' WHERE id IN ('${kept.id}', '${free.id}')`);
    const cases = [
      { bucket: kept, slug: "logs", prefill: ["3", "30"], refused: ["0", ""], typed: ["5", ""], sent: { quota_bytes: 5 * GIB, retention_days: null }, shown: ["5", ""] },
      { bucket: free, slug: "tmp", prefill: ["0", "7"], refused: null, typed: ["0", "14"], sent: { quota_bytes: null, retention_days: 14 }, shown: ["0", "14"] },
    ];
    for (const c of cases) {
      const { context, page } = await open(tenant, { clock: true });
      await openDetail(page, c.slug, "Configurações");
      await page.getByTestId("bucket-name").locator("xpath=../..").getByText("ready").waitFor();
      const fields = [page.getByLabel("Cota (GiB)"), page.getByLabel("Retenção (dias)")];
      assert.deepEqual([await fields[0].inputValue(), await fields[1].inputValue()], c.prefill, c.slug);
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
      const patches = recordRequests(page, "PATCH", `/v1/buckets/${c.bucket.id}`);
      const save = page.getByRole("button", { name: "Salvar", exact: true });

      if (c.refused) {
        await fields[0].fill(c.refused[0]);
        await fields[1].fill(c.refused[1]);
        await save.click();
        await banner(page, "failure", "A cota de um bucket não pode ser removida").waitFor();
        assert.equal(patches.length, 0, `${c.slug}: nothing sent`);
        assert.equal(env.server.sql(`SELECT quota_bytes FROM s3_buckets WHERE id = '${c.bucket.id}'`), String(3 * GIB));
      }

      await fields[0].fill(c.typed[0]);
      await fields[1].fill(c.typed[1]);
      const sent = nextBody(page, "PATCH", `/v1/buckets/${c.bucket.id}`);
      await save.click();
      assert.deepEqual(await sent, c.sent, c.slug);
      await banner(page, "notice", "Bucket atualizado: re-provisionando no pool…").waitFor();
      await page.getByTestId("bucket-name").locator("xpath=../..").getByText("provisioning").waitFor();
      assert.deepEqual([await fields[0].inputValue(), await fields[1].inputValue()], c.shown, c.slug);

      const reload = page.waitForRequest((r) => r.method() === "GET" && new URL(r.url()).pathname === `/v1/buckets/${c.bucket.id}`);
      await page.clock.runFor(1500);
      await reload;
      await context.close();
    }
  });

  // The field must read back as the bytes the server holds: a save that
  // leaves it alone sends them unchanged, after a fresh load of the console
  // too. The odd count is no short decimal of GiB.
  it("keeps a quota that is not whole GiB through a fresh load and an untouched save", async () => {
    const tenant = await signUp(env.server.publicURL, "Frac");
    const cases = [
      { slug: "half", created: 3 * GIB, typed: "1.5", held: 1610612736, shown: "1.5" },
      { slug: "odd", created: 1e9, typed: null, held: 1e9, shown: "0.931322574615478515625" },
    ];
    for (const c of cases) {
      const bucket = await createBucket(tenant, { slug: c.slug, quota_bytes: c.created, retention_days: 30 });
      const held = { quota_bytes: c.held, retention_days: 30 };
      const settings = async () => {
        const { context, page } = await open(tenant, { clock: true });
        await openDetail(page, c.slug, "Configurações");
        // No banner expires and no refresh runs while the test reads them.
        await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
        return { context, page, quota: page.getByLabel("Cota (GiB)"), save: page.getByRole("button", { name: "Salvar", exact: true }) };
      };
      const saveSends = async (page, save) => {
        const sent = nextBody(page, "PATCH", `/v1/buckets/${bucket.id}`);
        await save.click();
        const body = await sent;
        await banner(page, "notice", "Bucket atualizado: re-provisionando no pool…").waitFor();
        return body;
      };

      if (c.typed) {
        const { context, page, quota, save } = await settings();
        await quota.fill(c.typed);
        assert.deepEqual(await saveSends(page, save), held, c.slug);
        assert.deepEqual(await heldBucket(tenant, bucket.id), held, c.slug);
        await context.close();
      }

      const { context, page, quota, save } = await settings();
      assert.equal(await quota.inputValue(), c.shown, c.slug);
      assert.equal(await page.getByLabel("Retenção (dias)").inputValue(), "30", c.slug);
      assert.deepEqual(await saveSends(page, save), held, `${c.slug}: untouched save`);
      assert.deepEqual(await heldBucket(tenant, bucket.id), held, c.slug);

      // The server's own refusal (above 2^50 bytes) reads as a failure too,
      // and the held quota stays.
      await quota.fill("2000000");
      await save.click();
      await banner(page, "failure", "quota_bytes must be 1..1125899906842624").waitFor();
      assert.deepEqual(await heldBucket(tenant, bucket.id), held, c.slug);
      await context.close();
    }
  });

  it("shows a new key's secret once, then lists name and access key only", async () => {
    const tenant = await signUp(env.server.publicURL, "Keys");
    await createBucket(tenant, { slug: "media" });
    const { context, page } = await open(tenant);
    await openDetail(page, "media");
    const created = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname.endsWith("/keys"));
    const sent = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname.endsWith("/keys"));
    await page.getByRole("button", { name: "Nova chave" }).click();
    assert.deepEqual(JSON.parse((await sent).postData()), { name: "default" });
    const key = await (await created).json();
    assert.equal(garage.created.at(-1).name, `quorv-${tenant.slug}-default`);

    const card = page.getByTestId("new-key");
    assert.equal(await card.getByTestId("new-access-key").textContent(), key.access_key);
    assert.equal(await card.getByTestId("new-secret-key").textContent(), key.secret_key);
    await card.getByRole("button", { name: "Ocultar" }).click();
    assert.equal(await card.getByTestId("new-secret-key").textContent(), "••••••••");
    await card.getByRole("button", { name: "Dispensar" }).click();
    await card.waitFor({ state: "detached" });

    const listed = page.getByTestId("key-list");
    await listed.getByText(key.access_key).waitFor();
    const text = await listed.textContent();
    assert.match(text, /default/);
    assert.doesNotMatch(text, new RegExp(key.secret_key));
    await context.close();
  });

  it("mints one key for a double click on Nova chave", async () => {
    const tenant = await signUp(env.server.publicURL, "Twice");
    const bucket = await createBucket(tenant, { slug: "uploads" });
    const { context, page } = await open(tenant);
    await openDetail(page, "uploads");
    const minted = garage.created.length;
    const sent = recordRequests(page, "POST", `/v1/buckets/${bucket.id}/keys`);
    await page.getByRole("button", { name: "Nova chave" }).dblclick();
    await page.getByTestId("key-list").locator("[data-key]").first().waitFor();
    await Promise.all(sent.map((r) => r.response()));
    assert.equal(sent.length, 1);
    assert.equal(garage.created.length - minted, 1);
    const keys = await api(env.server.publicURL, "GET", `/v1/buckets/${bucket.id}/keys`, undefined, tenant.apiKey);
    assert.equal(keys.json.length, 1, keys.text);
    await context.close();
  });

  it("puts the secure scheme in front of an endpoint only when it has none", async () => {
    const tenant = await signUp(env.server.publicURL, "Snip");
    const bucket = await createBucket(tenant, { slug: "docs" });
    for (const [endpoint, url] of [
      [undefined, null],
      ["https://s3.quorvel.cloud", "https://s3.quorvel.cloud"],
    ]) {
      const { context, page } = await open(tenant);
      if (endpoint) {
        await page.route(`**/v1/buckets/${bucket.id}`, async (route) => {
          const response = await route.fetch();
          await route.fulfill({ response, json: { ...(await response.json()), endpoint } });
        });
      }
      await openDetail(page, "docs");
      const served = bucket.endpoint;
      const want = url ?? `https://${served}`;
      assert.doesNotMatch(served ?? "", /:\/\//, "outside production the endpoint has no scheme");
      for (const snippet of await page.locator("[data-snippet]").all()) {
        const text = await snippet.textContent();
        assert.match(text, new RegExp(want.replace(/\./g, "\\.")));
        assert.doesNotMatch(text, /https:\/\/https?:\/\//);
      }
      await context.close();
    }
  });
});
