// The operator console as the operator listener serves it: its dark frame.
import assert from "node:assert/strict";
import { it } from "node:test";
import { newPage, screenshot, serverAndBrowser } from "../../web/harness.mjs";

const env = serverAndBrowser();

it("serves the dark Quorvel NOC page on the operator listener", async () => {
  const { context, page } = await newPage(env.browser, env.server.nocURL);
  await page.goto("/");
  assert.equal(await page.title(), "Quorvel NOC");
  await page.getByRole("heading", { name: "Quorvel NOC" }).waitFor();
  const shot = await screenshot(env.browser, page, "noc-frame", { background: "dark" });
  assert.deepEqual(shot.problems, [], shot.file);
  await context.close();
});
