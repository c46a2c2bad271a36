// The operator console at a phone's width (390 × 844, touch): every section
// of the navigation, the fleet overview and its datacenter and cluster
// drill-downs, each over enough rows that its tables have content. On each
// screen the page does not scroll sideways, nothing is cut off at the
// viewport's edges (only a frame of its own, a wide table's or the chart's,
// scrolls), and "Sair" is on screen after one tap on the menu button, whose
// entries do not overlap. A full-page screenshot of each screen is saved
// in the artifacts folder.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import { artifactsDir, serverAndBrowser } from "../../web/harness.mjs";
import { bootstrapAdmin, nocAPI, openNocOnPhone, operator } from "../../web/noc.mjs";
import { app, cache, cluster, datacenter, host, runningVM, signedRelease } from "../../web/noc_ops.mjs";

const PHONE = { width: 390, height: 844 };

async function must(res, status, what) {
  const r = await res;
  if (r.status !== status) throw new Error(`${what}: ${r.status} ${r.text}`);
  return r.json;
}

const env = serverAndBrowser({
  ready: async (e) => {
    const { server } = e;
    const admin = await bootstrapAdmin(server, "root-with-a-long-address@example.com", "Administradora Principal");
    for (const role of ["observer", "infra", "releases"]) await operator(server, admin, role, `${role}.operator@example.com`);
    const call = (method, pathname, body) => nocAPI(server, method, pathname, body, admin.session);

    const dc = await datacenter(server, admin, "dc-sp1");
    const clusterID = await cluster(server, admin, dc, "sp1-a");
    const hosts = [];
    for (const [i, name] of ["sp1-a-compute-01", "sp1-a-compute-02", "sp1-a-storage-03"].entries()) {
      hosts.push(host(server, clusterID, name, { ip: `10.20.30.${11 + i}` }));
    }
    const web = app(server, clusterID, "checkout-web");
    runningVM(server, web, clusterID, hosts[0]);
    runningVM(server, web, clusterID, hosts[1]);
    cache(server, web, clusterID, "checkout-sessions");
    // Traffic of the last minutes, so the drill-downs draw their charts.
    server.sql(`INSERT INTO app_metrics (app_id, ts, requests, errors)
      SELECT '${web}', date_trunc('minute', now()) - (m || ' minutes')::interval, 6000 - m * 600, 10 - m FROM generate_series(1, 4) AS m`);
    server.sql(`INSERT INTO tasks (id, node_id, type, status, cluster_id, created_at)
      VALUES (gen_random_uuid(), '${hosts[0]}', 'boot_vm', 'pending', '${clusterID}', now() - interval '10 minutes')`);

    for (const [fingerprint, title] of [
      ["disk-full/sp1-a-storage-03", "disco quase cheio no volume de dados"],
      ["nic-flap/sp1-a-compute-01", "placa de rede oscilando"],
    ]) {
      await must(call("POST", "/v1/noc/alerts/ingest", { cluster_id: clusterID, fingerprint, severity: "critical", state: "active", title, origin: "prometheus" }), 202, "alert");
    }
    await must(call("POST", "/v1/noc/silences", { fingerprint: "disk-full/sp1-a-storage-03", minutes: 60, reason: "troca de disco agendada" }), 201, "silence");
    for (const title of ["latência alta no gateway de sp1-a", "fila de boot parada"]) {
      await must(call("POST", "/v1/noc/incidents", { severity: "critical", title }), 201, "incident");
    }
    await must(call("POST", "/v1/noc/restores", { kind: "database", resource_id: "db-checkout-principal", success: true, duration_s: 182, note: "restaurado do backup das 03h" }), 201, "restore");
    await must(call("POST", "/v1/noc/slos", { datacenter_id: dc, name: "checkout disponível", target: 0.999, window_days: 30 }), 201, "slo");
    await must(call("POST", `/v1/noc/clusters/${clusterID}/enrollment-tokens`, { role: "worker", ttl_hours: 24 }), 201, "enrollment");
    await must(call("POST", `/v1/noc/clusters/${clusterID}/gateway-credentials`, { name: "gw-edge-sp1-a" }), 201, "gateway credential");

    const r = signedRelease("1.4.0");
    const release = await must(
      call("POST", "/v1/noc/releases", {
        version: r.version, component: "node-agent", sha256: r.sha256, bytes: 4096, artifact_uri: r.uri,
        signing_key_id: "ops-2026", signing_public_key: r.key, signature: r.signature, protocol_min: 1, protocol_max: 1,
      }),
      201,
      "release",
    );
    await must(call("POST", "/v1/noc/platform-releases", { platform_version: "1.4.0", channel: "candidate", release_ids: [release.id], allow_unsigned: true }), 201, "bundle");
    await must(call("POST", "/v1/noc/rollouts", { release_id: release.id, datacenter_id: dc, host_ids: hosts, batch_size: 1, canary_count: 1 }), 201, "rollout");
    Object.assign(e, { admin });
  },
});

const menuButton = (page) => page.getByRole("banner").getByRole("button", { name: "Menu" });
const signOut = (page) => page.getByRole("button", { name: "Sair" });

// Waits (bounded) until the menu button says the menu is open or closed.
const menuIs = (page, open) => menuButton(page).and(page.locator(`[aria-expanded="${open}"]`)).waitFor();

// Whether the element is shown whole inside the viewport.
async function onScreen(locator) {
  if (!(await locator.isVisible())) return false;
  const box = await locator.boundingBox();
  return box !== null && box.x >= 0 && box.y >= 0 && box.x + box.width <= PHONE.width && box.y + box.height <= PHONE.height;
}

function intersect(a, b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Opens the menu when "Sair" is not on screen (one tap on a visible button
// that says whether it is open); "Sair" must then be. Answers whether the
// menu was opened.
async function reachSignOut(page, where) {
  if (await onScreen(signOut(page))) return false;
  const menu = menuButton(page);
  assert.ok(await menu.isVisible(), `${where}: a menu button is shown`);
  assert.equal(await menu.getAttribute("aria-expanded"), "false", where);
  await menu.tap();
  await menuIs(page, true);
  assert.ok(await onScreen(signOut(page)), `${where}: "Sair" is on screen after one tap on the menu`);
  return true;
}

// What lies beyond the viewport's left or right edge outside a frame of its
// own that scrolls: the page's width and the elements cut off (a clipping
// box hides them as surely as the screen's edge), by tag and text.
function overflow(page) {
  return page.evaluate((width) => {
    const framed = (el) => {
      for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
        if (["auto", "scroll"].includes(getComputedStyle(p).overflowX)) return true;
      }
      return false;
    };
    const cut = [];
    for (const el of document.body.querySelectorAll("*")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      if ((r.left < -0.5 || r.right > width + 0.5) && !framed(el)) {
        cut.push(`${el.tagName.toLowerCase()} ${Math.round(r.left)}..${Math.round(r.right)} "${(el.textContent ?? "").trim().slice(0, 40)}"`);
      }
    }
    return { scrollWidth: document.documentElement.scrollWidth, cut: cut.slice(0, 10) };
  }, PHONE.width);
}

// A full-page screenshot in the artifacts folder: the whole screen, to be
// looked at; its width is the page's.
async function shoot(page, name) {
  const file = path.join(artifactsDir(), `noc-phone-${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return { file, width: readFileSync(file).readUInt32BE(16) };
}

const navEntry = (page, label) => page.getByRole("navigation", { name: "Seções" }).getByRole("button", { name: label, exact: true });

// The walk, in order: a section's entry of the navigation or a tap from the
// screen before (the drill-downs), what shows the screen loaded with rows,
// and what the operator does there first.
const screens = [
  { name: "overview", section: "Visão geral", ready: (p) => p.getByRole("list", { name: "atenção" }).getByText("fila de boot parada") },
  { name: "datacenter", tap: (p) => p.getByTestId("dc-card-dc-sp1"), ready: (p) => p.getByTestId("datacenter-view").getByRole("table", { name: "clusters" }).getByText("sp1-a") },
  {
    name: "cluster",
    tap: (p) => p.getByTestId("datacenter-view").getByRole("table", { name: "clusters" }).getByRole("button", { name: "sp1-a" }),
    ready: (p) => p.getByTestId("cluster-view").getByRole("table", { name: "hosts" }).getByText("sp1-a-storage-03"),
  },
  {
    name: "clusters",
    section: "Clusters & hosts",
    ready: (p) => p.getByTestId("host-row").filter({ hasText: "sp1-a-compute-01" }),
    then: async (p) => {
      await p.getByTestId("host-row").filter({ hasText: "sp1-a-compute-01" }).tap();
      await p.getByTestId("host-detail").getByText("sp1-a-compute-01").waitFor();
    },
  },
  { name: "incidents", section: "Incidentes", ready: (p) => p.getByTestId("incident-row").filter({ hasText: "fila de boot parada" }) },
  {
    name: "alerts",
    section: "Alertas",
    ready: (p) => p.getByTestId("silence-row").filter({ hasText: "troca de disco agendada" }),
    then: async (p) => {
      await p.getByTestId("alert-row").filter({ hasText: "placa de rede" }).getByRole("button", { name: "silenciar" }).tap();
      await p.getByRole("form", { name: "silenciar" }).waitFor();
    },
  },
  { name: "backups", section: "Backups & certs", ready: (p) => p.getByTestId("restore-row").filter({ hasText: "db-checkout-principal" }) },
  { name: "releases", section: "Releases", ready: (p) => p.getByTestId("rollout-row").filter({ hasText: "node-agent" }) },
  { name: "slos", section: "SLOs", ready: (p) => p.getByTestId("slo-card").filter({ hasText: "checkout disponível" }) },
  { name: "audit", section: "Auditoria", ready: (p) => p.getByTestId("audit-row").first() },
  { name: "operators", section: "Operadores", ready: (p) => p.getByTestId("operator-row").filter({ hasText: "releases.operator@example.com" }) },
  {
    name: "credentials",
    section: "Credenciais",
    ready: (p) => p.getByLabel("cluster"),
    then: async (p) => {
      await p.getByLabel("cluster").selectOption({ label: "sp1-a" });
      await p.getByTestId("credential-row").filter({ hasText: "gw-edge-sp1-a" }).waitFor();
      await p.getByTestId("token-row").first().waitFor();
    },
  },
];

describe("at a phone's width", () => {
  it("every screen fits the width, with 'Sair' one tap away and nothing overlapping", async () => {
    const { context, page } = await openNocOnPhone(env.browser, env.server, env.admin, PHONE);
    await page.getByTestId("health-banner").waitFor();

    // The menu holds every section of the navigation, and the walk visits
    // each of them.
    assert.equal(await reachSignOut(page, "start"), true, "the navigation is folded into the menu");
    const entries = await page.getByRole("navigation", { name: "Seções" }).getByRole("button").allInnerTexts();
    assert.deepEqual(entries.map((t) => t.trim()).sort(), screens.filter((s) => s.section).map((s) => s.section).sort());

    // The open menu's entries, the brand and the menu button each have a
    // place of their own, inside the viewport.
    const header = page.getByRole("banner");
    const parts = [
      ["brand", header.getByText("Quorvel NOC", { exact: true })],
      ["menu", menuButton(page)],
      ...entries.map((t) => [t, navEntry(page, t.trim())]),
      ["search", page.getByRole("searchbox", { name: "buscar" })],
      ["operator", page.getByTestId("operator-box")],
      ["Sair", signOut(page)],
    ];
    const boxes = [];
    for (const [name, locator] of parts) {
      assert.ok(await onScreen(locator), `${name} is on screen in the open menu`);
      boxes.push([name, await locator.boundingBox()]);
    }
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        assert.ok(!intersect(boxes[i][1], boxes[j][1]), `${boxes[i][0]} and ${boxes[j][0]} overlap`);
      }
    }

    const menuShot = await shoot(page, "menu");
    assert.equal(menuShot.width, PHONE.width, menuShot.file);

    // The search's results open inside the viewport too.
    await page.getByRole("searchbox", { name: "buscar" }).fill("sp1-a");
    const results = page.getByRole("listbox", { name: "resultados" });
    await results.getByRole("option").first().waitFor();
    assert.ok(await onScreen(results), "the search results are on screen");
    const searchShot = await shoot(page, "search");
    assert.equal(searchShot.width, PHONE.width, searchShot.file);
    await page.getByRole("searchbox", { name: "buscar" }).fill("");
    await menuButton(page).tap();
    await menuIs(page, false);

    const problems = [];
    for (const s of screens) {
      if (s.section) {
        await reachSignOut(page, s.name);
        await navEntry(page, s.section).tap();
        // Picking a section closes the menu.
        await menuIs(page, false);
      } else {
        await s.tap(page).tap();
      }
      await s.ready(page).waitFor();
      if (s.then) await s.then(page);

      const { scrollWidth, cut } = await overflow(page);
      if (scrollWidth > PHONE.width) problems.push(`${s.name}: the page is ${scrollWidth} px wide`);
      for (const c of cut) problems.push(`${s.name}: cut off: ${c}`);
      const brand = await header.getByText("Quorvel NOC", { exact: true }).boundingBox();
      if (intersect(brand, await menuButton(page).boundingBox())) problems.push(`${s.name}: the brand and the menu button overlap`);
      await shoot(page, s.name);

      // "Sair" stays one tap away on every screen.
      if (await reachSignOut(page, s.name)) {
        await menuButton(page).tap();
        await menuIs(page, false);
      }
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});
