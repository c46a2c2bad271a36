// What every browser test of the consoles starts from: the real quorvel-api
// on free loopback ports with a fresh database of the throwaway cluster,
// Debian's Chromium driven by playwright-core, and helpers for the API, the
// agent's side and the worker's SQL. Both consoles' tests import it.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../..");

// playwright-core is a development package of the console projects; the
// tenant console's copy serves both.
const requireFromPanel = createRequire(path.join(root, "internal/panel/web/package.json"));
const { chromium } = requireFromPanel("playwright-core");

export const CHROMIUM = process.env.QUORVEL_CHROMIUM || "/usr/bin/chromium";
export const ROUTE_DOMAIN = "quorvel.local";
export const INSTALL_TOKEN = "lcl-enroll-Pw58zr";

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (run through ctest or scripts/test.sh)`);
  return v;
}

// Whether a listener can bind the port on the loopback address right now.
function bindable(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.once("error", () => resolve(false));
    srv.listen(port, "127.0.0.1", () => srv.close(() => resolve(true)));
  });
}

// Ports below the kernel's ephemeral range (32768 and up on Linux), as the
// C++ tests take theirs: a port of that range can become the source port of
// an outgoing connection of a parallel test between this check and the
// server's bind, and the server then fails to start. Each process starts at
// its own offset and never hands out a port twice.
const PORT_LOW = 20000;
const PORT_HIGH = 32700;
let nextPort = PORT_LOW + ((process.pid * 7919) % (PORT_HIGH - PORT_LOW));

export async function freePort() {
  for (let tries = 0; tries < PORT_HIGH - PORT_LOW; tries++) {
    const port = PORT_LOW + ((nextPort++ - PORT_LOW) % (PORT_HIGH - PORT_LOW));
    if (await bindable(port)) return port;
  }
  throw new Error("no free port below the ephemeral range");
}

function psql(conninfo, sql) {
  return execFileSync("psql", [conninfo, "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1", "-c", sql], {
    encoding: "utf8",
  }).trim();
}

function waitPort(port, deadline) {
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const sock = net.connect(port, "127.0.0.1");
      sock.once("connect", () => {
        sock.destroy();
        resolve();
      });
      sock.once("error", () => {
        sock.destroy();
        if (Date.now() > deadline) reject(new Error(`port ${port} never accepted`));
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

// A server of its own: a new database on the cluster of QUORVEL_TEST_PG and
// quorvel-api on three free ports. stop() ends both.
export async function startServer(extraEnv = {}) {
  const cluster = need("QUORVEL_TEST_PG");
  const bin = need("QUORVEL_API_BIN");
  const name = `quorvel_browser_${randomBytes(6).toString("hex")}`;
  psql(cluster, `CREATE DATABASE ${name}`);
  const dbURL = cluster.replace(/dbname=\S+/, `dbname=${name}`);
  const ports = { pub: await freePort(), internal: await freePort(), noc: await freePort() };
  const env = {
    PATH: process.env.PATH,
    TZ: "UTC",
    DATABASE_URL: dbURL,
    HTTP_BIND: `127.0.0.1:${ports.pub}`,
    INTERNAL_BIND: `127.0.0.1:${ports.internal}`,
    NOC_BIND: `127.0.0.1:${ports.noc}`,
    ...extraEnv,
  };
  const child = spawn(bin, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-20000);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const exited = new Promise((resolve) => child.once("exit", resolve));
  try {
    const deadline = Date.now() + 60000;
    // A server that could not start says why at once; nothing is waited for.
    const ended = exited.then((code) => {
      throw new Error(`quorvel-api exited (${code}) before it listened`);
    });
    ended.catch(() => {});
    for (const p of Object.values(ports)) await Promise.race([waitPort(p, deadline), ended]);
  } catch (e) {
    child.kill("SIGKILL");
    throw new Error(`${e.message}\n${output}`);
  }
  const server = {
    ports,
    dbURL,
    publicURL: `http://127.0.0.1:${ports.pub}`,
    internalURL: `http://127.0.0.1:${ports.internal}`,
    nocURL: `http://127.0.0.1:${ports.noc}`,
    output: () => output,
    sql: (q) => psql(dbURL, q),
    async stop() {
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 15000);
      await exited;
      clearTimeout(timer);
      try {
        psql(cluster, `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`);
      } catch {
        // the cluster goes away with the run anyway
      }
    },
  };
  return server;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

export const VIEWPORT = { width: 1280, height: 800 };

// A browser context of its own for one console (both use the cookie
// quorvel_session, so a context never serves two consoles).
export async function newPage(browser, baseURL, { clock = false, permissions = [] } = {}) {
  const context = await browser.newContext({ baseURL, viewport: VIEWPORT, locale: "pt-BR", permissions });
  const page = await context.newPage();
  if (clock) await page.clock.install();
  return { context, page };
}

// One JSON call to the API; token as bearer when given.
export async function api(baseURL, method, pathname, body, token) {
  const headers = { Accept: "application/json" };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(baseURL + pathname, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await res.text();
  let json;
  try {
    json = text ? JSON.parse(text) : undefined;
  } catch {
    json = undefined;
  }
  return { status: res.status, json, text };
}

let tenants = 0;

// A tenant of its own, signed up through the API.
export async function signUp(baseURL, name = "Acme") {
  tenants++;
  const email = `t${tenants}-${randomBytes(4).toString("hex")}@example.com`;
  const password = "correct-horse-9";
  const res = await api(baseURL, "POST", "/v1/signup", { name, email, password });
  if (res.status !== 201 && res.status !== 200) throw new Error(`signup: ${res.status} ${res.text}`);
  const me = await api(baseURL, "GET", "/v1/me", undefined, res.json.api_key);
  return { email, password, apiKey: res.json.api_key, session: res.json.session_token, slug: me.json.slug, name: me.json.name };
}

// Opens the console already signed in with the tenant's API key.
export async function signInWithKey(page, apiKey) {
  await page.addInitScript((key) => {
    if (!window.sessionStorage.getItem("quorvel-test-seeded")) {
      window.localStorage.setItem("quorvel_api_key", key);
      window.sessionStorage.setItem("quorvel-test-seeded", "1");
    }
  }, apiKey);
}

// The tenant console opened and signed in with the tenant's API key, once
// the shell shows the tenant.
export async function openConsole(browser, baseURL, tenant, options = {}) {
  const { context, page } = await newPage(browser, baseURL, options);
  await signInWithKey(page, tenant.apiKey);
  await page.goto("/");
  await page.getByTestId("user-box").getByText(tenant.slug, { exact: true }).waitFor();
  return { context, page };
}

// A section's entry in the side bar.
export function navTo(page, label) {
  return page.getByRole("navigation", { name: "Seções" }).getByRole("button", { name: label, exact: true });
}

// The tenant console's banner showing that text in that tone: "failure"
// for refusals, of the console or of the server, "notice" for
// confirmations.
export function banner(page, tone, text) {
  return page.locator(`[data-testid="banner"][data-tone="${tone}"]`).filter({ hasText: text });
}

// Requests of one method and path seen by a page from now on, for checks
// that a request was not sent.
export function recordRequests(page, method, pathname) {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() === method && new URL(r.url()).pathname === pathname) seen.push(r);
  });
  return seen;
}

// Resolves with the JSON body of the next request of that method and path.
export async function nextBody(page, method, pathname) {
  const req = await page.waitForRequest((r) => r.method() === method && new URL(r.url()).pathname === pathname);
  const data = req.postData();
  return data ? JSON.parse(data) : undefined;
}

// An image application of the tenant, created through the API; answers its id.
export async function createApp(baseURL, tenant, slug, fields = {}) {
  const body = { name: slug, slug, image: "nginx:1.27", port: 80, memory_mib: 512, vcpus: 1, restart_policy: "always", env: {}, ...fields };
  const res = await api(baseURL, "POST", "/v1/apps", body, tenant.apiKey);
  if (res.status !== 201) throw new Error(`create app ${slug}: ${res.status} ${res.text}`);
  return res.json.id;
}

// ---- the agent's side, over HTTP to the internal listener ----

export class Agent {
  // ip: the address the node reports; a loopback one keeps anything the
  // server may start against the node on this machine.
  constructor(internalURL, hostname, ip = "10.0.0.5") {
    this.base = internalURL;
    this.hostname = hostname;
    this.ip = ip;
  }
  async call(method, pathname, body, bearer = this.token) {
    const res = await fetch(this.base + pathname, {
      method,
      headers: { "X-Quorvel-Version": "1", Authorization: `Bearer ${bearer}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    return { status: res.status, json: text ? JSON.parse(text) : undefined };
  }
  async register() {
    const res = await this.call("POST", "/agent/nodes/register", { hostname: this.hostname, ip: this.ip }, INSTALL_TOKEN);
    if (res.status !== 201) throw new Error(`register: ${res.status} ${JSON.stringify(res.json)}`);
    this.nodeID = res.json.node_id;
    this.token = res.json.token;
    await this.call("POST", `/agent/nodes/${this.nodeID}/heartbeat`, { vms_count: 0 });
    return this;
  }
  async nextTask() {
    const res = await this.call("GET", `/agent/nodes/${this.nodeID}/tasks/next`);
    if (res.status !== 200 || !res.json || "task" in res.json) return null;
    return res.json;
  }
  async report(taskID, status, extra = {}) {
    return this.call("POST", `/agent/tasks/${taskID}/status`, { status, ...extra });
  }
}

// ---- the worker's steps, by SQL ----

// Places a pending deployment on the node with its boot task, as the
// worker's scheduler does.
export function scheduleDeployment(server, deploymentID, nodeID) {
  server.sql(
    `UPDATE deployments d SET status = 'scheduled', node_id = '${nodeID}', memory_mib = a.memory_mib, vcpus = a.vcpus, updated_at = now() FROM apps a WHERE a.id = d.app_id AND d.id = '${deploymentID}'`,
  );
  return server.sql(
    `INSERT INTO tasks (id, node_id, type, payload, deployment_id) VALUES (gen_random_uuid(), '${nodeID}', 'boot_vm', '{"deployment_id":"${deploymentID}"}'::jsonb, '${deploymentID}') RETURNING id`,
  );
}

// A running object storage pool, as the worker program records it: the
// pool application of a "Platform" tenant signed up for it, its row
// pointing at the admin port of a Garage the test stands in for.
export async function storagePool(server) {
  const platform = await signUp(server.publicURL, "Platform");
  server.sql(
    `WITH t AS (SELECT id FROM tenants WHERE slug = '${platform.slug}'),
          a AS (INSERT INTO apps (id, tenant_id, name, slug, image) SELECT gen_random_uuid(), t.id, 'garage', 'garage', 'garage:2' FROM t RETURNING id, tenant_id)
     INSERT INTO s3_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, admin_token, port)
     SELECT gen_random_uuid(), a.id, a.tenant_id, 'garage-main', '2', 'garage:2', 10240, 'running', 'fake-admin-token', 3900 FROM a`,
  );
}

// A running secrets pool the server can use, as the worker program leaves
// one: the platform's pool application deployed on a node at 127.0.0.1 and
// its row pointing at the port of a small stand-in for OpenBao (unsealed
// health, key-value writes recorded in writes and read back, newest
// version only). Without a master key the pool token is stored as plain
// text. close() stops the stand-in.
export async function fakeSecretsPool(server) {
  const token = randomBytes(16).toString("hex");
  const writes = [];
  const stored = new Map();
  const bao = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const answer = (status, value) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(value));
      };
      const { pathname } = new URL(req.url, "http://bao");
      if (req.method === "GET" && pathname === "/v1/sys/health") return answer(200, { initialized: true, sealed: false, version: "2", leader_address: "http://127.0.0.1:8200" });
      if (req.headers["x-vault-token"] !== token) return answer(403, { errors: ["permission denied"] });
      if (req.method === "POST" && pathname.startsWith("/v1/secret/data/")) {
        const data = JSON.parse(body);
        writes.push({ path: pathname, body: data });
        const version = (stored.get(pathname)?.version ?? 0) + 1;
        stored.set(pathname, { version, value: data.data?.value });
        return answer(200, { data: { version } });
      }
      if (req.method === "GET" && stored.has(pathname)) {
        const { version, value } = stored.get(pathname);
        return answer(200, { data: { data: { value }, metadata: { version, created_time: new Date().toISOString() } } });
      }
      return answer(404, { errors: [] });
    });
  });
  await new Promise((resolve) => bao.listen(0, "127.0.0.1", resolve));
  const port = bao.address().port;
  const platform = "00000000-0000-0000-0000-000000000001";
  server.sql(
    `WITH app AS (INSERT INTO apps (id, tenant_id, name, slug, image, port, is_secrets) VALUES (gen_random_uuid(), '${platform}', 'secrets-main', 'secrets-main', 'openbao:2', 8200, true) RETURNING id, image),
     node AS (INSERT INTO nodes (id, hostname, status, ip, token_hash, capacity) VALUES (gen_random_uuid(), 'secrets-host', 'ready', '127.0.0.1', sha256(convert_to(gen_random_uuid()::text, 'UTF8')), '{"max_vms": 150}') RETURNING id),
     dep AS (INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id) SELECT gen_random_uuid(), app.id, '${platform}', app.image, 'running', node.id FROM app, node RETURNING id, app_id)
     INSERT INTO secrets_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, deployment_id, vm_ip, port, token)
     SELECT gen_random_uuid(), dep.app_id, '${platform}', 'main', '2', 'openbao:2', 1024, 'running', dep.id, '10.250.0.2', ${port}, '${token}' FROM dep`,
  );
  return { writes, close: () => new Promise((resolve) => bao.close(resolve)) };
}

// ---- screenshots ----

export function artifactsDir() {
  const dir = process.env.QUORVEL_BROWSER_ARTIFACTS || path.join(root, "build", "browser-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Saves a screenshot of the viewport as PNG under the artifacts folder and
// checks it: a PNG of the viewport's size, not one flat colour, with the
// background (the most common colour) light or dark as the console's theme.
export async function screenshot(browser, page, name, { background }) {
  const file = path.join(artifactsDir(), `${name}.png`);
  const png = await page.screenshot({ path: file });
  const problems = [];
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!png.subarray(0, 8).equals(signature)) problems.push("not a PNG");
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  if (width !== VIEWPORT.width || height !== VIEWPORT.height) problems.push(`size ${width}x${height}`);
  // Decoded by Chromium itself in a blank page of its own.
  const viewer = await browser.newPage();
  const stats = await viewer.evaluate(async (dataURL) => {
    const img = new Image();
    img.src = dataURL;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0);
    const { data } = g.getImageData(0, 0, img.width, img.height);
    const counts = new Map();
    for (let i = 0; i < data.length; i += 16) {
      const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
      counts.set(key, (counts.get(key) || 0) + 1);
    }
    let top = 0;
    let topCount = 0;
    for (const [k, c] of counts) if (c > topCount) [top, topCount] = [k, c];
    const r = top >> 16;
    const gr = (top >> 8) & 255;
    const b = top & 255;
    return { colours: counts.size, luminance: 0.2126 * r + 0.7152 * gr + 0.0722 * b };
  }, `data:image/png;base64,${png.toString("base64")}`);
  await viewer.close();
  if (stats.colours < 8) problems.push(`only ${stats.colours} colours`);
  if (background === "light" && stats.luminance < 180) problems.push(`background luminance ${stats.luminance.toFixed(0)}, not light`);
  if (background === "dark" && stats.luminance > 80) problems.push(`background luminance ${stats.luminance.toFixed(0)}, not dark`);
  writeFileSync(`${file}.check`, problems.length ? problems.join("\n") : "ok\n");
  return { file, problems, bytes: readFileSync(file).length };
}

// The server and browser one test file shares: started before its tests,
// stopped after them; ready(env) runs once both are up. Read env.server and
// env.browser inside the tests.
export function serverAndBrowser({ extraEnv = {}, ready } = {}) {
  const env = { server: null, browser: null };
  before(async () => {
    env.server = await startServer(extraEnv);
    env.browser = await launchBrowser();
    if (ready) await ready(env);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.stop();
  });
  return env;
}
