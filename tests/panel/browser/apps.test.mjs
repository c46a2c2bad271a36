// The applications section against the real server: creation of a source
// application, the detail of each kind, and an image application's road
// from "Deploy agora" to running (the worker's steps by SQL, the agent's by
// HTTP), its build log and "Parar".
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { Agent, api, navTo, openConsole, ROUTE_DOMAIN, scheduleDeployment, screenshot, signUp, serverAndBrowser } from "../../web/harness.mjs";

const env = serverAndBrowser();

const openSignedIn = (tenant, options) => openConsole(env.browser, env.server.publicURL, tenant, options);
const nav = navTo;

describe("a source application", () => {
  it("is created from its name with the preset and policy defaults, and its detail offers git and ZIP only", async () => {
    const tenant = await signUp(env.server.publicURL, "Loja");
    const { context, page } = await openSignedIn(tenant);
    await nav(page, "Apps").click();
    await page.getByRole("button", { name: "Novo app" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.getByLabel("Nome").fill("Café Über");
    assert.equal(await dialog.getByTestId("host-preview").textContent(), `cafe-uber-${tenant.slug}.${ROUTE_DOMAIN}`);
    await dialog.getByLabel("Código-fonte").check();
    const create = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/v1/apps");
    await dialog.getByRole("button", { name: "Criar" }).click();
    const body = JSON.parse((await create).postData());
    assert.deepEqual(body, {
      name: "Café Über",
      slug: "cafe-uber",
      image: "railpack",
      port: 8080,
      memory_mib: 1024,
      vcpus: 2,
      restart_policy: "always",
      env: {},
    });
    await dialog.waitFor({ state: "detached" });

    const card = page.locator('[data-app="cafe-uber"]');
    await card.getByText("sem deploy").waitFor();
    await card.click();
    await page.getByTestId("app-name").filter({ hasText: "Café Über" }).waitFor();
    await page.getByTestId("git-commands").filter({ hasText: "<SUA-API-KEY>@" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Redeploy da imagem" }).count(), 0);
    const shot = await screenshot(env.browser, page, "tenant-app-detail", { background: "light" });
    assert.deepEqual(shot.problems, [], shot.file);

    await page.getByRole("tab", { name: "Deployments" }).click();
    await page.getByTestId("deployments-summary").waitFor();
    assert.equal(await page.getByRole("button", { name: "Deploy agora" }).count(), 0);
    await context.close();
  });
});

describe("an image application", () => {
  it("deploys, shows running within one poll and on the dashboard, shows clean build logs and stops", async () => {
    const tenant = await signUp(env.server.publicURL, "Web");
    const created = await api(env.server.publicURL, "POST", "/v1/apps", { name: "Web", slug: "web", image: "nginx:1.27", port: 80, memory_mib: 512, vcpus: 1, restart_policy: "always", env: {} }, tenant.apiKey);
    assert.equal(created.status, 201, created.text);
    const appID = created.json.id;
    const agent = await new Agent(env.server.internalURL, `node-${tenant.slug}`).register();

    const { context, page } = await openSignedIn(tenant, { clock: true });
    await nav(page, "Apps").click();
    await page.locator('[data-app="web"]').click();
    await page.getByRole("tab", { name: "Deployments" }).click();
    const deploy = page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === `/v1/apps/${appID}/deployments`);
    await page.getByRole("button", { name: "Deploy agora" }).click();
    assert.equal((await deploy).status(), 201);
    const row = page.locator("[data-deployment]").first();
    await row.getByText("pending").waitFor();
    const deploymentID = await row.getAttribute("data-deployment");

    // The worker places it, the agent boots it and reports.
    scheduleDeployment(env.server, deploymentID, agent.nodeID);
    const task = await agent.nextTask();
    assert.equal(task?.type, "boot_vm");
    for (const [status, extra] of [
      ["running", { vm_id: "vm-web-1" }],
      ["succeeded", { vm_id: "vm-web-1", vm_ip: "10.1.0.9" }],
    ]) {
      const res = await agent.report(task.task_id, status, extra);
      assert.equal(res.status, 200, JSON.stringify(res.json));
    }
    assert.equal(env.server.sql(`SELECT status FROM deployments WHERE id = '${deploymentID}'`), "running");

    await page.clock.runFor(4000);
    await row.getByText("running").waitFor();
    await row.getByText("vm-web-1").waitFor();

    // Lines as an older agent stored them, colours included.
    env.server.sql(`INSERT INTO build_logs (deployment_id, line) VALUES ('${deploymentID}', E'\\x1b[32mStep 1/2\\x1b[0m FROM nginx'), ('${deploymentID}', E'\\x1b]0;title\\x07done')`);
    await row.getByRole("button", { name: "Logs" }).click();
    const log = page.getByTestId("build-log");
    await log.filter({ hasText: "done" }).waitFor();
    const text = await log.textContent();
    assert.match(text, /Step 1\/2 FROM nginx/);
    assert.doesNotMatch(text, /\x1b|\[32m|title/);

    await nav(page, "Dashboard").click();
    await page.getByTestId("recent-deployments").getByText("running").waitFor();
    await page.getByTestId("recent-deployments").getByText(`web-${tenant.slug}.${ROUTE_DOMAIN}`).waitFor();

    await nav(page, "Apps").click();
    await page.locator('[data-app="web"]').click();
    await page.getByRole("tab", { name: "Deployments" }).click();
    const stop = page.waitForRequest((r) => r.method() === "DELETE" && new URL(r.url()).pathname === `/v1/deployments/${deploymentID}`);
    await page.locator(`[data-deployment="${deploymentID}"]`).getByRole("button", { name: "Parar" }).click();
    await stop;
    await page.locator(`[data-deployment="${deploymentID}"]`).getByText("stopping").waitFor();
    await context.close();
  });
});
