// One request per intent: a double click or a second Enter on a control
// that creates or changes something, while its request is on the way, sends
// nothing more. The request is held by the page until both gestures have
// landed, so the second one always meets the first in flight; the control
// reads as disabled meanwhile, and once the answer is in, the server holds
// exactly one record.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { navTo, recordRequests, serverAndBrowser } from "../../web/harness.mjs";
import { bootstrapAdmin, nocAPI, openNoc } from "../../web/noc.mjs";

const DEFAULT_CLUSTER = "00000000-0000-0000-0000-000000000002";

const env = serverAndBrowser({
  ready: async (e) => {
    e.admin = await bootstrapAdmin(e.server);
  },
});

const list = async (pathname) => {
  const res = await nocAPI(env.server, "GET", pathname, undefined, env.admin.session);
  assert.equal(res.status, 200, res.text);
  return res.json ?? [];
};

// section: where the control is; path: what it POSTs to; prepare: fills
// the form (answers what the path depends on, when it does); control: the
// button that reads as disabled while the request is held; twice: the
// double gesture; done: what shows the answer arrived; made: the records
// of this intent the server holds afterwards; again: whether the control
// is enabled again once the answer is in (a form's submit is; a minted
// credential clears its name, a row's transition leaves with its state).
const cases = [
  {
    name: "a double click on Abrir opens one incident",
    again: true,
    section: "Incidentes",
    path: () => "/v1/noc/incidents",
    prepare: (p) => p.getByRole("form", { name: "abrir incidente" }).getByLabel("título").fill("disco cheio, duplo clique"),
    control: (p) => p.getByRole("form", { name: "abrir incidente" }).getByRole("button", { name: "Abrir" }),
    twice: (p) => p.getByRole("form", { name: "abrir incidente" }).getByRole("button", { name: "Abrir" }).dblclick(),
    done: (p) => p.getByRole("status").filter({ hasText: "incidente aberto" }),
    made: async () => (await list("/v1/noc/incidents")).filter((i) => i.title === "disco cheio, duplo clique"),
  },
  {
    name: "a second Enter in the title opens no second incident",
    again: true,
    section: "Incidentes",
    path: () => "/v1/noc/incidents",
    prepare: (p) => p.getByRole("form", { name: "abrir incidente" }).getByLabel("título").fill("rede instável, dois Enter"),
    control: (p) => p.getByRole("form", { name: "abrir incidente" }).getByRole("button", { name: "Abrir" }),
    twice: async (p) => {
      const field = p.getByRole("form", { name: "abrir incidente" }).getByLabel("título");
      await field.press("Enter");
      await field.press("Enter");
    },
    done: (p) => p.getByRole("status").filter({ hasText: "incidente aberto" }),
    made: async () => (await list("/v1/noc/incidents")).filter((i) => i.title === "rede instável, dois Enter"),
  },
  {
    name: "a double click on registrar records one restore drill",
    again: true,
    section: "Backups & certs",
    path: () => "/v1/noc/restores",
    prepare: (p) => p.getByRole("form", { name: "restore drill" }).getByLabel("recurso").fill("db-duplo-clique"),
    control: (p) => p.getByRole("form", { name: "restore drill" }).getByRole("button", { name: "registrar" }),
    twice: (p) => p.getByRole("form", { name: "restore drill" }).getByRole("button", { name: "registrar" }).dblclick(),
    done: (p) => p.getByRole("status").filter({ hasText: "drill registrado" }),
    made: async () => (await list("/v1/noc/restores")).filter((r) => r.resource_id === "db-duplo-clique"),
  },
  {
    name: "a double click on Nova credencial mints one gateway credential",
    section: "Credenciais",
    path: () => `/v1/noc/clusters/${DEFAULT_CLUSTER}/gateway-credentials`,
    prepare: async (p) => {
      await p.getByLabel("cluster").selectOption({ label: "default" });
      await p.getByText("Nenhuma credencial.").waitFor();
      await p.getByLabel("nome da credencial").fill("gw-duplo-clique");
    },
    control: (p) => p.getByRole("button", { name: "Nova credencial" }),
    twice: (p) => p.getByRole("button", { name: "Nova credencial" }).dblclick(),
    done: (p) => p.getByTestId("secret-box"),
    made: async () => (await list(`/v1/noc/clusters/${DEFAULT_CLUSTER}/gateway-credentials`)).filter((c) => c.name === "gw-duplo-clique"),
  },
  {
    // A second acknowledgement would be refused ("not in a transitionable
    // state") and shown as a failure of what just succeeded.
    name: "a double click on a row's reconhecer acknowledges once",
    section: "Incidentes",
    setUp: async () => {
      const res = await nocAPI(env.server, "POST", "/v1/noc/incidents", { severity: "critical", title: "reconhecer duas vezes" }, env.admin.session);
      assert.equal(res.status, 201, res.text);
      return res.json.id;
    },
    path: (id) => `/v1/noc/incidents/${id}/ack`,
    prepare: (p) => p.getByTestId("incident-row").filter({ hasText: "reconhecer duas vezes" }).getByRole("button", { name: "reconhecer" }).waitFor(),
    control: (p) => p.getByTestId("incident-row").filter({ hasText: "reconhecer duas vezes" }).getByRole("button", { name: "reconhecer" }),
    twice: (p) => p.getByTestId("incident-row").filter({ hasText: "reconhecer duas vezes" }).getByRole("button", { name: "reconhecer" }).dblclick(),
    done: (p) => p.getByTestId("incident-row").filter({ hasText: "reconhecer duas vezes" }).filter({ hasText: "acknowledged" }),
    made: async () => (await list("/v1/noc/incidents")).filter((i) => i.title === "reconhecer duas vezes" && i.state === "acknowledged"),
  },
];

describe("one request per intent", () => {
  for (const c of cases) {
    it(c.name, async () => {
      const id = c.setUp ? await c.setUp() : undefined;
      const pathname = c.path(id);
      const { context, page } = await openNoc(env.browser, env.server, env.admin);
      await navTo(page, c.section).click();
      await c.prepare(page);

      let release;
      const held = new Promise((resolve) => (release = resolve));
      const posts = recordRequests(page, "POST", pathname);
      await page.route(
        (url) => url.pathname === pathname,
        async (route) => {
          if (route.request().method() !== "POST") return route.fallback();
          await held;
          return route.continue();
        },
      );

      await c.twice(page);
      // The first request is on its way (held); the control says so.
      await page.waitForFunction((el) => el.disabled, await c.control(page).elementHandle());
      assert.equal(posts.length, 1, "the second gesture sent nothing");

      release();
      await c.done(page).waitFor();
      assert.equal(posts.length, 1);
      assert.equal((await c.made()).length, 1, "the server holds one record of the intent");
      assert.equal(await page.locator('[role="alert"]:not([data-testid="secret-box"])').count(), 0, "no failure is shown");
      if (c.again) await page.waitForFunction((el) => !el.disabled, await c.control(page).elementHandle());
      await context.close();
    });
  }
});
