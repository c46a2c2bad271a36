// Sign-up, sign-in, the shell and sign-out of the tenant console against
// the real server.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { banner, newPage, screenshot, signInWithKey, signUp, serverAndBrowser } from "../../web/harness.mjs";

const NAV = ["Dashboard", "Apps", "Bancos de dados", "Caches", "Buckets", "Domínios", "Volumes", "Deployments", "Métricas"];

const env = serverAndBrowser();

// Requests to path seen by the page from now on.
function watch(page, pathname) {
  const seen = [];
  page.on("request", (req) => {
    if (new URL(req.url()).pathname === pathname) seen.push(req);
  });
  return seen;
}

describe("sign-up", () => {
  it("refuses a short password and a mismatch before any request, then opens the dashboard and stays signed in", async () => {
    const { context, page } = await newPage(env.browser, env.server.publicURL);
    const signups = watch(page, "/v1/signup");
    await page.goto("/");
    await page.getByRole("tab", { name: "Criar conta" }).click();
    const form = page.getByRole("tabpanel");
    await form.getByLabel("Nome").fill("Acme Ltda");
    await form.getByLabel("Email").fill(`acme-${Date.now()}@example.com`);
    await form.getByLabel("Senha", { exact: true }).fill("1234567");
    await form.getByLabel("Confirmar senha").fill("1234567");
    await form.getByRole("button", { name: "Criar conta" }).click();
    await page.getByRole("alert").filter({ hasText: "A senha precisa ter pelo menos 8 caracteres" }).waitFor();

    await form.getByLabel("Senha", { exact: true }).fill("12345678");
    await form.getByLabel("Confirmar senha").fill("12345679");
    await form.getByRole("button", { name: "Criar conta" }).click();
    await page.getByRole("alert").filter({ hasText: "As senhas não conferem" }).waitFor();
    assert.equal(signups.length, 0, "nothing is sent before the form is valid");

    await form.getByLabel("Confirmar senha").fill("12345678");
    await form.getByRole("button", { name: "Criar conta" }).click();
    const nav = page.getByRole("navigation", { name: "Seções" });
    await nav.waitFor();
    assert.equal(signups.length, 1);
    assert.deepEqual(await nav.getByRole("button").allTextContents(), NAV);
    assert.match(await page.evaluate(() => localStorage.getItem("quorvel_api_key") ?? ""), /\S{16,}/);
    await page.getByTestId("user-box").getByText("Acme Ltda").waitFor();

    const shot = await screenshot(env.browser, page, "tenant-dashboard", { background: "light" });
    assert.deepEqual(shot.problems, [], shot.file);

    await page.reload();
    await nav.waitFor();
    await page.getByTestId("user-box").getByText("Acme Ltda").waitFor();
    await context.close();
  });
});

describe("sign-in", () => {
  it("asks for e-mail and password, signs in with a session and signs out", async () => {
    const tenant = await signUp(env.server.publicURL, "Beta");
    const { context, page } = await newPage(env.browser, env.server.publicURL);
    const logins = watch(page, "/v1/login");
    await page.goto("/");
    const shot = await screenshot(env.browser, page, "tenant-sign-in", { background: "light" });
    assert.deepEqual(shot.problems, [], shot.file);

    await page.getByRole("tabpanel").getByRole("button", { name: "Entrar" }).click();
    await page.getByRole("alert").filter({ hasText: "Informe email e senha" }).waitFor();
    assert.equal(logins.length, 0);

    await page.getByLabel("Email").fill(`  ${tenant.email} `);
    await page.getByLabel("Senha").fill(tenant.password);
    await page.getByLabel("Senha").press("Enter");
    await page.getByRole("navigation", { name: "Seções" }).waitFor();
    assert.deepEqual(JSON.parse(logins[0].postData()), { email: tenant.email, password: tenant.password });
    assert.ok(await page.evaluate(() => localStorage.getItem("quorvel_session")));

    const logout = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/v1/logout");
    await page.getByRole("button", { name: "Sair" }).click();
    await logout;
    await page.getByRole("tab", { name: "Entrar" }).waitFor();
    await page.getByRole("tab", { name: "Criar conta" }).waitFor();
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem("quorvel_session"), localStorage.getItem("quorvel_api_key")]), [null, null]);
    await context.close();
  });

  it("a stale session shows HTTP 401, and the next common request signs the tenant out", async () => {
    const tenant = await signUp(env.server.publicURL, "Gama");
    const { context, page } = await newPage(env.browser, env.server.publicURL, { clock: true });
    await signInWithKey(page, tenant.apiKey);
    await page.addInitScript(() => localStorage.setItem("quorvel_session", "stale-session-token"));
    await page.goto("/");
    await banner(page, "failure", "HTTP 401").waitFor();
    // The loader only reports: the tenant is still in the shell.
    await page.getByRole("navigation", { name: "Seções" }).getByRole("button", { name: "Apps" }).click();
    // The application list's refresh goes through the common client.
    await page.clock.runFor(15000);
    await page.getByRole("tab", { name: "Entrar" }).waitFor();
    assert.deepEqual(await page.evaluate(() => [localStorage.getItem("quorvel_session"), localStorage.getItem("quorvel_api_key")]), [null, null]);
    await context.close();
  });
});
