// Start, sign-in, the first admin's bootstrap, the navigation each role
// sees and signing out, against the real server's operator listener.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { newPage, recordRequests, serverAndBrowser } from "../../web/harness.mjs";
import { PASSWORD, login, nocAPI, openNoc, operator } from "../../web/noc.mjs";

const env = serverAndBrowser();
const OBSERVER_NAV = ["Visão geral", "Clusters & hosts", "Incidentes", "Alertas", "Backups & certs", "Releases", "SLOs", "Auditoria"];

const nav = (page) => page.getByRole("navigation", { name: "Seções" });
const signInForm = (page) => page.getByRole("form", { name: "Entrar" });

let admin;

describe("signed out", () => {
  it("checks both forms before sending, bootstraps, returns to sign-in, signs in and out", async () => {
    const { context, page } = await newPage(env.browser, env.server.nocURL);
    const logins = recordRequests(page, "POST", "/v1/noc/login");
    const bootstraps = recordRequests(page, "POST", "/v1/noc/bootstrap");
    await page.goto("/");
    const form = signInForm(page);
    await form.waitFor();

    await form.getByRole("button", { name: "Entrar" }).click();
    await form.getByRole("alert").filter({ hasText: "Informe email e senha" }).waitFor();
    await form.getByLabel("Email").fill("root@example.com");
    await form.getByRole("button", { name: "Entrar" }).click();
    await form.getByRole("alert").filter({ hasText: "Informe email e senha" }).waitFor();
    assert.equal(logins.length, 0, "an incomplete sign-in sends nothing");

    await page.getByRole("button", { name: "Primeiro acesso? Criar o administrador inicial" }).click();
    const boot = page.getByRole("form", { name: "Criar o administrador inicial" });
    await boot.getByLabel("Nome").fill("  Root  ");
    await boot.getByLabel("Email").fill(" root@example.com ");
    await boot.getByLabel("Senha").fill("12345678901");
    await boot.getByRole("button", { name: "Criar administrador" }).click();
    await boot.getByRole("alert").filter({ hasText: "Nome, email e senha de 12+ caracteres são obrigatórios" }).waitFor();
    assert.equal(bootstraps.length, 0, "an 11-character password sends nothing");

    // The bootstrap opens no session: the shell's first request answers 401
    // and the sign-in form comes back (on a build that does not serve the
    // overview's routes yet, the next load's /v1/noc/me does it).
    await boot.getByLabel("Senha").fill(PASSWORD);
    await boot.getByRole("button", { name: "Criar administrador" }).click();
    await Promise.race([signInForm(page).waitFor(), nav(page).waitFor()]);
    if (await nav(page).isVisible()) await page.reload();
    await signInForm(page).waitFor();
    assert.equal(bootstraps.length, 1);
    assert.deepEqual(JSON.parse(bootstraps[0].postData()), { name: "Root", email: "root@example.com", password: PASSWORD });

    await form.getByLabel("Email").fill(" root@example.com ");
    await form.getByLabel("Senha").fill(PASSWORD);
    await form.getByLabel("Senha").press("Enter");
    await nav(page).waitFor();
    assert.deepEqual(JSON.parse(logins.at(-1).postData()), { email: "root@example.com", password: PASSWORD });
    const box = page.getByTestId("operator-box");
    assert.match(await box.innerText(), /Root\s+admin/);

    const logout = page.waitForRequest((r) => r.method() === "POST" && new URL(r.url()).pathname === "/v1/noc/logout");
    await page.getByRole("button", { name: "Sair" }).click();
    await logout;
    await signInForm(page).waitFor();
    // The logout ended the session on the server too: a reload stays out.
    await page.reload();
    await signInForm(page).waitFor();
    assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0, "nothing in browser storage");
    await context.close();

    admin = { email: "root@example.com", session: await login(env.server, "root@example.com") };
  });

  it("shows the server's refusal of a missing second factor and sends a typed code", async () => {
    const op = await operator(env.server, admin, "infra", "mfa@example.com", "Mfa Op");
    env.server.sql(`UPDATE operators SET totp_secret = '\\x3132333435363738393031323334353637383930'::bytea, totp_confirmed = true WHERE email = '${op.email}'`);
    const { context, page } = await newPage(env.browser, env.server.nocURL);
    await page.goto("/");
    const form = signInForm(page);
    await form.getByLabel("Email").fill(op.email);
    await form.getByLabel("Senha").fill(PASSWORD);
    await form.getByRole("button", { name: "Entrar" }).click();
    await form.getByRole("alert").filter({ hasText: "invalid second factor" }).waitFor();

    const sent = page.waitForRequest((r) => new URL(r.url()).pathname === "/v1/noc/login");
    await form.getByLabel("Segundo fator (se MFA ativo)").fill("000000");
    await form.getByLabel("Segundo fator (se MFA ativo)").press("Enter");
    assert.deepEqual(JSON.parse((await sent).postData()), { email: op.email, password: PASSWORD, totp: "000000" });
    await context.close();
  });
});

describe("roles", () => {
  it("shows the sections of each role, admin sections only to an admin", async () => {
    const cases = [
      { role: "observer", want: OBSERVER_NAV },
      { role: "infra", want: OBSERVER_NAV },
      { role: "releases", want: OBSERVER_NAV },
      { role: "admin", want: [...OBSERVER_NAV, "Operadores", "Credenciais"] },
    ];
    for (const { role, want } of cases) {
      const op = role === "admin" ? admin : await operator(env.server, admin, role);
      const { context, page } = await openNoc(env.browser, env.server, op);
      await nav(page).waitFor();
      assert.deepEqual(await nav(page).getByRole("button").allTextContents(), want, role);
      assert.match(await page.getByTestId("operator-box").innerText(), new RegExp(`\\s${role}$`), role);
      await context.close();
    }
  });
});
