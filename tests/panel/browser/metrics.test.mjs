// The "Métricas" section against the real server, with samples written
// where the metrics collector would write them.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { createApp as createAppOf, navTo, openConsole, screenshot, serverAndBrowser, signUp } from "../../web/harness.mjs";

const env = serverAndBrowser();
const createApp = (tenant, slug) => createAppOf(env.server.publicURL, tenant, slug, { memory_mib: 1024, vcpus: 2 });

// A running deployment on a VM, and that VM's newest sample.
function vmWithSample(appID, vmID, cpuPct) {
  env.server.sql(
    `INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_id, vm_ip) SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running', '${vmID}', '127.0.0.9' FROM apps a WHERE a.id = '${appID}'`,
  );
  env.server.sql(
    `INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, cpu_pct, mem_used_mib, disk_used_pct, block_read, block_write, net_rx, net_tx) VALUES ('${vmID}', now(), 2, 1024, ${cpuPct}, 300, 20, 0, 0, 1048576, 2048)`,
  );
}

describe("metrics section", () => {
  it("shows rates and a chart per application, waits for data with fewer samples, and colours busy VMs", async () => {
    const tenant = await signUp(env.server.publicURL, "Obs");
    const fresh = await createApp(tenant, "fresh");
    const busy = await createApp(tenant, "busy");
    const warm = await createApp(tenant, "warm");
    // busy: 31 samples ten seconds apart, 25,000 requests and 50 errors more
    // each time (2.5k/s and 5.0/s); fresh: one sample only.
    env.server.sql(
      `INSERT INTO app_metrics (app_id, ts, requests, errors) SELECT '${busy}', now() - make_interval(secs => 10 * (30 - i)), 1000000 + 25000 * i, 50 * i FROM generate_series(0, 30) i`,
    );
    env.server.sql(`INSERT INTO app_metrics (app_id, ts, requests, errors) VALUES ('${fresh}', now(), 10, 0)`);
    vmWithSample(busy, "vm-busy-1", 95);
    vmWithSample(warm, "vm-warm-1", 80);

    const { context, page } = await openConsole(env.browser, env.server.publicURL, tenant);
    await navTo(page, "Métricas").click();
    const busyCard = page.locator('[data-metrics-app="busy"]');
    await busyCard.getByTestId("req-rate").filter({ hasText: "2.5k" }).waitFor();
    assert.equal(await busyCard.getByTestId("err-rate").textContent(), "5.0");
    assert.match(await busyCard.textContent(), /1\.8M req · 1\.5k erros/);
    assert.equal(await busyCard.locator("[data-sparkline] path").count(), 2);
    await page.locator('[data-metrics-app="fresh"]').getByText("coletando dados…").waitFor();

    for (const [slug, state, colour] of [
      ["busy", "ativo", "red"],
      ["warm", "ativo", "amber"],
      ["fresh", "sem VM", null],
    ]) {
      const row = page.locator(`[data-vm-row="${slug}"]`);
      assert.match(await row.textContent(), new RegExp(state), slug);
      if (colour) assert.equal(await row.locator("[data-colour]").first().getAttribute("data-colour"), colour, slug);
    }

    const shot = await screenshot(env.browser, page, "tenant-metrics", { background: "light" });
    assert.deepEqual(shot.problems, [], shot.file);

    // "Atualizar" asks again at once.
    const again = page.waitForRequest((r) => new URL(r.url()).pathname === "/v1/me/metrics");
    await page.getByRole("button", { name: "Atualizar" }).click();
    await again;
    await context.close();
  });
});
