// The tenant console on a phone (390 × 844, touch) against the real
// server, with records in every list: each section and each tab of the
// detail screens it opens fits the width (the page never scrolls sideways
// and nothing lies outside the screen unless inside a frame that scrolls),
// the navigation is one tap away behind the top bar's menu button, and the
// Dashboard's counters stand apart. A screenshot of each lands in the
// artifacts folder.
import assert from "node:assert/strict";
import path from "node:path";
import { describe, it } from "node:test";
import { Agent, api, artifactsDir, createApp, navTo, serverAndBrowser, signInWithKey, signUp, storagePool } from "../../web/harness.mjs";

const PHONE = { width: 390, height: 844 };

const env = serverAndBrowser({
  extraEnv: { NODE_TTL: "1h" },
  ready: async ({ server }) => {
    await new Agent(server.internalURL, "phone-node-1", "127.0.0.1").register();
    await storagePool(server);
  },
});

async function created(pathname, body, tenant) {
  const res = await api(env.server.publicURL, "POST", pathname, body, tenant.apiKey);
  assert.ok(res.status === 201 || res.status === 202, `${pathname}: ${res.status} ${res.text}`);
  return res.json;
}

// A tenant with something in every list, with names as long as real ones
// get: an image application running on a VM with traffic and a sample, a
// source application, a running database, a cache, a bucket with a quota,
// a custom domain and a volume.
async function seededTenant() {
  const server = env.server;
  const tenant = await signUp(server.publicURL, "Comércio Eletrônico Exemplar Ltda");
  // Newest first: the Deployments section opens on the image application.
  await createApp(server.publicURL, tenant, "checkout-worker", { name: "Checkout Worker", image: "railpack" });
  const web = await createApp(server.publicURL, tenant, "storefront-web", {
    name: "Storefront Web",
    image: "registry.example.com/comercio/storefront-web:2024.06.1",
    env: { DATABASE_POOL_SIZE: "20", PUBLIC_BASE_URL: "https://www.loja-exemplar-de-teste.com.br" },
  });
  server.sql(
    `INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_id, vm_ip) SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running', 'vm-storefront-web-1', '127.0.0.9' FROM apps a WHERE a.id = '${web}'`,
  );
  server.sql(
    `INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, cpu_pct, mem_used_mib, disk_used_pct, block_read, block_write, net_rx, net_tx) VALUES ('vm-storefront-web-1', now(), 1, 512, 42, 300, 20, 1048576, 2048, 52428800, 1048576)`,
  );
  server.sql(
    `INSERT INTO app_metrics (app_id, ts, requests, errors) SELECT '${web}', now() - make_interval(secs => 10 * (30 - i)), 1000000 + 2500 * i, 5 * i FROM generate_series(0, 30) i`,
  );
  await created(`/v1/apps/${web}/custom-domains`, { domain: "www.loja-exemplar-de-teste.com.br" }, tenant);
  await created(`/v1/apps/${web}/volumes`, { size_mb: 1024 }, tenant);

  const dbVersions = (await api(server.publicURL, "GET", "/v1/databases/versions", undefined, tenant.apiKey)).json.versions;
  const db = await created("/v1/databases", { slug: "orders-primary", version: dbVersions[0], size_mb: 1024 }, tenant);
  server.sql(`UPDATE databases SET status = 'running', vm_ip = '127.0.0.9' WHERE id = '${db.id}'`);
  server.sql(`UPDATE volumes SET status = 'ready' WHERE id = (SELECT volume_id FROM databases WHERE id = '${db.id}')`);
  const cacheVersions = (await api(server.publicURL, "GET", "/v1/caches/versions", undefined, tenant.apiKey)).json.versions;
  await created("/v1/caches", { slug: "sessions-cache", version: cacheVersions[0], size_mb: 512, tier: "ha" }, tenant);
  await created("/v1/buckets", { slug: "product-images", quota_bytes: 5 * 1073741824, retention_days: 30 }, tenant);
  return tenant;
}

// What lies outside the screen sideways: the page's own scroll width, and
// each element whose box leaves the viewport without a frame of its own
// that scrolls (a wide table may scroll inside its card).
function measure() {
  // The layout viewport: on a phone the visible one zooms out to show
  // content wider than the page.
  const width = document.documentElement.clientWidth;
  const scrolls = (el) => {
    for (let a = el.parentElement; a; a = a.parentElement) {
      const x = getComputedStyle(a).overflowX;
      if (x === "auto" || x === "scroll") return true;
    }
    return false;
  };
  const outside = [];
  for (const el of document.querySelectorAll("body *")) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    if ((r.right > width + 0.5 || r.left < -0.5) && !scrolls(el)) {
      const text = (el.textContent ?? "").trim().slice(0, 40);
      outside.push(`${el.tagName.toLowerCase()}.${String(el.className).slice(0, 40)} [${Math.round(r.left)}, ${Math.round(r.right)}] "${text}"`);
    }
  }
  return { scrollWidth: document.documentElement.scrollWidth, width, shown: window.innerWidth, outside: outside.slice(0, 10) };
}

// What does not fit on the screen at where, as lines to report.
async function misfits(page, where) {
  const m = await page.evaluate(measure);
  const found = m.outside.map((el) => `${where}: outside the screen: ${el}`);
  if (m.width !== PHONE.width) found.push(`${where}: layout width ${m.width}`);
  if (m.scrollWidth > PHONE.width) found.push(`${where}: the page scrolls sideways (scrollWidth ${m.scrollWidth})`);
  if (m.shown !== PHONE.width) found.push(`${where}: the phone zooms out to ${m.shown} pixels`);
  return found;
}

async function shoot(page, name) {
  await page.screenshot({ path: path.join(artifactsDir(), `tenant-phone-${name}.png`), fullPage: true });
}

const menuButton = (page) => page.getByRole("button", { name: "Menu" });
const nav = (page) => page.getByRole("navigation", { name: "Seções" });

// The side bar is folded away on a phone and one tap on the visible menu
// button shows every entry; opened is left as asked.
async function menuReachable(page, where, { leaveOpen }) {
  assert.equal(await nav(page).isVisible(), false, `${where}: navigation folded away`);
  await menuButton(page).tap();
  assert.equal(await menuButton(page).getAttribute("aria-expanded"), "true", where);
  await nav(page).waitFor();
  for (const section of SECTIONS) assert.ok(await navTo(page, section.label).isVisible(), `${where}: ${section.label} in the menu`);
  if (!leaveOpen) {
    await menuButton(page).tap();
    await nav(page).waitFor({ state: "hidden" });
  }
}

const tabs = (page, labels, ready = {}) =>
  labels.map((label) => ({
    label,
    ready: ready[label] ?? (() => page.getByRole("tabpanel").first()),
  }));

// Each entry of the navigation with what shows its seeded content, and the
// detail screen opened from its list, tab by tab.
const SECTIONS = [
  { id: "dashboard", label: "Dashboard", ready: (page) => page.getByTestId("recent-deployments") },
  {
    id: "apps",
    label: "Apps",
    ready: (page) => page.locator('[data-app="storefront-web"]'),
    detail: {
      open: (page) => page.locator('[data-app="storefront-web"]').click(),
      title: (page) => page.getByTestId("app-name"),
      tabs: (page) =>
        tabs(page, ["Visão geral", "Deployments", "Imagens", "Métricas", "Logs", "Configurações"], {
          "Visão geral": () => page.getByTestId("git-commands"),
          Deployments: () => page.locator("[data-deployment]").first(),
          Métricas: () => page.getByTestId("vm-metrics"),
          Configurações: () => page.getByText("www.loja-exemplar-de-teste.com.br", { exact: true }),
        }),
    },
  },
  {
    id: "databases",
    label: "Bancos de dados",
    ready: (page) => page.locator('[data-service="orders-primary"]'),
    detail: {
      open: (page) => page.locator('[data-service="orders-primary"]').click(),
      title: (page) => page.getByTestId("service-name"),
      tabs: (page) => tabs(page, ["Visão geral", "Conexão", "Métricas", "Configurações"], { Conexão: () => page.getByTestId("connection-examples") }),
    },
  },
  {
    id: "caches",
    label: "Caches",
    ready: (page) => page.locator('[data-service="sessions-cache"]'),
    detail: {
      open: (page) => page.locator('[data-service="sessions-cache"]').click(),
      title: (page) => page.getByTestId("service-name"),
      tabs: (page) => tabs(page, ["Visão geral", "Métricas", "Configurações", "Backup"]),
    },
  },
  {
    id: "buckets",
    label: "Buckets",
    ready: (page) => page.locator('[data-bucket="product-images"]'),
    detail: {
      open: (page) => page.locator('[data-bucket="product-images"]').click(),
      title: (page) => page.getByTestId("bucket-name"),
      tabs: (page) => tabs(page, ["Visão geral", "Configurações", "Uso"], { "Visão geral": () => page.locator('[data-snippet="AWS CLI"]') }),
    },
  },
  { id: "domains", label: "Domínios", ready: (page) => page.locator('[data-domain="www.loja-exemplar-de-teste.com.br"]') },
  { id: "volumes", label: "Volumes", ready: (page) => page.locator("[data-volume]").first() },
  { id: "deployments", label: "Deployments", ready: (page) => page.locator("[data-deployment]").first() },
  { id: "metrics", label: "Métricas", ready: (page) => page.locator('[data-vm-row="storefront-web"]') },
];

// Counters that overlap, or whose text runs out of its own box.
async function counterClashes(page) {
  return page.getByTestId("counters").evaluate((grid) => {
    const cards = [...grid.querySelectorAll("[data-counter]")];
    const boxes = cards.map((c) => ({ id: c.dataset.counter, r: c.getBoundingClientRect(), spills: c.scrollWidth > c.clientWidth }));
    const clashes = boxes.filter((b) => b.spills).map((b) => `${b.id} spills`);
    for (let i = 0; i < boxes.length; i++) {
      for (let j = i + 1; j < boxes.length; j++) {
        const [a, b] = [boxes[i].r, boxes[j].r];
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) clashes.push(`${boxes[i].id} overlaps ${boxes[j].id}`);
      }
    }
    return { count: cards.length, clashes };
  });
}

describe("the tenant console at a phone's width", () => {
  it("fits every section and detail tab into 390 pixels, with the navigation one tap away and the counters apart", async () => {
    const tenant = await seededTenant();
    const context = await env.browser.newContext({ baseURL: env.server.publicURL, viewport: PHONE, isMobile: true, hasTouch: true, locale: "pt-BR" });
    const page = await context.newPage();
    await signInWithKey(page, tenant.apiKey);
    await page.goto("/");
    await menuButton(page).waitFor();

    // Every screen is walked before the verdict, so one run names all that
    // does not fit.
    const problems = [];
    for (const section of SECTIONS) {
      await menuReachable(page, section.label, { leaveOpen: true });
      if (section === SECTIONS[0]) await shoot(page, "menu");
      await navTo(page, section.label).tap();
      // Choosing a section folds the menu away again.
      await nav(page).waitFor({ state: "hidden" });
      assert.equal(await menuButton(page).getAttribute("aria-expanded"), "false", section.label);
      await page.getByRole("heading", { level: 1, name: section.label, exact: true }).waitFor();
      await section.ready(page).waitFor();
      problems.push(...(await misfits(page, section.label)));
      await shoot(page, section.id);

      if (section.id === "dashboard") {
        const { count, clashes } = await counterClashes(page);
        assert.equal(count, 6);
        assert.deepEqual(clashes, []);
      }

      if (!section.detail) continue;
      await section.detail.open(page);
      await section.detail.title(page).waitFor();
      for (const tab of section.detail.tabs(page)) {
        const where = `${section.label} › ${tab.label}`;
        await page.getByRole("tab", { name: tab.label, exact: true }).tap();
        await tab.ready().waitFor();
        problems.push(...(await misfits(page, where)));
        await shoot(page, `${section.id}-detail-${tab.label.normalize("NFD").replace(/[\u0300-\u036f]/g, "").replace(/\W+/g, "-").toLowerCase()}`);
      }
      await menuReachable(page, `${section.label} detail`, { leaveOpen: false });
      await page.getByRole("button", { name: "Voltar" }).tap();
      await section.ready(page).waitFor();
    }
    assert.deepEqual(problems, []);
    await context.close();
  });
});
