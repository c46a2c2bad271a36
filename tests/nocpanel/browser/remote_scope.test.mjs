// The scope picker of a hub connected to two control planes, dc-east and
// dc-west, each a real instance whose own datacenter of that slug has
// another id and whose seeded default has the hub default's id. What the
// hub recorded about each (an incident, an alert, a cache's backup, an
// audit record, a cluster) hangs on the hub's own record of it: choosing
// one must list exactly those, and the datacenter select must offer each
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
    fx.clusters = {
      "dc-east": await cluster(server, fx.admin, fx.hub["dc-east"], "east-a"),
      "dc-west": await cluster(server, fx.admin, fx.hub["dc-west"], "west-a"),
    };

    // One record of each list for the hub's dc-east, dc-west and its own
    // default: choosing one of them must leave the others' out.
    const call = (method, path, body) => nocAPI(server, method, path, body, fx.admin.session);
    const scopes = [
      ["east", fx.hub["dc-east"], fx.clusters["dc-east"]],
      ["west", fx.hub["dc-west"], fx.clusters["dc-west"]],
      ["default", DEFAULT_DC, DEFAULT_CLUSTER],
    ];
    for (const [tag, datacenterID, clusterID] of scopes) {
      const title = `incidente-${tag}`;
      await made(await call("POST", "/v1/noc/incidents", { severity: "critical", title, datacenter_id: datacenterID }), title);
      const alert = { cluster_id: clusterID, fingerprint: `link/${tag}`, severity: "critical", state: "active", title: `alerta-${tag}`, origin: "prometheus" };
      await made(await call("POST", "/v1/noc/alerts/ingest", alert), alert.title);
      cache(server, app(server, clusterID, `sessions-${tag}-app`), clusterID, `sessions-${tag}`);
      server.sql(
        `INSERT INTO audit_log (id, actor_kind, actor_id, action, target_kind, target_id, datacenter_id)
         VALUES (gen_random_uuid(), 'operator', 'probe', 'noc.probe.${tag}', 'datacenter', '${datacenterID}', '${datacenterID}')`,
      );
    }
  },
});
after(() => Promise.all(fx.remotes.map((r) => r.stop())));

// The options of a select as [value, text], in their order.
const options = (select) => select.locator("option").evaluateAll((all) => all.map((o) => [o.value, o.textContent]));

// Each screen with the scope picker, its rows and the text of a scope's
// record in them; the backups narrow by cluster alone, so there the cluster
// is chosen too.
const cases = [
  { section: "Incidentes", row: "incident-row", text: (tag) => `incidente-${tag}` },
  { section: "Alertas", row: "alert-row", text: (tag) => `alerta-${tag}` },
  { section: "Backups & certs", row: "backup-row", text: (tag) => `sessions-${tag}`, byCluster: true },
  { section: "Auditoria", row: "audit-row", text: (tag) => `noc.probe.${tag}` },
];
const tags = { "dc-east": "east", "dc-west": "west" };

describe("the scope picker on a hub", () => {
  it("offers each connected datacenter once, as the hub's record, and lists the hub's records of it", async () => {
    const { context, page } = await openNoc(env.browser, env.server, fx.admin);

    // Both remotes answer cards of their own ids, a default among them.
    const fleet = await nocAPI(env.server, "GET", "/v1/noc/fleet", undefined, fx.admin.session);
    for (const slug of Object.keys(tags)) {
      const remoteCards = fleet.json.datacenters.filter((c) => c.source === slug);
      assert.deepEqual(remoteCards.map((c) => c.slug).sort(), [slug, "default"].sort());
      assert.ok(!remoteCards.some((c) => c.id === fx.hub[slug]), `the remote's ${slug} has an id of its own`);
    }

    for (const c of cases) {
      await navTo(page, c.section).click();
      const rows = page.getByTestId(c.row);
      await rows.filter({ hasText: c.text("default") }).waitFor();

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
          [fx.hub["dc-east"], "dc-east (conectado)"],
          [fx.hub["dc-west"], "dc-west (conectado)"],
        ].sort(),
        c.section,
      );

      for (const [slug, tag] of Object.entries(tags)) {
        const hubID = fx.hub[slug];
        const clustersAsked = page.waitForRequest((r) => {
          const u = new URL(r.url());
          return u.pathname === "/v1/noc/clusters" && u.searchParams.get("datacenter_id") === hubID;
        });
        await dcSelect.selectOption(hubID);
        await clustersAsked;
        // Until the narrowed answer lands the select may still offer other
        // clusters: wait (bounded) for exactly this datacenter's.
        const clusterSelect = page.getByLabel("cluster", { exact: true });
        await page.waitForFunction(
          (only) => {
            const values = [...document.querySelectorAll('select[aria-label="cluster"] option')].map((o) => o.value);
            return values.length === 2 && values[1] === only;
          },
          fx.clusters[slug],
          { timeout: 20000 },
        );
        assert.deepEqual(await options(clusterSelect), [
          ["", "todos os clusters"],
          [fx.clusters[slug], `${tag}-a`],
        ]);
        if (c.byCluster) await clusterSelect.selectOption(fx.clusters[slug]);

        // The list goes through loading to the narrowed answer: wait
        // (bounded) until it holds the hub's record and nothing else.
        await page.waitForFunction(
          ([id, ours]) => {
            const shown = [...document.querySelectorAll(`[data-testid="${id}"]`)];
            return shown.length > 0 && shown.every((r) => r.innerText.includes(ours));
          },
          [c.row, c.text(tag)],
          { timeout: 20000 },
        );
        for (const other of ["east", "west", "default"].filter((t) => t !== tag)) {
          assert.equal(await rows.filter({ hasText: c.text(other) }).count(), 0, `${c.section}, ${slug}: ${other}`);
        }
        if (c.section === "Incidentes" && slug === "dc-east") {
          const shot = await screenshot(env.browser, page, "noc-scope-remote-incidents", { background: "dark" });
          assert.deepEqual(shot.problems, [], shot.file);
        }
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
