// The overview of a hub connected to a second real instance, the control
// plane of datacenter sp2 with a database of its own: the hub shows that
// control plane's cards with its own ids, the seeded default datacenter's
// among them (the same id as the hub's own default). Every card must open
// its own datacenter: a remote card the hub's sp2, with the hosts and
// clusters of the remote read through the hub's relays.
import assert from "node:assert/strict";
import { after, describe, it } from "node:test";
import { navTo, recordRequests, screenshot, serverAndBrowser } from "../../web/harness.mjs";
import { bootstrapAdmin, nocAPI, openNoc } from "../../web/noc.mjs";
import { cluster, connect, controlPlane, datacenter, host } from "../../web/noc_ops.mjs";

const DEFAULT_DC = "00000000-0000-0000-0000-000000000001";
const DEFAULT_CLUSTER = "00000000-0000-0000-0000-000000000002";

const fx = {};

const env = serverAndBrowser({
  extraEnv: { QUORVEL_MASTER_KEY: "browser-master-key-0123456789abc" },
  ready: async ({ server }) => {
    const remote = await controlPlane();
    fx.remote = remote;
    fx.remoteSp2 = await datacenter(remote.server, remote.admin, "sp2");
    const sp2a = await cluster(remote.server, remote.admin, fx.remoteSp2, "sp2-a");
    host(remote.server, sp2a, "sp2-h1");
    host(remote.server, DEFAULT_CLUSTER, "remote-h0");

    fx.admin = await bootstrapAdmin(server);
    fx.hubSp2 = await datacenter(server, fx.admin, "sp2");
    await connect(server, fx.admin, fx.hubSp2, remote);
    host(server, DEFAULT_CLUSTER, "hub-h1");
  },
});
after(() => fx.remote?.stop());

// A card of the overview by its slug and the datacenter it came through
// ("" for the hub's own).
function card(page, slug, source) {
  const tiles = page.getByRole("list", { name: "datacenters" }).getByRole("listitem", { name: `datacenter ${slug}`, exact: true });
  return source === "" ? tiles.filter({ hasNotText: "via " }) : tiles.filter({ hasText: `via ${source}` });
}

// The remote view as the operator reads it: the hub's datacenter it shows,
// and the rows of its clusters and hosts tables.
async function remoteView(page) {
  const view = page.getByTestId("remote-datacenter-view");
  const hosts = view.getByRole("table", { name: "hosts" });
  await hosts.waitFor();
  await view.getByRole("table", { name: "clusters" }).waitFor();
  const cells = async (table) =>
    (await table.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.querySelector("td")?.innerText.trim()))).sort();
  return {
    view,
    datacenter: await view.getByTestId("remote-datacenter").getAttribute("data-dc-id"),
    heading: await view.getByRole("heading", { level: 1 }).innerText(),
    clusters: await cells(view.getByRole("table", { name: "clusters" })),
    hosts: await cells(hosts),
  };
}

describe("a hub with a connected datacenter", () => {
  it("opens every card of the overview as its own datacenter", async () => {
    const { context, page } = await openNoc(env.browser, env.server, fx.admin);
    await page.getByTestId("health-banner").waitFor();
    const detailAsks = recordRequests(page, "GET", `/v1/noc/datacenters/${DEFAULT_DC}`);
    const relayed = recordRequests(page, "GET", `/v1/noc/datacenters/${fx.hubSp2}/clusters`);

    // The fleet answer keeps the remote's ids: the hub's sp2 is replaced by
    // the remote's two cards, one of them with the id of the hub's default.
    const fleet = await nocAPI(env.server, "GET", "/v1/noc/fleet", undefined, fx.admin.session);
    assert.deepEqual(fleet.json.datacenters.map((c) => [c.source ?? "", c.slug, c.id]).sort(), [
      ["", "default", DEFAULT_DC],
      ["sp2", "default", DEFAULT_DC],
      ["sp2", "sp2", fx.remoteSp2],
    ]);
    await card(page, "sp2", "sp2").waitFor();

    // The remote's seeded default: the hub's sp2, not the hub's default.
    await card(page, "default", "sp2").click();
    let seen = await remoteView(page);
    assert.equal(seen.datacenter, fx.hubSp2);
    assert.equal(seen.heading, "sp2");
    assert.deepEqual(seen.clusters, ["default", "sp2-a"]);
    assert.deepEqual(seen.hosts, ["remote-h0", "sp2-h1"]);
    assert.equal(await page.getByText("datacenter not found").count(), 0);
    assert.equal(detailAsks.length, 0, "the hub's default datacenter was never asked");
    assert.ok(relayed.length >= 1, "clusters read through the hub's relay");
    let shot = await screenshot(env.browser, page, "noc-remote-card-default", { background: "dark" });
    assert.deepEqual(shot.problems, [], shot.file);

    // A cluster of the remote narrows the hosts to its own.
    await seen.view.getByRole("table", { name: "clusters" }).getByRole("button", { name: "sp2-a" }).click();
    await seen.view.getByRole("region", { name: "Hosts de sp2-a" }).waitFor();
    // The narrowed list replaces the whole one through a loading state, so
    // poll (bounded) until the table holds the cluster's hosts alone.
    const narrowed = seen.view.getByRole("table", { name: "hosts" }).locator("tbody tr");
    const firstCells = () => narrowed.evaluateAll((rows) => rows.map((r) => r.querySelector("td")?.innerText.trim()));
    let hostRows = await firstCells();
    for (const until = Date.now() + 20000; hostRows.join() !== "sp2-h1" && Date.now() < until; hostRows = await firstCells()) {
      await page.waitForTimeout(100);
    }
    assert.deepEqual(hostRows, ["sp2-h1"]);

    // The remote's own sp2 card, whose id this hub has never seen.
    await navTo(page, "Visão geral").click();
    await card(page, "sp2", "sp2").click();
    seen = await remoteView(page);
    assert.equal(seen.datacenter, fx.hubSp2);
    assert.deepEqual(seen.hosts, ["remote-h0", "sp2-h1"]);
    assert.equal(await page.getByText("datacenter not found").count(), 0);
    shot = await screenshot(env.browser, page, "noc-remote-card-sp2", { background: "dark" });
    assert.deepEqual(shot.problems, [], shot.file);

    // The hub's own default stays a local datacenter.
    await navTo(page, "Visão geral").click();
    await card(page, "default", "").click();
    const local = page.getByTestId("datacenter-view");
    await local.getByRole("table", { name: "clusters" }).getByRole("button", { name: "default" }).waitFor();
    assert.equal(await local.getByRole("heading", { level: 1 }).innerText(), "default");
    assert.equal(detailAsks.length >= 1, true);
    shot = await screenshot(env.browser, page, "noc-remote-card-hub-default", { background: "dark" });
    assert.deepEqual(shot.problems, [], shot.file);
    await context.close();
  });
});
