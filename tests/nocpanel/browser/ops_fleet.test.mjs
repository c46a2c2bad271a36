// The operations screens over a small fleet: draining hosts, incidents,
// alerts with their silences, restore drills and the audit trail, each as
// an operator drives it against the real server.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { navTo, nextBody, recordRequests, serverAndBrowser } from "../../web/harness.mjs";
import { bootstrapAdmin, nocAPI, openNoc, operator } from "../../web/noc.mjs";
import { app, cluster, datacenter, host, runningVM } from "../../web/noc_ops.mjs";

const REFUSAL = "drain refused: no other schedulable node in the cluster and this host still runs workloads";

const env = serverAndBrowser({
  ready: async (e) => {
    const admin = await bootstrapAdmin(e.server);
    const infra = await operator(e.server, admin, "infra");
    const dc = await datacenter(e.server, admin, "dc-sp1");
    const clusterID = await cluster(e.server, admin, dc, "sp1-a");
    const busy = host(e.server, clusterID, "sp1-a-h1");
    runningVM(e.server, app(e.server, clusterID, "web"), clusterID, busy);
    Object.assign(e, { admin, infra, dc, clusterID, busy });
  },
});

// The host rows as the clusters screen shows them: hostname and status.
async function hostRows(page) {
  const rows = page.getByTestId("host-row");
  const out = [];
  for (const row of await rows.all()) out.push((await row.innerText()).replace(/\s+/g, " ").trim());
  return out.sort();
}

describe("clusters and hosts", () => {
  it("refuses to drain the only schedulable host, then drains and undrains it beside a fresh peer", async () => {
    const { context, page } = await openNoc(env.browser, env.server, env.infra);
    await navTo(page, "Clusters & hosts").click();
    const card = page.getByTestId("cluster-card").filter({ hasText: "sp1-a" });
    await card.waitFor();
    await card.click();
    await page.getByTestId("host-row").filter({ hasText: "sp1-a-h1" }).click();
    const detail = page.getByTestId("host-detail");
    await detail.getByText("sp1-a-h1").waitFor();
    const before = await hostRows(page);

    await detail.getByRole("button", { name: "Drain", exact: true }).click();
    const refusal = page.getByRole("alert").filter({ hasText: REFUSAL });
    await refusal.waitFor();
    assert.match(await refusal.getAttribute("class"), /red/);
    assert.deepEqual(await hostRows(page), before);

    host(env.server, env.clusterID, "sp1-a-h2");
    await detail.getByRole("button", { name: "Drain", exact: true }).click();
    const done = page.getByRole("status").filter({ hasText: /^drain: / });
    await done.waitFor();
    const answer = JSON.parse((await done.innerText()).slice("drain: ".length));
    assert.equal(answer.status, "draining");
    assert.equal(answer.running_vms, 1);
    const drained = page.getByTestId("host-row").filter({ hasText: "sp1-a-h1" });
    await drained.filter({ hasText: "draining" }).filter({ hasText: "manutenção" }).waitFor();
    await page.getByTestId("host-row").filter({ hasText: "sp1-a-h2" }).waitFor();

    await detail.getByRole("button", { name: "Undrain", exact: true }).click();
    await page.getByRole("status").filter({ hasText: 'undrain: {"status":"ready"}' }).waitFor();
    await drained.filter({ hasText: "ready" }).waitFor();
    assert.equal(await drained.getByText("manutenção").count(), 0);
    await context.close();
  });
});

describe("incidents", () => {
  it("opens an incident of the chosen title as a warning, then acknowledges and resolves it", async () => {
    const { context, page } = await openNoc(env.browser, env.server, env.infra);
    await navTo(page, "Incidentes").click();
    const creations = recordRequests(page, "POST", "/v1/noc/incidents");
    await page.getByRole("button", { name: "Abrir" }).click();
    await page.getByLabel("título").fill("   ");
    await page.getByRole("button", { name: "Abrir" }).click();
    assert.equal(creations.length, 0);

    await page.getByLabel("título").fill("  disco cheio em sp1-a  ");
    const body = nextBody(page, "POST", "/v1/noc/incidents");
    await page.getByRole("button", { name: "Abrir" }).click();
    assert.deepEqual(await body, { severity: "warning", title: "disco cheio em sp1-a" });
    await page.getByRole("status").filter({ hasText: "incidente aberto" }).waitFor();

    const row = page.getByTestId("incident-row").filter({ hasText: "disco cheio em sp1-a" });
    await row.filter({ hasText: "open" }).waitFor();
    await row.getByRole("button", { name: "reconhecer" }).click();
    await row.filter({ hasText: "acknowledged" }).waitFor();
    assert.equal(await row.getByRole("button", { name: "reconhecer" }).count(), 0);
    await row.getByRole("button", { name: "resolver" }).click();
    await row.filter({ hasText: "resolved" }).waitFor();
    assert.equal(await row.getByRole("button").count(), 0);

    // Another operator's acknowledgement wins the race: the server's word is shown.
    const other = await nocAPI(env.server, "POST", "/v1/noc/incidents", { severity: "critical", title: "rede instável" }, env.admin.session);
    await page.getByRole("tab", { name: "open" }).click();
    const raced = page.getByTestId("incident-row").filter({ hasText: "rede instável" });
    await raced.waitFor();
    await nocAPI(env.server, "POST", `/v1/noc/incidents/${other.json.id}/ack`, undefined, env.admin.session);
    await raced.getByRole("button", { name: "reconhecer" }).click();
    await page.getByRole("alert").filter({ hasText: "incident not in a transitionable state" }).waitFor();
    await context.close();
  });
});

describe("alerts and silences", () => {
  it("says silence is not health while empty, then silences an alert by its fingerprint", async () => {
    const { context, page } = await openNoc(env.browser, env.server, env.infra);
    await navTo(page, "Alertas").click();
    await page.getByText("Nenhum alerta — silêncio não é saúde: confira a idade da telemetria.").waitFor();

    for (const [fingerprint, title] of [
      ["disk-full/sp1-a-h1", "disco cheio"],
      ["nic-flap/sp1-a-h1", "placa de rede oscilando"],
    ]) {
      const res = await nocAPI(env.server, "POST", "/v1/noc/alerts/ingest",
        { cluster_id: env.clusterID, fingerprint, severity: "critical", state: "active", title, origin: "prometheus" }, env.infra.session);
      assert.ok(res.status < 300, res.text);
    }
    await page.getByRole("tab", { name: "todos" }).click();
    const full = page.getByTestId("alert-row").filter({ hasText: "disco cheio" });
    const flapping = page.getByTestId("alert-row").filter({ hasText: "placa de rede oscilando" });
    await full.waitFor();

    await full.getByRole("button", { name: "silenciar" }).click();
    const silences = recordRequests(page, "POST", "/v1/noc/silences");
    const form = page.getByRole("form", { name: "silenciar" });
    await form.getByLabel("motivo").fill("   ");
    await form.getByRole("button", { name: "silenciar" }).click();
    await form.getByText("motivo obrigatório").waitFor();
    assert.equal(silences.length, 0);

    await form.getByLabel("minutos").fill("muito");
    await form.getByLabel("motivo").fill("  troca de disco agendada ");
    const body = nextBody(page, "POST", "/v1/noc/silences");
    await form.getByRole("button", { name: "silenciar" }).click();
    assert.deepEqual(await body, { fingerprint: "disk-full/sp1-a-h1", minutes: 60, reason: "troca de disco agendada" });
    await full.getByText("silenciado").waitFor();
    assert.equal(await flapping.getByText("silenciado").count(), 0);

    const silence = page.getByTestId("silence-row").filter({ hasText: "disk-full/sp1-a-h1" });
    await silence.getByText("troca de disco agendada").waitFor();
    await silence.getByRole("button", { name: "remover" }).click();
    await silence.waitFor({ state: "detached" });
    assert.equal(await full.getByText("silenciado").count(), 0);

    const ack = page.waitForResponse((r) => r.request().method() === "POST" && r.url().endsWith("/v1/noc/alerts/nic-flap%2Fsp1-a-h1/ack"));
    await flapping.getByRole("button", { name: "reconhecer" }).click();
    assert.equal((await ack).status(), 200);
    await context.close();
  });

  it("polls every 15 seconds while shown and stops once the screen is left", async () => {
    const { context, page } = await openNoc(env.browser, env.server, env.infra, { clock: true });
    const isAlerts = (r) => new URL(r.url()).pathname === "/v1/noc/alerts";
    const first = page.waitForResponse(isAlerts);
    await navTo(page, "Alertas").click();
    await first;
    const polls = recordRequests(page, "GET", "/v1/noc/alerts");
    const next = page.waitForResponse(isAlerts);
    await page.clock.runFor(15000);
    await next;
    assert.equal(polls.length, 1);

    await navTo(page, "Auditoria").click();
    await page.clock.runFor(60000);
    // A request sent now is seen after any the left screen might still send.
    const marker = page.waitForResponse((r) => new URL(r.url()).searchParams.get("actor") === "marker");
    await page.getByLabel("ator").fill("marker");
    await marker;
    assert.equal(polls.length, 1);
    await context.close();
  });
});

describe("backups, drills and audit", () => {
  it("records a restore drill and finds it in the audit trail by its action prefix", async () => {
    const { context, page } = await openNoc(env.browser, env.server, env.infra);
    await navTo(page, "Backups & certs").click();
    await page.getByText(/^Wildcard: /).waitFor();
    const drills = recordRequests(page, "POST", "/v1/noc/restores");
    const form = page.getByRole("form", { name: "restore drill" });
    await form.getByLabel("recurso").fill("  ");
    await form.getByRole("button", { name: "registrar" }).click();
    await page.getByRole("alert").filter({ hasText: "recurso obrigatório" }).waitFor();
    assert.equal(drills.length, 0);

    await form.getByLabel("tipo").selectOption("cache");
    await form.getByLabel("recurso").fill(" redis-main ");
    await form.getByLabel("segundos").fill("rápido");
    await form.getByLabel("nota").fill(" restaurado do snapshot das 03h ");
    const body = nextBody(page, "POST", "/v1/noc/restores");
    await form.getByRole("button", { name: "registrar" }).click();
    assert.deepEqual(await body, { kind: "cache", resource_id: "redis-main", success: true, duration_s: 0, note: "restaurado do snapshot das 03h" });
    const row = page.getByTestId("restore-row").filter({ hasText: "redis-main" });
    await row.filter({ hasText: "ok" }).filter({ hasText: env.infra.email }).waitFor();
    assert.equal(await form.getByLabel("recurso").inputValue(), "");

    await navTo(page, "Auditoria").click();
    await page.getByTestId("audit-row").first().waitFor();
    const filtered = page.waitForRequest((r) => {
      const u = new URL(r.url());
      return u.pathname === "/v1/noc/audit" && u.searchParams.get("action") === "noc.restore";
    });
    await page.getByLabel("ação").fill(" noc.restore ");
    const q = new URL((await filtered).url()).searchParams;
    assert.equal(q.get("limit"), "100");
    assert.equal(q.get("actor"), null);
    // A new filter reads as loading first, which shows no rows at all: wait
    // (bounded) for the filtered answer itself.
    await page.waitForFunction(
      () => {
        const shown = [...document.querySelectorAll('[data-testid="audit-row"]')];
        return shown.length > 0 && shown.every((r) => r.innerText.includes("noc.restore"));
      },
      undefined,
      { timeout: 20000 },
    );
    const rows = await page.getByTestId("audit-row").allInnerTexts();
    assert.ok(rows.length >= 1);
    for (const r of rows) assert.match(r, /noc\.restore/);
    await context.close();
  });
});
