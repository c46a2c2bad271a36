// Every list of the operations screens while its answer is on the way, when
// it fails and once a later load succeeds: a list still loading says so, a
// failed one shows its error and no empty text (an empty alert list during
// an outage reads as a quiet fleet), and a later good answer shows the list.
// The failure is the server's 500 for that one request; everything else is
// the real server.
import assert from "node:assert/strict";
import { describe, it } from "node:test";
import { navTo, serverAndBrowser } from "../../web/harness.mjs";
import { bootstrapAdmin, openNoc } from "../../web/noc.mjs";

const DEFAULT_CLUSTER = "00000000-0000-0000-0000-000000000002";

const env = serverAndBrowser({
  ready: async (e) => {
    e.admin = await bootstrapAdmin(e.server);
  },
});

// section: where the list is; path: the request that fails; empty: the
// list's empty text; loaded: what the list shows once answered (on a fresh
// database); poll: the screen's own polling period, else the list is asked
// again by opening the section again; before: what the operator does first.
const cases = [
  { section: "Clusters & hosts", path: "/v1/noc/clusters", empty: "Nenhum cluster.", loaded: (p) => p.getByTestId("cluster-card").filter({ hasText: "default" }) },
  { section: "Clusters & hosts", path: "/v1/noc/hosts", empty: "Nenhum host." },
  { section: "Incidentes", path: "/v1/noc/incidents", empty: "Nenhum incidente.", poll: 15000 },
  { section: "Alertas", path: "/v1/noc/alerts", empty: "Nenhum alerta — silêncio não é saúde: confira a idade da telemetria.", poll: 15000 },
  { section: "Backups & certs", path: "/v1/noc/backups", empty: "Nada a salvar aqui." },
  { section: "Backups & certs", path: "/v1/noc/restores", empty: "Nenhum drill registrado." },
  { section: "Releases", path: "/v1/noc/releases", empty: "Nenhuma release." },
  { section: "Releases", path: "/v1/noc/platform-releases", empty: "Nenhum bundle." },
  { section: "Releases", path: "/v1/noc/rollouts", empty: "Nenhum rollout." },
  { section: "SLOs", path: "/v1/noc/slos", empty: "Nenhum SLO.", poll: 60000 },
  { section: "Auditoria", path: "/v1/noc/audit", empty: "Nada registrado.", loaded: (p) => p.getByTestId("audit-row").first() },
  { section: "Operadores", path: "/v1/noc/operators", empty: "Nenhum operador.", loaded: (p) => p.getByTestId("operator-row").filter({ hasText: "root@example.com" }) },
  {
    section: "Credenciais",
    path: `/v1/noc/clusters/${DEFAULT_CLUSTER}/enrollment-tokens`,
    empty: "Nenhum token.",
    before: (p) => p.getByLabel("cluster").selectOption({ label: "default" }),
  },
];

describe("operations lists", () => {
  for (const c of cases) {
    it(`${c.section}: ${c.path} loading, failed, then loaded`, async () => {
      const { context, page } = await openNoc(env.browser, env.server, env.admin, { clock: true });
      let answer;
      const held = new Promise((resolve) => (answer = resolve));
      const failing = (url) => url.pathname === c.path;
      await page.route(failing, async (route) => {
        await held;
        await route.fulfill({ status: 500, contentType: "application/json", body: '{"error":"internal error"}' });
      });
      const empty = page.getByText(c.empty, { exact: true });

      await navTo(page, c.section).click();
      if (c.before) await c.before(page);
      await page.getByText("Carregando…").first().waitFor();
      assert.equal(await empty.count(), 0, "no empty text while loading");

      answer();
      await page.getByRole("alert").filter({ hasText: "internal error" }).waitFor();
      assert.equal(await empty.count(), 0, "no empty text under a failure");

      await page.unroute(failing);
      if (c.poll) {
        await page.clock.runFor(c.poll);
      } else {
        await navTo(page, "Visão geral").click();
        await navTo(page, c.section).click();
        if (c.before) await c.before(page);
      }
      await (c.loaded ? c.loaded(page) : empty).waitFor();
      assert.equal(await page.getByRole("alert").filter({ hasText: "internal error" }).count(), 0, "the good answer clears the failure");
      await context.close();
    });
  }
});
