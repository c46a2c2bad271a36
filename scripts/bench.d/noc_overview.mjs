// Opens the operator console's overview several times with a fleet of 20
// datacenters and 200 attention items and measures, inside the page, the
// time from the start of the navigation to the painted frame that shows
// every card and every attention row. The fleet answer is made here (the
// server caps its own attention list at 25 and needs remote control planes
// for such a fleet), so the figure is the console's own work: loading the
// embedded script from the server, asking its three answers, rendering.
//   node noc_overview.mjs OPERATOR_URL CHROMIUM
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [base, chromiumPath] = process.argv.slice(2);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const { chromium } = createRequire(path.join(root, "internal/nocpanel/web/package.json"))("playwright-core");
const RUNS = 7;
const DATACENTERS = 20;
const ITEMS = 200;

function fleet() {
  const at = new Date().toISOString();
  const datacenters = Array.from({ length: DATACENTERS }, (_, i) =>
    i === DATACENTERS - 1
      ? { id: `dc-${i}`, slug: `dc-${i}`, name: `DC ${i}`, status: "active", source: `dc-${i}`, telemetry: "unreachable", note: "control plane unreachable" }
      : {
          id: `dc-${i}`,
          slug: `dc-${i}`,
          name: `DC ${i}`,
          status: "active",
          clusters: 1 + (i % 4),
          nodes_ready: 10 + i,
          nodes_total: 12 + i,
          vms: 40 * i,
          capacity_vms: i % 5 === 0 ? 0 : 900,
          deployments_running: 30 * i,
          active_critical: i % 7 === 0 ? 1 : 0,
          active_warning: i % 3,
          open_incidents: i % 4 === 0 ? 1 : 0,
          req_per_s_15m: i % 6 === 0 ? null : 12.5 * i,
          avg_lat_ms_15m: i % 6 === 0 ? null : 40 + i,
          telemetry: i % 9 === 0 ? "stale" : "fresh",
          queue_pending: i % 5,
          oldest_pending_s: i % 5 ? 30 * i : null,
          uptime_30d: 0.999 - i / 10000,
        },
  );
  const severities = ["critical", "warning", "info"];
  const attention = Array.from({ length: ITEMS }, (_, i) => ({
    kind: i % 3 === 0 ? "incident" : "alert",
    id: `fp-${i}`,
    title: `Item ${i}`,
    severity: severities[Math.min(2, Math.floor((3 * i) / ITEMS))],
    state: i % 3 === 0 ? "open" : "active",
    datacenter: `dc-${i % DATACENTERS}`,
    cluster: i % 2 ? `c-${i % 7}` : "",
    at,
  }));
  const silenced_fingerprints = Array.from({ length: 10 }, (_, i) => ({
    id: `s-${i}`,
    datacenter_id: null,
    cluster_id: null,
    fingerprint: `fp-${i * 11}`,
    expires_at: at,
    reason: "bench",
    datacenter: "",
    cluster: "",
  }));
  return {
    at,
    health: "critical",
    control_plane: { db_role: "primary", replication_lag_s: 0.4 },
    datacenters,
    attention,
    top_apps: Array.from({ length: 5 }, (_, i) => ({ app: `app-${i}`, datacenter: "dc-1", cluster: "c-1", requests_24h: 100000 * (5 - i), errors_24h: i })),
    rollouts_in_flight: Array.from({ length: 5 }, (_, i) => ({ id: `r-${i}`, component: "node-agent", version: `1.${i}.0`, state: "rolling", datacenter: `dc-${i}`, tasks_outstanding: 3 })),
    silenced_fingerprints,
  };
}

const overview = {
  workloads: { at: "", data: { tenants: 40, apps: 400, deployments_running: 380, deployments_by_status: { running: 380, failed: 7, pending: 12, stopped: 30 }, tasks_by_status_24h: {} } },
  versions: { at: "", data: { drifted: 3, hosts: 300, sample: null } },
};
const me = { id: "bench", email: "bench@example.com", name: "Bench", role: "observer" };

const answers = { "/v1/noc/me": JSON.stringify(me), "/v1/noc/fleet": JSON.stringify(fleet()), "/v1/noc/overview": JSON.stringify(overview) };

const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"] });
try {
  const context = await browser.newContext({ baseURL: base, viewport: { width: 1280, height: 800 }, locale: "pt-BR" });
  await context.route("**/v1/noc/**", (route) => {
    const body = answers[new URL(route.request().url()).pathname];
    return body ? route.fulfill({ status: 200, contentType: "application/json", body }) : route.fulfill({ status: 404, body: "{}" });
  });
  // Set before any script of the page runs: resolves once the overview's
  // cards and rows are in the document, after the frame that paints them.
  await context.addInitScript(
    ({ dcs, items }) => {
      window.__rendered = new Promise((resolve) => {
        const done = () =>
          document.querySelectorAll('[role="list"][aria-label="datacenters"] [role="listitem"]').length >= dcs &&
          document.querySelectorAll('ul[aria-label="atenção"] > li').length >= items;
        const observer = new MutationObserver(() => {
          if (!done()) return;
          observer.disconnect();
          requestAnimationFrame(() => resolve(performance.now()));
        });
        document.addEventListener("DOMContentLoaded", () => observer.observe(document.body, { childList: true, subtree: true }));
      });
    },
    { dcs: DATACENTERS, items: ITEMS },
  );
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    const page = await context.newPage();
    await page.goto("/");
    times.push(await page.evaluate(() => Promise.race([window.__rendered, new Promise((_, reject) => setTimeout(() => reject(new Error("no render within 60 s")), 60000))])));
    await page.close();
  }
  times.sort((a, b) => a - b);
  const f = (v) => v.toFixed(0);
  console.log(`Operator overview first render, ${DATACENTERS} datacenters and ${ITEMS} attention items (answers made by the page's route), headless Chromium, ${RUNS} runs:`);
  console.log(`  min ${f(times[0])} ms, median ${f(times[Math.floor(RUNS / 2)])} ms, max ${f(times[RUNS - 1])} ms (navigation start to the painted frame with every card and row)`);
} finally {
  await browser.close();
}
