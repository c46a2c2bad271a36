// The screens of configuration and governance: credentials and operators
// (admin only), service-level objectives as admin and observer, and the
// release catalogue from a signed release to a paused rollout.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { navTo, nextBody, recordRequests, serverAndBrowser } from "../../web/harness.mjs";
import { bootstrapAdmin, nocAPI, openNoc, operator } from "../../web/noc.mjs";
import { app, cluster, datacenter, host, sample, signedRelease } from "../../web/noc_ops.mjs";

const env = serverAndBrowser({
  ready: async (e) => {
    const admin = await bootstrapAdmin(e.server);
    const observer = await operator(e.server, admin, "observer");
    const releaser = await operator(e.server, admin, "releases");
    const busy = await datacenter(e.server, admin, "dc-rj1");
    const quiet = await datacenter(e.server, admin, "dc-poa1");
    const clusterID = await cluster(e.server, admin, busy, "rj1-a");
    const hostID = host(e.server, clusterID, "rj1-a-h1");
    // 14.42% of the requests failed in every window: 14.4 times the budget of 99%.
    const checkout = app(e.server, clusterID, "checkout");
    sample(e.server, checkout, 90, 0, 0);
    sample(e.server, checkout, 30, 10000, 1442);
    for (const [dc, name] of [[busy, "checkout"], [quiet, "portal"]]) {
      const res = await nocAPI(e.server, "POST", "/v1/noc/slos", { datacenter_id: dc, name, target: 0.99, window_days: 30 }, admin.session);
      if (res.status !== 201) throw new Error(`slo ${name}: ${res.status} ${res.text}`);
    }
    Object.assign(e, { admin, observer, releaser, busy, clusterID, hostID });
  },
});

describe("credentials", () => {
  it("shows a new gateway credential's token once, lists it and revokes it", async () => {
    const { context, page } = await openNoc(env.browser, env.server, env.admin);
    await navTo(page, "Credenciais").click();
    const mintCredential = page.getByRole("button", { name: "Nova credencial" });
    await page.getByLabel("cluster").selectOption({ label: "rj1-a" });
    await page.getByLabel("nome da credencial").fill(" g ");
    assert.equal(await mintCredential.isDisabled(), true);

    await page.getByLabel("nome da credencial").fill("  gw-edge-1 ");
    const body = nextBody(page, "POST", `/v1/noc/clusters/${env.clusterID}/gateway-credentials`);
    const answer = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/gateway-credentials"));
    await mintCredential.click();
    assert.deepEqual(await body, { name: "gw-edge-1" });
    const { token } = await (await answer).json();
    const box = page.getByTestId("secret-box");
    await box.getByText(token, { exact: true }).waitFor();
    await box.getByText(/mostrado uma única vez/).waitFor();
    await box.getByRole("button").click();
    await box.waitFor({ state: "detached" });

    const row = page.getByTestId("credential-row").filter({ hasText: "gw-edge-1" });
    await row.getByRole("button", { name: "revogar" }).click();
    await row.getByText("revogada").waitFor();
    assert.equal(await row.getByRole("button", { name: "revogar" }).count(), 0);

    const enrollment = nextBody(page, "POST", `/v1/noc/clusters/${env.clusterID}/enrollment-tokens`);
    await page.getByRole("button", { name: "Novo enrollment (worker, 24h)" }).click();
    assert.deepEqual(await enrollment, { role: "worker", ttl_hours: 24 });
    await page.getByTestId("secret-box").waitFor();
    const tokenRow = page.getByTestId("token-row").filter({ hasText: "worker" });
    await tokenRow.getByText("não usado").waitFor();
    await tokenRow.getByRole("button", { name: "revogar" }).click();
    await tokenRow.getByText("usado", { exact: true }).waitFor();
    assert.equal(await tokenRow.getByRole("button", { name: "revogar" }).count(), 0);
    await context.close();
  });
});

describe("operators", () => {
  it("wants 12 characters of password, creates an operator and changes its role and access", async () => {
    const { context, page } = await openNoc(env.browser, env.server, env.admin);
    await navTo(page, "Operadores").click();
    const form = page.getByRole("form", { name: "novo operador" });
    const creations = recordRequests(page, "POST", "/v1/noc/operators");
    await form.getByLabel("e-mail").fill("nova@example.com");
    await form.getByLabel("nome").fill("Nova");
    await form.getByLabel("senha").fill("12345678901");
    await form.getByRole("button", { name: "criar" }).click();
    await form.getByText("email + senha 12+ caracteres").waitFor();
    assert.equal(creations.length, 0);

    await form.getByLabel("e-mail").fill("  nova@example.com ");
    await form.getByLabel("senha").fill(" 123456789012");
    await form.getByLabel("papel").selectOption("infra");
    const body = nextBody(page, "POST", "/v1/noc/operators");
    await form.getByRole("button", { name: "criar" }).click();
    assert.deepEqual(await body, { email: "nova@example.com", name: "Nova", password: " 123456789012", role: "infra" });
    await form.getByRole("status").filter({ hasText: "operador criado" }).waitFor();
    assert.equal(await form.getByLabel("e-mail").inputValue(), "");

    const row = page.getByTestId("operator-row").filter({ hasText: "nova@example.com" });
    await row.getByText("sem MFA").waitFor();
    const role = page.waitForRequest((r) => r.method() === "PATCH");
    await row.getByLabel("papel de nova@example.com").selectOption("releases");
    assert.deepEqual(JSON.parse((await role).postData()), { role: "releases" });
    await page.getByRole("status").filter({ hasText: "papel alterado" }).waitFor();
    // The list asked again after the change shows the new role.
    await page.waitForFunction(() => document.querySelector('select[aria-label="papel de nova@example.com"]')?.value === "releases");

    const disable = page.waitForRequest((r) => r.method() === "PATCH");
    await row.getByRole("button", { name: "desabilitar" }).click();
    assert.deepEqual(JSON.parse((await disable).postData()), { disabled: true });
    await row.getByRole("button", { name: "habilitar", exact: true }).waitFor();
    assert.match(await row.getAttribute("class"), /opacity/);
    await context.close();
  });
});

describe("service-level objectives", () => {
  it("shows burn badges and, for an admin only, the form", async () => {
    for (const [who, hasForm] of [[env.admin, true], [env.observer, false]]) {
      const { context, page } = await openNoc(env.browser, env.server, who);
      await navTo(page, "SLOs").click();
      const burning = page.getByTestId("slo-card").filter({ hasText: "checkout" });
      const quiet = page.getByTestId("slo-card").filter({ hasText: "portal" });
      await burning.waitFor();
      const badge = burning.getByTestId("burn-1h");
      assert.equal(await badge.getAttribute("data-level"), "critical", who.email);
      assert.match(await badge.innerText(), /14\.4x$/);
      await burning.getByText("alvo 99.00% · janela 30 dias").waitFor();
      assert.deepEqual(await quiet.locator("[data-testid^=burn-]").allInnerTexts(), ["1h sem dados", "6h sem dados", "3d sem dados"]);
      await quiet.getByText("sem tráfego").waitFor();
      assert.equal(await page.getByRole("form", { name: "novo SLO" }).count(), hasForm ? 1 : 0, who.email);
      if (hasForm) {
        const creations = recordRequests(page, "POST", "/v1/noc/slos");
        const form = page.getByRole("form", { name: "novo SLO" });
        await form.getByLabel("nome").fill("api");
        await form.getByRole("button", { name: "criar" }).click();
        await form.getByText("datacenter + nome obrigatórios").waitFor();
        assert.equal(creations.length, 0);
      }
      await context.close();
    }
  });
});

describe("releases", () => {
  it("publishes a signed release, bundles it unsigned, sets a policy and pauses its rollout", async () => {
    const { context, page } = await openNoc(env.browser, env.server, env.releaser);
    await navTo(page, "Releases").click();
    const r = signedRelease("1.4.0");
    const release = page.getByRole("form", { name: "release" });
    await release.getByLabel("version", { exact: true }).fill(r.version);
    await release.getByLabel("sha256").fill(r.sha256);
    await release.getByLabel("bytes").fill(r.bytes);
    await release.getByLabel("artifact_uri").fill(r.uri);
    await release.getByLabel("signing_key_id").fill("ops-2026");
    await release.getByLabel("signing_public_key").fill(r.key);
    await release.getByLabel("signature").fill(r.signature);
    const body = nextBody(page, "POST", "/v1/noc/releases");
    await release.getByRole("button", { name: "publicar" }).click();
    const sent = await body;
    assert.equal(sent.component, "node-agent");
    assert.equal(sent.bytes, 4096);
    assert.equal(sent.protocol_min, 1);
    assert.equal(sent.protocol_max, 1);
    const published = page.getByRole("status").filter({ hasText: /^publicado: / });
    await published.waitFor();
    const releaseID = (await published.innerText()).slice("publicado: ".length);

    const bundle = page.getByRole("form", { name: "bundle" });
    await bundle.getByLabel("platform_version").fill("1.4.0");
    await bundle.getByLabel("release ids").fill(` ,${releaseID}  , `);
    const bundleBody = nextBody(page, "POST", "/v1/noc/platform-releases");
    await bundle.getByRole("button", { name: "publicar bundle" }).click();
    assert.deepEqual(await bundleBody, { platform_version: "1.4.0", channel: "candidate", release_ids: [releaseID], allow_unsigned: true });
    await page.getByRole("status").filter({ hasText: /^bundle .*: 1 componentes$/ }).waitFor();
    await page.getByTestId("bundle-row").filter({ hasText: "1.4.0" }).getByText("não assinado").waitFor();

    const policy = page.getByRole("form", { name: "política" });
    await policy.getByLabel("datacenter id").fill(env.busy);
    await policy.getByLabel("pinned").check();
    const policyBody = nextBody(page, "PUT", `/v1/noc/datacenters/${env.busy}/release-policy`);
    await policy.getByRole("button", { name: "salvar" }).click();
    assert.deepEqual(await policyBody, { channel: "stable", pinned: true });
    await page.getByTestId("policy").filter({ hasText: "canal stable" }).waitFor();

    await page.getByTestId("release-row").filter({ hasText: "1.4.0" }).getByRole("button", { name: "planejar rollout" }).click();
    const rollout = page.getByRole("form", { name: "rollout" });
    assert.equal(await rollout.getByLabel("release_id").inputValue(), releaseID);
    await rollout.getByLabel("datacenter_id").fill(env.busy);
    await rollout.getByLabel("host ids").fill(env.hostID);
    const rolloutBody = nextBody(page, "POST", "/v1/noc/rollouts");
    await rollout.getByRole("button", { name: "iniciar rollout" }).click();
    assert.deepEqual(await rolloutBody, { release_id: releaseID, datacenter_id: env.busy, host_ids: [env.hostID], batch_size: 1, canary_count: 1 });
    await page.getByRole("status").filter({ hasText: /^rollout .*: 1 alvos$/ }).waitFor();

    const row = page.getByTestId("rollout-row").filter({ hasText: "node-agent" });
    await row.waitFor();
    const paused = page.waitForRequest((q) => q.method() === "POST" && q.url().endsWith("/pause"));
    await row.getByRole("button", { name: "pausar" }).click();
    assert.deepEqual(JSON.parse((await paused).postData()), { reason: "pausa manual" });
    await row.getByText("pausa manual").waitFor();

    await page.getByLabel("filtrar por datacenter id").fill("00000000-0000-0000-0000-00000000beef");
    await row.waitFor({ state: "detached" });
    await context.close();
  });
});
