// Opens the tenant console signed in with an API key, then opens "Métricas"
// several times and measures, inside the page, the time from the click to
// the render that shows every application's figures.
//   node console_metrics.mjs BASE_URL API_KEY CHROMIUM
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const [base, apiKey, chromiumPath] = process.argv.slice(2);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const { chromium } = createRequire(path.join(root, "internal/panel/web/package.json"))("playwright-core");
const RUNS = 7;
const APPS = 50;

async function get(pathname) {
  const res = await fetch(base + pathname, { headers: { Authorization: `Bearer ${apiKey}` } });
  return { status: res.status, text: await res.text() };
}

// Without the route on this build, the same samples are answered to the
// page from here, so the figure is the console's own work either way.
async function syntheticMetrics() {
  const apps = JSON.parse((await get("/v1/apps")).text);
  const now = Date.now();
  const out = { apps: {}, series: {}, vms: {}, vm_series: {} };
  apps.forEach((a, i) => {
    const series = Array.from({ length: 60 }, (_, s) => [now - 10000 * (59 - s), 1000 * s * (1 + (i % 7)), Math.floor(s / 3)]);
    out.series[a.id] = series;
    out.apps[a.id] = { requests: series[59][1], misses: 0, errors: series[59][2], lat_sum_ms: 0, lat_count: 0 };
    const vm = `vm-${a.slug}`;
    out.vms[vm] = { app_id: a.id, vcpus: 2, mem_mib: 1024, cpu_pct: (i * 7) % 100, mem_used_mib: 300, block_read: 0, block_write: 0, disk_used_pct: 20, net_rx: 8192, net_tx: 1024 };
    out.vm_series[vm] = Array.from({ length: 60 }, (_, s) => [now - 10000 * (59 - s), 2, 1024, s * 4096, s * 2048, s * 8192, s * 1024, 700, 300, 2000]);
  });
  return JSON.stringify(out);
}

const probe = await get("/v1/me/metrics");
const served = !(probe.status === 404 && probe.text === "404 page not found\n");
const body = served ? null : await syntheticMetrics();

const browser = await chromium.launch({ executablePath: chromiumPath, args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run"] });
try {
  const context = await browser.newContext({ baseURL: base, viewport: { width: 1280, height: 800 }, locale: "pt-BR" });
  const page = await context.newPage();
  if (body) await page.route("**/v1/me/metrics", (route) => route.fulfill({ status: 200, contentType: "application/json", body }));
  await page.addInitScript((key) => window.localStorage.setItem("quorvel_api_key", key), apiKey);
  await page.goto("/");
  const nav = (label) => page.getByRole("navigation", { name: "Seções" }).getByRole("button", { name: label, exact: true });
  // The loader has run once every application is listed.
  await nav("Apps").click();
  await page.locator("[data-app]").nth(APPS - 1).waitFor();

  const times = [];
  for (let run = 0; run < RUNS; run++) {
    await nav("Dashboard").click();
    const ms = await page.evaluate(
      (apps) =>
        new Promise((resolve, reject) => {
          const button = [...document.querySelectorAll('nav[aria-label="Seções"] button')].find((b) => b.textContent.trim() === "Métricas");
          const done = () => document.querySelectorAll("[data-metrics-app]").length >= apps && document.querySelectorAll("[data-vm-row]").length >= apps;
          const start = performance.now();
          const observer = new MutationObserver(() => {
            if (!done()) return;
            observer.disconnect();
            // The frame that shows it: after the browser's next paint.
            requestAnimationFrame(() => resolve(performance.now() - start));
          });
          observer.observe(document.body, { childList: true, subtree: true });
          setTimeout(() => reject(new Error("no render within 60 s")), 60000);
          button.click();
        }),
      APPS,
    );
    times.push(ms);
  }
  times.sort((a, b) => a - b);
  const f = (v) => v.toFixed(0);
  console.log(`Métricas first render, ${APPS} applications x 60 samples (${served ? "GET /v1/me/metrics of this server" : "route not served here: the same samples answered by the page's route"}), headless Chromium, ${RUNS} runs:`);
  console.log(`  min ${f(times[0])} ms, median ${f(times[Math.floor(RUNS / 2)])} ms, max ${f(times[RUNS - 1])} ms (click to the painted frame with every application's figures and VM row)`);
} finally {
  await browser.close();
}
