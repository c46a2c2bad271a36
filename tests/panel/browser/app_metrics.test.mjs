// An application's "Métricas" tab against the real server, with samples
// written where the metrics collector would write them.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { createApp as createAppOf, newPage, signInWithKey, signUp, serverAndBrowser } from "../../web/harness.mjs";

const env = serverAndBrowser();
const createApp = (tenant, slug) => createAppOf(env.server.publicURL, tenant, slug);

async function openMetrics(page, tenant, slug) {
  await page.getByRole("navigation", { name: "Seções" }).getByRole("button", { name: "Apps", exact: true }).click();
  await page.locator(`[data-app="${slug}"]`).click();
  await page.getByTestId("app-name").waitFor();
  await page.getByRole("tab", { name: "Métricas" }).click();
}

describe("metrics tab", () => {
  it("turns samples into rates and a chart, colours a busy CPU red, and says when no VM runs", async () => {
    const tenant = await signUp(env.server.publicURL, "Metr");
    const busy = await createApp(tenant, "busy");
    await createApp(tenant, "idle");
    env.server.sql(
      `INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_id, vm_ip) SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running', 'vm-busy-1', '10.1.0.7' FROM apps a WHERE a.id = '${busy}'`,
    );
    // Six samples ten seconds apart: 100 requests and 5 errors more each time.
    env.server.sql(
      `INSERT INTO app_metrics (app_id, ts, requests, errors) SELECT '${busy}', now() - make_interval(secs => 10 * (5 - i)), 1000 + 100 * i, 5 * i FROM generate_series(0, 5) i`,
    );
    env.server.sql(
      `INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, cpu_pct, mem_used_mib, disk_used_pct, block_read, block_write, net_rx, net_tx) VALUES ('vm-busy-1', now(), 1, 1024, 95, 512, 40, 1048576, 2048, 4096, 8192)`,
    );

    const { context, page } = await newPage(env.browser, env.server.publicURL);
    await signInWithKey(page, tenant.apiKey);
    await page.goto("/");
    await openMetrics(page, tenant, "busy");
    await page.getByTestId("req-rate").filter({ hasText: "10.0" }).waitFor();
    assert.equal(await page.getByTestId("err-rate").textContent(), "0.5");
    assert.equal(await page.locator('[data-line="requisições/s"] path').count() > 0, true);
    const cpu = page.getByTestId("vm-metrics").locator("[data-colour]").first();
    assert.equal(await cpu.getAttribute("data-colour"), "red");

    await page.getByRole("button", { name: "Voltar" }).click();
    await page.locator('[data-app="idle"]').click();
    await page.getByTestId("app-name").waitFor();
    await page.getByRole("tab", { name: "Métricas" }).click();
    await page.getByTestId("no-vm").waitFor();
    await context.close();
  });
});
