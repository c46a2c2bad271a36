// The fleet overview, the search and the two drill-downs of the operator
// console against the real server: datacenters and clusters through the
// operator API, alerts, incidents and silences through their routes, and
// what the worker and the agents would write (nodes, tasks, volumes,
// samples) by SQL. A connected datacenter points at a control plane that
// answers 401 to everything.
import assert from "node:assert/strict";
import http from "node:http";
import { after, describe, it } from "node:test";
import { createApp, recordRequests, screenshot, serverAndBrowser, signUp } from "../../web/harness.mjs";
import { bootstrapAdmin, login, nocAPI, openNoc, operator } from "../../web/noc.mjs";

const DEFAULT_DC = "00000000-0000-0000-0000-000000000001";
const DEFAULT_CLUSTER = "00000000-0000-0000-0000-000000000002";

// A remote control plane that refuses every call.
const refusing = http.createServer((req, res) => {
  req.resume();
  res.writeHead(401, { "Content-Type": "application/json" });
  res.end('{"error":"unauthorized"}');
});
after(() => new Promise((resolve) => refusing.close(resolve)));

const fx = {};

async function must(res, status, what) {
  const r = await res;
  if (r.status !== status) throw new Error(`${what}: ${r.status} ${r.text}`);
  return r.json;
}

const env = serverAndBrowser({
  extraEnv: { QUORVEL_MASTER_KEY: "browser-master-key-0123456789abc" },
  ready: async ({ server }) => {
    await new Promise((resolve) => refusing.listen(0, "127.0.0.1", resolve));
    const admin = await bootstrapAdmin(server);
    fx.admin = admin;
    fx.observer = await operator(server, admin, "observer");
    const call = (method, path, body) => nocAPI(server, method, path, body, admin.session);

    // An empty datacenter (no hosts: an empty capacity bar) and one whose
    // control plane runs elsewhere and refuses the hub.
    fx.empty = (await must(call("POST", "/v1/noc/datacenters", { slug: "empty-dc", name: "Empty" }), 201, "dc")).id;
    fx.remote = (await must(call("POST", "/v1/noc/datacenters", { slug: "remote-dc", name: "Remote" }), 201, "remote dc")).id;
    await must(
      call("PUT", `/v1/noc/datacenters/${fx.remote}/connection`, { endpoints: [`http://127.0.0.1:${refusing.address().port}`], token: "remote-token" }),
      200,
      "connection",
    );

    // The default cluster: a ready host running a VM, a draining one, an
    // application with a volume, traffic samples and a task stuck in the
    // queue for ten minutes.
    server.sql(`INSERT INTO nodes (id, hostname, status, ip, cluster_id, capacity, vms_count, last_seen_at, maintenance)
      VALUES (gen_random_uuid(), 'host-ab1', 'ready', '10.0.0.11', '${DEFAULT_CLUSTER}', '{"max_vms": 10}', 3, now(), false),
             (gen_random_uuid(), 'host-zz2', 'draining', '10.0.0.12', '${DEFAULT_CLUSTER}', '{"max_vms": 10}', 1, now(), true)`);
    const tenant = await signUp(server.publicURL, "Fleet");
    const app = await createApp(server.publicURL, tenant, "web");
    server.sql(`UPDATE apps SET cluster_id = '${DEFAULT_CLUSTER}' WHERE id = '${app}'`);
    server.sql(`INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, cluster_id)
      SELECT gen_random_uuid(), tenant_id, id, 2048, 'ready', '${DEFAULT_CLUSTER}' FROM apps WHERE id = '${app}'`);
    server.sql(`INSERT INTO tasks (id, node_id, type, status, cluster_id, created_at)
      SELECT gen_random_uuid(), id, 'boot_vm', 'pending', '${DEFAULT_CLUSTER}', now() - interval '10 minutes' FROM nodes WHERE hostname = 'host-ab1'`);
    server.sql(`INSERT INTO tasks (id, node_id, type, status, cluster_id, created_at)
      SELECT gen_random_uuid(), id, 'stop_vm', 'pending', '${DEFAULT_CLUSTER}', now() - interval '20 seconds' FROM nodes WHERE hostname = 'host-ab1'`);
    server.sql(`INSERT INTO app_metrics (app_id, ts, requests, errors)
      SELECT '${app}', date_trunc('minute', now()) - (m || ' minutes')::interval, 6000 - m * 600, 10 - m FROM generate_series(1, 4) AS m`);
    server.sql(`INSERT INTO metric_rollups_hourly (scope_kind, scope_id, hour, requests, errors)
      SELECT 'datacenter', '${DEFAULT_DC}', date_trunc('hour', now()) - (h || ' hours')::interval, 3600 * h, h FROM generate_series(1, 3) AS h`);

    // A fingerprint-only silence over one alert of the default cluster; an
    // alert without a cluster and an incident without one stay unmarked.
    await must(call("POST", "/v1/noc/alerts/ingest", { cluster_id: DEFAULT_CLUSTER, fingerprint: "disk-full", severity: "warning", state: "active", title: "Disco cheio" }), 202, "alert");
    server.sql(`INSERT INTO alerts (id, datacenter_id, fingerprint, severity, title) VALUES (gen_random_uuid(), '${DEFAULT_DC}', 'dc-wide', 'warning', 'Sem cluster')`);
    await must(call("POST", "/v1/noc/incidents", { severity: "warning", title: "Incidente solto" }), 201, "incident");
    await must(call("POST", "/v1/noc/silences", { fingerprint: "disk-full", minutes: 60, reason: "manutenção" }), 201, "silence");
  },
});

// The default datacenter, reached as an operator would from the search: its
// cluster, then the cluster's datacenter link.
async function openDefaultDatacenter(page) {
  await page.getByRole("searchbox", { name: "buscar" }).fill("default");
  await page.getByRole("option").filter({ hasText: "cluster" }).first().click();
  await page.getByTestId("cluster-view").getByRole("button", { name: "datacenter default" }).click();
  await page.getByTestId("datacenter-view").waitFor();
}

// The page's installed clock runs with real time until paused; paused, only
// runFor moves it, so "not before 250 ms" means exactly that. On a busy
// machine the page's time can pass the chosen instant before the pause
// reaches it: then it is read again with a wider margin.
async function pauseClock(page) {
  for (const margin of [100, 1000, 5000]) {
    try {
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + margin);
      return;
    } catch (e) {
      if (!/fast-forward to the past/.test(String(e))) throw e;
    }
  }
  throw new Error("the page's clock could not be paused");
}

const attentionRow = (page, title) => page.getByRole("list", { name: "atenção" }).getByRole("listitem").filter({ hasText: title });

describe("overview", () => {
  it("shows the health, one card per datacenter, the silenced alert and the charts", async () => {
    const { context, page } = await openNoc(env.browser, env.server, fx.admin);
    const banner = page.getByTestId("health-banner");
    await banner.waitFor();
    assert.equal(await banner.getAttribute("data-health"), "attention");
    assert.match(await banner.innerText(), /3 datacenters/);

    const cards = page.getByRole("list", { name: "datacenters" }).getByRole("listitem");
    assert.deepEqual((await cards.evaluateAll((els) => els.map((e) => e.getAttribute("aria-label")))).sort(), [
      "datacenter default",
      "datacenter empty-dc",
      "datacenter remote-dc",
    ]);
    const empty = page.getByTestId("dc-card-empty-dc");
    assert.equal(await empty.getByRole("meter").getAttribute("aria-valuenow"), "0");
    const remote = page.getByTestId("dc-card-remote-dc");
    await remote.getByText("unreachable", { exact: true }).waitFor();
    const dflt = page.getByTestId("dc-card-default");
    assert.equal(await dflt.getByRole("meter").getAttribute("aria-valuenow"), "20");
    assert.match(await dflt.innerText(), /hosts prontos\s*1\/2/);

    await attentionRow(page, "Disco cheio").getByText("silenciado").waitFor();
    for (const title of ["Sem cluster", "Incidente solto"]) {
      await attentionRow(page, title).waitFor();
      assert.equal(await attentionRow(page, title).getByText("silenciado").count(), 0, `${title} is not silenced`);
    }
    await page.getByTestId("drift").getByText("0 de 2 hosts").waitFor();

    const shot = await screenshot(env.browser, page, "noc-overview", { background: "dark" });
    assert.deepEqual(shot.problems, [], shot.file);

    // An attention item opens the section of its kind.
    await attentionRow(page, "Incidente solto").getByRole("button").click();
    assert.equal(await page.getByRole("navigation", { name: "Seções" }).getByRole("button", { name: "Incidentes" }).getAttribute("aria-current"), "page");
    await context.close();
  });

  it("polls every 15 seconds and a revoked session brings back the sign-in form", async () => {
    const { context, page } = await openNoc(env.browser, env.server, fx.observer, { clock: true });
    await page.getByTestId("health-banner").waitFor();
    await pauseClock(page);
    const fleets = recordRequests(page, "GET", "/v1/noc/fleet");
    const polled = page.waitForResponse((r) => new URL(r.url()).pathname === "/v1/noc/fleet");
    await page.clock.runFor(15000);
    await polled;
    assert.ok(fleets.length >= 1);

    env.server.sql(`UPDATE user_sessions SET revoked_at = now() WHERE operator_id = (SELECT id FROM operators WHERE email = '${fx.observer.email}')`);
    await page.clock.runFor(15000);
    await page.getByRole("form", { name: "Entrar" }).waitFor();
    await context.close();
  });
});

describe("search and the cluster drill-down", () => {
  it("asks from two characters, 250 ms after the last key; nothing found reads so", async () => {
    const op = await operator(env.server, fx.admin, "infra", "search@example.com");
    const { context, page } = await openNoc(env.browser, env.server, op, { clock: true });
    await page.getByRole("navigation", { name: "Seções" }).waitFor();
    await pauseClock(page);
    const searches = recordRequests(page, "GET", "/v1/noc/search");
    const box = page.getByRole("searchbox", { name: "buscar" });

    await box.pressSequentially("a");
    await page.clock.runFor(1000);
    assert.equal(searches.length, 0, "one character sends nothing");

    await box.pressSequentially("b");
    await page.clock.runFor(240);
    assert.equal(searches.length, 0, "not before 250 ms");
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/v1/noc/search");
    await page.clock.runFor(20);
    await answered;
    assert.equal(searches.length, 1);
    assert.equal(new URL(searches[0].url()).searchParams.get("q"), "ab");

    await box.fill("zzqq");
    await page.clock.runFor(300);
    await page.getByRole("listbox", { name: "resultados" }).getByText("Nada encontrado.").waitFor();
    await context.close();
  });

  it("a host result opens its cluster with hosts, queue and volumes", async () => {
    const op = await operator(env.server, fx.admin, "infra", "drill@example.com");
    const { context, page } = await openNoc(env.browser, env.server, op);
    const box = page.getByRole("searchbox", { name: "buscar" });
    await box.fill("host-ab");
    await page.getByRole("option").filter({ hasText: "host-ab1" }).click();
    assert.equal(await box.inputValue(), "");

    const view = page.getByTestId("cluster-view");
    await view.waitFor();
    const hosts = view.getByRole("table", { name: "hosts" });
    await hosts.getByText("host-ab1").waitFor();
    await hosts.getByRole("row").filter({ hasText: "host-zz2" }).getByText("manutenção").waitFor();
    const queue = view.getByRole("table", { name: "fila" });
    assert.equal(await queue.getByRole("row").filter({ hasText: "boot_vm" }).locator("[data-stuck]").count(), 1, "ten minutes is flagged");
    assert.equal(await queue.getByRole("row").filter({ hasText: "stop_vm" }).locator("[data-stuck]").count(), 0, "twenty seconds is not");
    await view.getByTestId("volumes").getByText("1 volumes · 2.0 GiB").waitFor();
    assert.match(await view.getByTestId("cluster-figures").innerText(), /2 hosts\s*4 VMs/);

    const shot = await screenshot(env.browser, page, "noc-cluster", { background: "dark" });
    assert.deepEqual(shot.problems, [], shot.file);
    await context.close();
  });
});

describe("datacenter drill-down", () => {
  it("draws the traffic of the last hour and of 24 hours; an admin saves the white-label", async () => {
    const { context, page } = await openNoc(env.browser, env.server, fx.admin);
    await openDefaultDatacenter(page);
    const view = page.getByTestId("datacenter-view");
    const chart = view.getByTestId("traffic-chart");
    await chart.locator(".recharts-line-curve").first().waitFor({ state: "attached" });
    assert.ok(Number(await chart.getAttribute("data-points")) >= 2);
    await chart.getByRole("button", { name: "24 h" }).click();
    assert.equal(await chart.getAttribute("data-window"), "24h");
    await chart.locator(".recharts-line-curve").first().waitFor({ state: "attached" });
    assert.ok(Number(await chart.getAttribute("data-points")) >= 2);

    const form = view.getByRole("form", { name: "white-label" });
    await form.getByLabel("Marca").fill("Nuvem Sul");
    await form.getByLabel("Domínio").fill("painel.nuvemsul.example");
    const sent = page.waitForRequest((r) => r.method() === "PUT" && new URL(r.url()).pathname === `/v1/noc/datacenters/${DEFAULT_DC}/whitelabel`);
    await form.getByRole("button", { name: "Salvar white-label" }).click();
    assert.deepEqual(JSON.parse((await sent).postData()), { brand_name: "Nuvem Sul", domain: "painel.nuvemsul.example", verified: false });
    await form.getByText("whitelabel salvo").waitFor();
    await page.reload();
    await openDefaultDatacenter(page);
    await view.getByTestId("whitelabel").getByText(/Nuvem Sul · painel\.nuvemsul\.example/).waitFor();

    // A new cluster takes its slug as name when none is typed.
    const create = view.getByRole("form", { name: "novo cluster" });
    await create.getByLabel("Slug").fill("edge-b");
    await create.getByLabel("Região").fill("sa-east");
    const posted = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === `/v1/noc/datacenters/${DEFAULT_DC}/clusters`);
    await create.getByRole("button", { name: "Criar cluster" }).click();
    assert.deepEqual(JSON.parse((await posted).postData()), { slug: "edge-b", name: "edge-b", region: "sa-east" });
    await create.getByText("cluster criado").waitFor();
    await view.getByRole("table", { name: "clusters" }).getByRole("button", { name: "edge-b" }).waitFor();
    await context.close();
  });

  it("an observer sees the datacenter without its forms", async () => {
    // A session of its own: the polling test revoked the observer's first.
    const op = { ...fx.observer, session: await login(env.server, fx.observer.email) };
    const { context, page } = await openNoc(env.browser, env.server, op);
    await openDefaultDatacenter(page);
    await page.getByTestId("datacenter-view").getByRole("table", { name: "clusters" }).waitFor();
    assert.equal(await page.getByRole("form", { name: "white-label" }).count(), 0);
    assert.equal(await page.getByRole("form", { name: "novo cluster" }).count(), 0);
    await context.close();
  });
});

