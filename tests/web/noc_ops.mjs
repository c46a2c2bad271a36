// The operations screens' browser tests: a small fleet (datacenters and
// clusters through the operator API, and what the agents and the worker
// would write, hosts, their VMs, managed services and request counters, by
// SQL), releases signed as the publisher signs them, and other control
// planes for a hub to connect to.
import { createHash, generateKeyPairSync, randomUUID, sign } from "node:crypto";
import { startServer } from "./harness.mjs";
import { bootstrapAdmin, nocAPI } from "./noc.mjs";

const PLATFORM_TENANT = "00000000-0000-0000-0000-000000000001";

async function created(res, what) {
  if (res.status !== 201) throw new Error(`${what}: ${res.status} ${res.text}`);
  return res.json.id;
}

// A datacenter made by the admin; answers its id.
export async function datacenter(server, admin, slug) {
  return created(await nocAPI(server, "POST", "/v1/noc/datacenters", { slug, name: slug }, admin.session), `datacenter ${slug}`);
}

// A cluster of the datacenter made by the admin; answers its id.
export async function cluster(server, admin, datacenterID, slug, region = "sa-east-1") {
  return created(
    await nocAPI(server, "POST", `/v1/noc/datacenters/${datacenterID}/clusters`, { slug, name: slug, region }, admin.session),
    `cluster ${slug}`,
  );
}

// A host of the cluster that has just sent its heartbeat; answers its id.
export function host(server, clusterID, hostname, { status = "ready", ip = "10.0.0.9", maxVMs = 8 } = {}) {
  const id = randomUUID();
  server.sql(
    `INSERT INTO nodes (id, hostname, ip, status, token_hash, capacity, cluster_id, last_seen_at)
     VALUES ('${id}', '${hostname}', '${ip}', '${status}', sha256(convert_to('${id}', 'UTF8')), '{"max_vms": ${maxVMs}}', '${clusterID}', now())`,
  );
  return id;
}

// A platform application placed in the cluster; answers its id.
export function app(server, clusterID, slug) {
  const id = randomUUID();
  server.sql(
    `INSERT INTO apps (id, tenant_id, name, slug, image, port, cluster_id) VALUES ('${id}', '${PLATFORM_TENANT}', '${slug}', '${slug}', 'nginx:1.27', 80, '${clusterID}')`,
  );
  return id;
}

// A cache of the application placed in the cluster; answers its id.
export function cache(server, appID, clusterID, slug) {
  const id = randomUUID();
  server.sql(
    `INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, password, status, cluster_id)
     VALUES ('${id}', '${PLATFORM_TENANT}', '${appID}', '${slug}', '7.2', 'redis:7.2', 256, 'x', 'running', '${clusterID}')`,
  );
  return id;
}

// A running VM of the application on the host.
export function runningVM(server, appID, clusterID, nodeID) {
  server.sql(
    `INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, cluster_id)
     VALUES (gen_random_uuid(), '${appID}', '${PLATFORM_TENANT}', 'nginx:1.27', 'running', '${nodeID}', '${clusterID}');
     UPDATE nodes SET vms_count = vms_count + 1 WHERE id = '${nodeID}'`,
  );
}

// The gateway's cumulative counters of the application, sampled secondsAgo
// seconds ago.
export function sample(server, appID, secondsAgo, requests, errors) {
  server.sql(
    `INSERT INTO app_metrics (app_id, ts, requests, errors) VALUES ('${appID}', now() - interval '${secondsAgo} seconds', ${requests}, ${errors})`,
  );
}

// A release manifest signed the way the publisher's tooling signs it.
export function signedRelease(version) {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const raw = Buffer.from(publicKey.export({ format: "jwk" }).x, "base64url");
  const sha256 = createHash("sha256").update(`agent ${version}`).digest("hex");
  const uri = `https://releases.example.com/node-agent-${version}`;
  const canonical = ["release-manifest/v1", "node-agent", version, "linux", "amd64", sha256, "4096", uri, "1", "1", ""].join("\n") + "\n";
  return { version, sha256, bytes: "4096", uri, key: raw.toString("hex"), signature: sign(null, Buffer.from(canonical), privateKey).toString("hex") };
}

// Another control plane, on a database of its own, for a hub to connect one
// of its datacenters to: { server, admin, token, stop }, where token is the
// service token the hub calls it with.
export async function controlPlane() {
  const server = await startServer();
  const admin = await bootstrapAdmin(server);
  const minted = await nocAPI(server, "POST", "/v1/noc/service-tokens", { name: "hub", role: "observer" }, admin.session);
  if (minted.status !== 201) {
    await server.stop();
    throw new Error(`service token: ${minted.status} ${minted.text}`);
  }
  return { server, admin, token: minted.json.token, stop: () => server.stop() };
}

// Connects the hub's datacenter to the control plane (the hub needs a master
// key to keep the token).
export async function connect(hub, admin, datacenterID, remote) {
  const res = await nocAPI(hub, "PUT", `/v1/noc/datacenters/${datacenterID}/connection`, { endpoints: [remote.server.nocURL], token: remote.token }, admin.session);
  if (res.status !== 200) throw new Error(`connection: ${res.status} ${res.text}`);
}
