// The scope picker of a hub connected to two control planes, dc-east and
// dc-west, each a real instance whose own datacenter of that slug has
// another id and whose seeded default has the hub default's id. What the
// hub recorded about dc-east (an incident, an alert, a cache's backup, an
// audit record, a cluster) hangs on the hub's own dc-east: choosing dc-east
// must list exactly those, and the datacenter select must offer each
// datacenter once; so must the SLO form's, which creates the objective for
// the hub's record.
import assert from "node:assert/strict";
import { after, describe, it } from "node:test";
import { navTo, screenshot, serverAndBrowser } from "../../web/harness.mjs";
import { bootstrapAdmin, nocAPI, openNoc } from "../../web/noc.mjs";
import { app, cache, cluster, connect, controlPlane, datacenter } from "../../web/noc_ops.mjs";

const DEFAULT_DC = "00000000-0000-0000-0000-000000000001";
const DEFAULT_CLUSTER = "00000000-0000-0000-0000-000000000002";

const fx = { remotes: [], hub: {} };

async function made(res, what) {
  if (res.status >= 300) throw new Error(`${what}: ${res.status} ${res.text}`);
  return res;
}

const env = serverAndBrowser({
  extraEnv: { QUORVEL_MASTER_KEY: "browser-master-key-0123456789abc" },
  ready: async ({ server }) => {
    fx.admin = await bootstrapAdmin(server);
    for (const slug of ["dc-east", "dc-west"]) {
      const remote = await controlPlane();
      fx.remotes.push(remote);
      await datacenter(remote.server, remote.admin, slug);
      fx.hub[slug] = await datacenter(server, fx.admin, slug);
      await connect(server, fx.admin, fx.hub[slug], remote);
    }
    const east = fx.hub["dc-east"];
    fx.eastCluster = await cluster(server, fx.admin, east, "east-a");

    // One record of each list for the hub's dc-east, and one beside it for
    // the hub's own default that the scope must leave out.
    const call = (method, path, body) => nocAPI(server, method, path, body, fx.admin.session);
    for (const [datacenterID, title] of [[east, "Link down"], [DEFAULT_DC, "Disco lento"]]) {
      await made(await call("POST", "/v1/noc/incidents", { severity: "critical", title, datacenter_id: datacenterID }), `incident ${title}`);
    }
    for (const [clusterID, fingerprint, title] of [[fx.eastCluster, "link/east-a", "Enlace caído"], [DEFAULT_CLUSTER, "queue/default", "Fila cheia"]]) {
      const body = { cluster_id: clusterID, fingerprint, severity: "critical", state: "active", title, origin: "prometheus" };
      await made(await call("POST", "/v1/noc/alerts/ingest", body), `alert ${title}`);
    }
    for (const [clusterID, slug] of [[fx.eastCluster, "sessions-east"], [DEFAULT_CLUSTER, "sessions-default"]]) {
      cache(server, app(server, clusterID, `${slug}-app`), clusterID, slug);
    }
    for (const [datacenterID, action] of [[east, "noc.probe.east"], [DEFAULT_DC, "noc.probe.default"]]) {
      server.sql(
        `INSERT INTO audit_log (id, actor_kind, actor_id, action, target_kind, target_id, datacenter_id)
         VALUES (gen_random_uuid(), 'operator', 'probe', '${action}', 'datacenter', '${datacenterID}', '${datacenterID}')`,
      );
    }
  },
});
after(() => Promise.all(fx.remotes.map((r) => r.stop())));

// The options of a select as [value, text], in their order.
const options = (select) => select.locator("option").evaluateAll((all) => all.map((o) => [o.value, o.textContent]));

// Each screen with the scope picker: the rows of its list, the row of the
// hub's dc-east record and the default's row that the scope leaves out; the
// backups narrow by cluster alone, so there the cluster is chosen too.
const cases = [
  { section: "Incidentes", row: "incident-row", ours: "Link down", other: "Disco lento" },
  { section: "Alertas", row: "alert-row", ours: "Enlace caído", other: "Fila cheia" },
  { section: "Backups & certs", row: "backup-row", ours: "sessions-east", other: "sessions-default", byCluster: true },
  { section: "Auditoria", row: "audit-row", ours: "noc.probe.east", other: "noc.probe.default" },
];

describe("the scope picker on a hub", () => {
  it("offers each connected datacenter once, as the hub's record, and lists the hub's records of it", async () => {
    const { context, page } = await openNoc(env.browser, env.server, fx.admin);
    const east = fx.hub["dc-east"];

    // Both remotes answer cards of their own ids, a default among them.
    const fleet = await nocAPI(env.server, "GET", "/v1/noc/fleet", undefined, fx.admin.session);
    const remoteCards = fleet.json.datacenters.filter((c) => c.source === "dc-east");
    assert.deepEqual(remoteCards.map((c) => c.slug).sort(), ["dc-east", "default"]);
    assert.ok(!remoteCards.some((c) => c.id === east), "the remote's dc-east has an id of its own");

    for (const c of cases) {
      await navTo(page, c.section).click();
      const rows = page.getByTestId(c.row);
      await rows.filter({ hasText: c.other }).waitFor();

      const dcSelect = page.getByLabel("datacenter", { exact: true });
      // The options land all at once, after "todos os DCs".
      await dcSelect.locator("option").nth(1).waitFor({ state: "attached" });
      const offered = await options(dcSelect);
      assert.equal(new Set(offered.map(([value]) => value)).size, offered.length, `${c.section}: no two options share a value`);
      assert.deepEqual(
        offered.slice().sort(),
        [
          ["", "todos os DCs"],
          [DEFAULT_DC, "default"],
          [east, "dc-east (conectado)"],
          [fx.hub["dc-west"], "dc-west (conectado)"],
        ].sort(),
        c.section,
      );

      const clustersAsked = page.waitForRequest((r) => {
        const u = new URL(r.url());
        return u.pathname === "/v1/noc/clusters" && u.searchParams.get("datacenter_id") === east;
      });
      await dcSelect.selectOption(east);
      await clustersAsked;
      // Until the narrowed answer lands the select still offers every
      // cluster, the default's among them.
      const clusterSelect = page.getByLabel("cluster", { exact: true });
      await page.waitForFunction(
        (defaultCluster) => {
          const values = [...document.querySelectorAll('select[aria-label="cluster"] option')].map((o) => o.value);
          return values.length > 1 && !values.includes(defaultCluster);
        },
        DEFAULT_CLUSTER,
        { timeout: 20000 },
      );
      assert.deepEqual(await options(clusterSelect), [
        ["", "todos os clusters"],
        [fx.eastCluster, "east-a"],
      ]);
      if (c.byCluster) await clusterSelect.selectOption(fx.eastCluster);

      // The list goes through loading to the narrowed answer: wait (bounded)
      // until it holds the hub's record and nothing else.
      await page.waitForFunction(
        ([id, ours]) => {
          const shown = [...document.querySelectorAll(`[data-testid="${id}"]`)];
          return shown.length > 0 && shown.every((r) => r.innerText.includes(ours));
        },
        [c.row, c.ours],
        { timeout: 20000 },
      );
      assert.equal(await rows.filter({ hasText: c.other }).count(), 0, c.section);
      if (c.section === "Incidentes") {
        const shot = await screenshot(env.browser, page, "noc-scope-remote-incidents", { background: "dark" });
        assert.deepEqual(shot.problems, [], shot.file);
      }
    }
    await context.close();
  });

  it("creates an objective for the hub's record of the datacenter chosen in the SLO form", async () => {
    const { context, page } = await openNoc(env.browser, env.server, fx.admin);
    const east = fx.hub["dc-east"];
    await navTo(page, "SLOs").click();
    const form = page.getByRole("form", { name: "novo SLO" });
    const dcSelect = form.getByLabel("datacenter", { exact: true });
    await dcSelect.locator("option").nth(1).waitFor({ state: "attached" });
    const offered = await options(dcSelect);
    assert.equal(new Set(offered.map(([value]) => value)).size, offered.length, "no two options share a value");
    assert.deepEqual(
      offered.slice(1).sort(),
      [
        [DEFAULT_DC, "default"],
        [east, "dc-east (conectado)"],
        [fx.hub["dc-west"], "dc-west (conectado)"],
      ].sort(),
    );
    await dcSelect.selectOption(east);
    await form.getByLabel("nome", { exact: true }).fill("api-east");
    const created = page.waitForResponse((r) => new URL(r.url()).pathname === "/v1/noc/slos" && r.request().method() === "POST");
    await form.getByRole("button", { name: "criar" }).click();
    assert.equal((await created).status(), 201);
    assert.equal(env.server.sql(`SELECT datacenter_id FROM slos WHERE name = 'api-east'`), east);
    await context.close();
  });
});
