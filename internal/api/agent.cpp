// The node agent protocol on the internal listener (registration, heartbeat,
// the long-poll task claim) and the node administration behind the gateway
// token (listing, drain, undrain).
#include "internal/api/agent.h"

#include <chrono>
#include <optional>
#include <string>

#include "internal/api/cache_failover.h"
#include "internal/api/counters.h"
#include "internal/api/noc_auth.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/auth/tokens.h"
#include "internal/events/events.h"
#include "internal/redeploy/redeploy.h"

namespace quorvel::api {

namespace {

using namespace std::chrono_literals;

// The agent protocol version this server speaks, as the header carries it.
constexpr const char* kProtocolVersion = "1";
constexpr const char* kVersionHeader = "X-Quorvel-Version";
// Capacity of a host that reports none.
constexpr const char* kDefaultCapacity = R"({"max_vms": 150})";
// The pause between two claims of one waiting poll.
constexpr auto kPollInterval = 1s;

// Single use: the first registration that presents the token spends it,
// whatever becomes of that registration, so a token can never enrol twice.
const char* const kSpendEnrollmentToken =
    "UPDATE cluster_install_tokens SET used_at = now() "
    "WHERE token_hash = $1 AND used_at IS NULL AND expires_at > now() RETURNING cluster_id";
// Slugs are unique per datacenter only: the seeded cluster first, then the
// oldest, as the default project of a new tenant picks it.
const char* const kSelectDefaultCluster =
    "SELECT id FROM clusters WHERE slug = 'default' "
    "ORDER BY id = '00000000-0000-0000-0000-000000000002' DESC, created_at, id LIMIT 1";
const char* const kSelectClusterExists = "SELECT true FROM clusters WHERE id = $1";
const char* const kSelectNodeClusterByHost = "SELECT cluster_id FROM nodes WHERE hostname = $1";
// A re-registration keeps the row's id, creation time, VM count and
// maintenance flag, and a drain. The WHERE clause repeats the cluster check
// inside the statement, so a host moved into another cluster between the
// check and the upsert is refused rather than taken over.
const char* const kUpsertNode =
    "INSERT INTO nodes (id, hostname, ip, region, labels, capacity, status, token_hash, last_seen_at, "
    "cluster_id, version_observed) "
    "VALUES ($1, $2, $3, $4, $5::jsonb, $6::jsonb, 'ready', $7, now(), $8, $9) "
    "ON CONFLICT (hostname) DO UPDATE SET ip = EXCLUDED.ip, region = EXCLUDED.region, labels = EXCLUDED.labels, "
    "capacity = EXCLUDED.capacity, token_hash = EXCLUDED.token_hash, cluster_id = EXCLUDED.cluster_id, "
    "version_observed = EXCLUDED.version_observed, last_seen_at = now(), "
    "status = CASE WHEN nodes.status = 'draining' THEN 'draining' ELSE 'ready' END "
    "WHERE nodes.cluster_id IS NULL OR nodes.cluster_id = EXCLUDED.cluster_id "
    "RETURNING id";

const char* const kHeartbeat =
    "UPDATE nodes SET last_seen_at = now(), vms_count = $2, "
    "version_observed = CASE WHEN $3 = '' THEN version_observed ELSE $3 END WHERE id = $1";

// The claim: the node's oldest pending task that passes the three gates,
// locked together with the node row; a locked task or node row is passed
// over instead of waited for. The seed gate compares the volume id as
// canonical lower-case text (the only form the producers write), cast only
// once it has that form, so the primary key serves the lookup and a
// malformed payload never fails the whole claim.
const char* const kClaimTask =
    "WITH next AS ("
    " SELECT t.id FROM tasks t"
    " JOIN nodes n ON n.id = t.node_id"
    " LEFT JOIN deployments d ON d.id = t.deployment_id"
    " WHERE t.node_id = $1 AND t.status = 'pending'"
    " AND ((t.cluster_id IS NULL AND n.cluster_id IS NULL) OR t.cluster_id = n.cluster_id)"
    " AND (t.type NOT IN ('seed_replica', 'seed_cache') OR EXISTS ("
    "  SELECT 1 FROM volumes v WHERE v.status = 'ready' AND v.id = CASE"
    "  WHEN t.payload->>'volume_id' ~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$'"
    "  THEN (t.payload->>'volume_id')::uuid END))"
    " AND (n.status = 'ready' OR t.type = 'stop_vm'"
    "  OR (n.status = 'draining' AND t.type = 'boot_vm' AND d.volume_id IS NOT NULL))"
    " ORDER BY t.created_at LIMIT 1"
    " FOR UPDATE OF t, n SKIP LOCKED)"
    " UPDATE tasks SET status = 'claimed', claimed_at = now() FROM next WHERE tasks.id = next.id"
    " RETURNING tasks.id, tasks.deployment_id, tasks.type, tasks.payload::text, tasks.attempt";

const char* const kListNodes =
    "SELECT id, hostname, ip, region, labels::text, capacity::text, status, vms_count, last_seen_at, created_at "
    "FROM nodes ORDER BY hostname";
// Dead nodes come back only through a registration.
const char* const kSetNodeStatus =
    "UPDATE nodes SET status = $2, last_seen_at = now() WHERE id = $1 AND status IN ('ready', 'draining', 'new')";
// A drain replacement of the node: a deployment replacing one that has this
// node. Both undrain statements take exactly the replacements not yet placed
// on a node; one already placed keeps its tasks, since failing its boot task
// would strand it scheduled.
const char* const kFailDrainReplacementTasks =
    "UPDATE tasks t SET status = 'failed', error = 'drain cancelled', finished_at = now() "
    "FROM deployments d JOIN deployments o ON o.id = d.replacement_of "
    "WHERE t.deployment_id = d.id AND o.node_id = $1 AND d.node_id IS NULL "
    "AND d.status IN ('pending', 'scheduled', 'booting') AND t.status IN ('pending', 'claimed', 'running')";
const char* const kStopDrainReplacements =
    "UPDATE deployments d SET status = 'stopped', error = 'drain cancelled', node_id = NULL, vm_id = NULL, "
    "vm_ip = NULL, updated_at = now() FROM deployments o "
    "WHERE o.id = d.replacement_of AND o.node_id = $1 AND d.node_id IS NULL "
    "AND d.status IN ('pending', 'scheduled', 'booting')";

// ---- task outcomes ----

const char* const kSelectReportedTask =
    "SELECT deployment_id, type, cluster_id, COALESCE(payload->>'volume_id', ''), "
    "COALESCE(payload->>'cache_id', '') FROM tasks WHERE id = $1 AND node_id = $2";
const char* const kSelectNodeCluster = "SELECT cluster_id FROM nodes WHERE id = $1";
const char* const kFinishTask = "UPDATE tasks SET status = $2, finished_at = now(), error = $3 WHERE id = $1";

// A late boot report never undoes a stop: a deployment being stopped stays
// stopping (its node, VM and address are still recorded, so that the
// worker's stop task reaches the VM) and a stopped one is left alone.
const char* const kBootRunning =
    "UPDATE deployments SET status = CASE WHEN status = 'stopping' THEN 'stopping' ELSE 'booting' END, "
    "node_id = $2, vm_id = COALESCE($3, vm_id) WHERE id = $1 AND status <> 'stopped'";
const char* const kBootSucceeded =
    "UPDATE deployments SET status = CASE WHEN status = 'stopping' THEN 'stopping' ELSE 'running' END, "
    "vm_ip = COALESCE($2, vm_ip) WHERE id = $1 AND status <> 'stopped'";
const char* const kStopSucceeded =
    "UPDATE deployments SET status = 'stopped', vm_id = NULL, vm_ip = NULL, updated_at = now() WHERE id = $1";
const char* const kStopFailed =
    "UPDATE deployments SET status = 'running', error = $2, updated_at = now() WHERE id = $1";

// The rows of the managed services that run in a deployment follow it. No
// outcome moves a row out of deleted: a report arriving after a deletion
// would otherwise bring a deleted service back (running, with an address,
// and served by the gateway feeds again).
struct ServiceStatements {
  const char* bootSucceeded;  // $1 deployment, $2 address or NULL
  const char* repoint;        // $1 deployment, $2 address or NULL
  const char* bootFailed;     // $1 deployment, $2 error text
};
#define QUORVEL_SERVICE_STATEMENTS(table)                                                                      \
  ServiceStatements {                                                                                          \
    "UPDATE " table " SET status = 'running', vm_ip = COALESCE($2, vm_ip), error = NULL, updated_at = now() "  \
    "WHERE deployment_id = $1 AND status <> 'deleted'",                                                        \
        "UPDATE " table " SET deployment_id = $1, vm_ip = COALESCE($2, vm_ip), error = NULL, updated_at = now() " \
        "WHERE app_id = (SELECT app_id FROM deployments WHERE id = $1) "                                       \
        "AND status IN ('provisioning', 'running', 'degraded')",                                               \
        "UPDATE " table " SET status = 'degraded', error = $2, updated_at = now() "                            \
        "WHERE deployment_id = $1 AND status <> 'deleted'"                                                     \
  }
// In this order.
const ServiceStatements kServiceTables[] = {
    QUORVEL_SERVICE_STATEMENTS("databases"),     QUORVEL_SERVICE_STATEMENTS("caches"),
    QUORVEL_SERVICE_STATEMENTS("secrets_pools"), QUORVEL_SERVICE_STATEMENTS("s3_pools"),
    QUORVEL_SERVICE_STATEMENTS("registry_pools"),
};
#undef QUORVEL_SERVICE_STATEMENTS

// Volumes likewise never leave deleted through a task outcome: a late
// create report must not hand a deleted volume back as ready.
const char* const kVolumeReady =
    "UPDATE volumes SET status = 'ready', error = NULL, updated_at = now() WHERE id = $1 AND status <> 'deleted'";
const char* const kVolumeDegraded =
    "UPDATE volumes SET status = 'degraded', error = $2, updated_at = now() WHERE id = $1 AND status <> 'deleted'";
const char* const kVolumeResized =
    "UPDATE volumes SET last_resized_at = now(), error = NULL, updated_at = now() WHERE id = $1";
const char* const kVolumeResizeFailed = "UPDATE volumes SET error = $2, updated_at = now() WHERE id = $1";
const char* const kSelectVolumeTenant = "SELECT tenant_id FROM volumes WHERE id = $1";
const char* const kSelectRunningOnVolume =
    "SELECT id FROM deployments WHERE volume_id = $1 AND status = 'running' LIMIT 1";
const char* const kCachesRestoreFailed =
    "UPDATE caches SET status = 'degraded', error = $2, updated_at = now() "
    "WHERE volume_id = $1 AND status <> 'deleted'";

const char* const kSelectCacheReplicaOf = "SELECT replica_of FROM caches WHERE id = $1 AND status <> 'deleted'";
const char* const kSelectCacheTenant = "SELECT tenant_id FROM caches WHERE id = $1";
const char* const kSecretsPoolJoined =
    "UPDATE secrets_pools SET cluster_joined = true, updated_at = now() WHERE deployment_id = $1";
const char* const kSelectSecretsPoolOf = "SELECT id FROM secrets_pools WHERE deployment_id = $1 LIMIT 1";

// ---- crash reports and failure accounting ----

const char* const kSelectRunningOnNode =
    "SELECT 1 FROM deployments WHERE id = $1 AND node_id = $2 AND status = 'running'";
const char* const kSelectFailContext =
    "SELECT a.restart_policy, d.status FROM deployments d JOIN apps a ON a.id = d.app_id WHERE d.id = $1";
const char* const kFailNever =
    "UPDATE deployments SET attempts = attempts + 1, status = 'failed', node_id = NULL, vm_id = NULL, "
    "vm_ip = NULL, error = $2, updated_at = now() WHERE id = $1 AND status NOT IN ('stopping', 'stopped')";
// attempts on the right-hand side is the value before this failure.
const char* const kFailCounted =
    "UPDATE deployments SET attempts = attempts + 1, "
    "status = CASE WHEN attempts + 1 >= $3 THEN 'failed' ELSE 'pending' END, node_id = NULL, vm_id = NULL, "
    "vm_ip = NULL, error = $2, updated_at = now() WHERE id = $1 AND status NOT IN ('stopping', 'stopped') "
    "RETURNING status";
const char* const kSelectDeploymentStatus = "SELECT status FROM deployments WHERE id = $1";

bool isStopping(const std::string& status) { return status == "stopping" || status == "stopped"; }

// An empty text reaches the database as NULL.
std::optional<std::string> nonEmpty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// A reported task as the outcome's effects need it.
struct TaskReport {
  std::string status;
  std::string type;
  std::optional<std::string> deploymentID;
  std::string volumeID;  // canonical UUID text, or empty
  std::string cacheID;   // as the payload holds it
  std::optional<std::string> vmID, vmIP, error;  // empty texts count as absent
};

nlohmann::json textOrNull(const std::optional<std::string>& s) { return s ? nlohmann::json(*s) : nlohmann::json(); }

// The node of the path, when it is the authenticated one.
bool pathIsCallingNode(const Request& r) {
  const std::optional<std::string> id = parseUUID(r.pathValue("id"));
  return id && *id == nodeIDFrom(r);
}

nlohmann::ordered_json nodeRecord(const db::Result& rows, int i) {
  nlohmann::ordered_json n;
  n["id"] = rows.str(i, 0);
  n["hostname"] = rows.str(i, 1);
  n["ip"] = rows.str(i, 2);
  n["region"] = rows.str(i, 3);
  if (const std::string labels = rows.str(i, 4); !labels.empty()) n["labels"] = jsonBytes(labels);
  if (const std::string capacity = rows.str(i, 5); !capacity.empty()) n["capacity"] = jsonBytes(capacity);
  n["status"] = rows.str(i, 6);
  n["vms_count"] = rows.i64(i, 7);
  const auto seen = rows.isNull(i, 8) ? std::nullopt : db::parseTimestamp(rows.str(i, 8));
  n["last_seen_at"] = seen ? jsonTime(*seen) : nlohmann::ordered_json(nullptr);
  const auto created = db::parseTimestamp(rows.str(i, 9));
  n["created_at"] = created ? jsonTime(*created) : nlohmann::ordered_json(nullptr);
  return n;
}

// Drain and undrain: the node's new status, and for undrain the
// cancellation of its unplaced drain replacements.
async::Task<void> setNodeStatus(Server& s, Response& w, Request& r, std::string target) {
  const std::optional<std::string> id = parseUUID(r.pathValue("id"));
  if (!id) co_return writeErr(w, 400, "bad node id");
  try {
    const db::Params params{*id, target};
    db::Result res = co_await s.pool().exec(r.ctx, kSetNodeStatus, params);
    if (res.affected() == 0) co_return writeErr(w, 404, "node not found or not active");
    if (target == "ready") {
      const db::Params node{*id};
      co_await s.pool().exec(r.ctx, kFailDrainReplacementTasks, node);
      co_await s.pool().exec(r.ctx, kStopDrainReplacements, node);
    }
  } catch (const std::exception& e) {
    co_return writeErrStatus(w, e);
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"status", target}});
}


// ---- effects of task outcomes ----
// Each function applies the effects of one reported status in their order.
// A required step throws, which ends the report with 500 and leaves the
// task row as it was; best-effort steps swallow their errors.

async::Task<void> updateServiceRows(Server& s, const ctx::Ctx& c, const std::string& deploymentID,
                                    const std::optional<std::string>& vmIP) {
  for (const ServiceStatements& table : kServiceTables) {
    const db::Params params{deploymentID, vmIP};
    try {
      co_await s.pool().exec(c, table.bootSucceeded, params);
    } catch (const std::exception&) {
    }
    try {
      co_await s.pool().exec(c, table.repoint, params);
    } catch (const std::exception&) {
    }
  }
}

async::Task<void> degradeServiceRows(Server& s, const ctx::Ctx& c, const std::string& deploymentID,
                                     const std::string& errText) {
  for (const ServiceStatements& table : kServiceTables) {
    const db::Params params{deploymentID, errText};
    try {
      co_await s.pool().exec(c, table.bootFailed, params);
    } catch (const std::exception&) {
    }
  }
}

// The id of the secrets pool running in the deployment, "" when none (or
// when it cannot be read).
async::Task<std::string> secretsPoolOf(Server& s, const ctx::Ctx& c, const std::optional<std::string>& deploymentID) {
  try {
    const db::Params params{deploymentID};
    db::Result res = co_await s.pool().exec(c, kSelectSecretsPoolOf, params);
    if (!res.empty()) co_return res.str(0, 0);
  } catch (const std::exception&) {
  }
  co_return std::string();
}

async::Task<void> applyRunning(Server& s, Request& r, const TaskReport& t) {
  if (t.type != "boot_vm" || !t.deploymentID) co_return;
  const db::Params params{*t.deploymentID, nodeIDFrom(r), t.vmID};
  co_await s.pool().exec(r.ctx, kBootRunning, params);
}

async::Task<void> applyResized(Server& s, Request& r, const TaskReport& t) {
  const db::Params volume{t.volumeID};
  co_await s.pool().exec(r.ctx, kVolumeResized, volume);
  try {
    db::Result res = co_await s.pool().exec(r.ctx, kSelectVolumeTenant, volume);
    if (!res.empty()) {
      std::optional<std::string> tenant = res.str(0, 0);
      nlohmann::json payload = {{"volume_id", t.volumeID}};
      co_await events::Emit(r.ctx, s.pool(), tenant, "volume_resized", payload);
    }
  } catch (const std::exception&) {
  }
  std::string running;
  try {
    db::Result res = co_await s.pool().exec(r.ctx, kSelectRunningOnVolume, volume);
    if (!res.empty()) running = res.str(0, 0);
  } catch (const std::exception&) {
  }
  if (running.empty()) co_return;
  // The grown disk reaches the guest only through a new VM.
  redeploy::Replacement repl = co_await redeploy::CreateReplacement(r.ctx, s.pool(), running);
  if (repl.created) {
    s.logger().info("volume resize applied via replacement",
                    {{"volume", t.volumeID}, {"deployment", running}, {"replacement", true}});
  }
}

async::Task<void> applyPromoted(Server& s, Request& r, const TaskReport& t) {
  const std::optional<std::string> replica = parseUUID(t.cacheID);
  if (!replica) co_return;
  std::string primary;
  try {
    const db::Params params{*replica};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectCacheReplicaOf, params);
    if (!res.empty() && !res.isNull(0, 0)) primary = res.str(0, 0);
  } catch (const std::exception&) {
  }
  if (primary.empty()) co_return;
  try {
    co_await cacheFailoverCompletion(s, r.ctx, primary, *replica);
  } catch (const std::exception& e) {
    // The promotion happened on the host; the agent must not repeat it.
    s.logger().error("cache failover completion", {{"err", e.what()}});
  }
}

async::Task<void> applySucceeded(Server& s, Request& r, const TaskReport& t) {
  const std::string& type = t.type;
  if (type == "boot_vm") {
    const db::Params params{t.deploymentID, t.vmIP};
    co_await s.pool().exec(r.ctx, kBootSucceeded, params);
    counters::add(counters::deploymentsRunning);
    if (t.deploymentID) co_await updateServiceRows(s, r.ctx, *t.deploymentID, t.vmIP);
  } else if (type == "stop_vm") {
    const db::Params params{t.deploymentID};
    co_await s.pool().exec(r.ctx, kStopSucceeded, params);
  } else if (type == "create_volume" || type == "seed_cache" || type == "seed_replica") {
    if (t.volumeID.empty()) co_return;
    const db::Params params{t.volumeID};
    co_await s.pool().exec(r.ctx, kVolumeReady, params);
  } else if (type == "resize_volume") {
    if (!t.volumeID.empty()) co_await applyResized(s, r, t);
  } else if (type == "promote_cache") {
    co_await applyPromoted(s, r, t);
  } else if (type == "secrets_raft_join") {
    const db::Params params{t.deploymentID};
    co_await s.pool().exec(r.ctx, kSecretsPoolJoined, params);
    const std::string pool = co_await secretsPoolOf(s, r.ctx, t.deploymentID);
    nlohmann::json payload = {{"pool_id", pool}};
    co_await events::Emit(r.ctx, s.pool(), std::nullopt, "secrets_raft_joined", payload);
  }
}

async::Task<void> applyFailed(Server& s, Request& r, const TaskReport& t) {
  const std::string& type = t.type;
  auto textOr = [&t](const char* fallback) { return t.error.value_or(fallback); };
  if (type == "boot_vm") {
    counters::add(counters::tasksFailedTotal);
    if (!t.deploymentID) co_return;
    const std::string reported = t.error.value_or("");
    co_await failDeployment(s, r.ctx, reported, *t.deploymentID);
    const std::string serviceError = textOr("boot failed");
    co_await degradeServiceRows(s, r.ctx, *t.deploymentID, serviceError);
  } else if (type == "stop_vm") {
    const db::Params params{t.deploymentID, textOr("stop failed")};
    co_await s.pool().exec(r.ctx, kStopFailed, params);
  } else if (type == "seed_cache") {
    if (t.volumeID.empty()) co_return;
    const db::Params volume{t.volumeID, textOr("cache seed failed")};
    co_await s.pool().exec(r.ctx, kVolumeDegraded, volume);
    try {
      const db::Params caches{t.volumeID, textOr("restore failed")};
      co_await s.pool().exec(r.ctx, kCachesRestoreFailed, caches);
    } catch (const std::exception&) {
    }
  } else if (type == "seed_replica" || type == "create_volume") {
    if (t.volumeID.empty()) co_return;
    const db::Params params{t.volumeID, textOr(type == "seed_replica" ? "replica seed failed" : "provisioning failed")};
    co_await s.pool().exec(r.ctx, kVolumeDegraded, params);
  } else if (type == "resize_volume") {
    if (t.volumeID.empty()) co_return;
    const db::Params params{t.volumeID, textOr("resize failed")};
    co_await s.pool().exec(r.ctx, kVolumeResizeFailed, params);
  } else if (type == "promote_cache") {
    const std::optional<std::string> cache = parseUUID(t.cacheID);
    if (!cache) co_return;
    std::optional<std::string> tenant;
    try {
      const db::Params params{*cache};
      db::Result res = co_await s.pool().exec(r.ctx, kSelectCacheTenant, params);
      if (!res.empty() && !res.isNull(0, 0)) tenant = res.str(0, 0);
    } catch (const std::exception&) {
    }
    if (!tenant) co_return;
    nlohmann::json payload = {{"cache_id", *cache}, {"error", textOrNull(t.error)}};
    co_await events::Emit(r.ctx, s.pool(), tenant, "cache_failover_failed", payload);
  } else if (type == "secrets_raft_join") {
    const std::string pool = co_await secretsPoolOf(s, r.ctx, t.deploymentID);
    nlohmann::json payload = {{"pool_id", pool}, {"error", textOrNull(t.error)}};
    co_await events::Emit(r.ctx, s.pool(), std::nullopt, "secrets_raft_join_failed", payload);
  }
}

}  // namespace

async::Task<void> handleRegisterNode(Server& s, Response& w, Request& r) {
  std::string hostname, ip, region, enrollmentToken;
  std::optional<std::string> clusterText;
  JsonRecord::Json capacity, labels;  // null when absent
  JsonRecord body;
  body.field("hostname", &hostname)
      .field("ip", &ip)
      .field("region", &region)
      .field("capacity", &capacity)
      .field("labels", &labels)
      .field("cluster_id", &clusterText)
      .field("enrollment_token", &enrollmentToken);
  if (std::string err = co_await decodeJSON(r, body); !err.empty()) co_return writeErr(w, 400, err);
  if (hostname.empty()) co_return writeErr(w, 400, "hostname required");

  try {
    std::string cluster;
    if (!enrollmentToken.empty()) {
      std::optional<std::string> spent;
      try {
        const db::Params params{db::bytea(auth::HashToken(enrollmentToken))};
        db::Result res = co_await s.pool().exec(r.ctx, kSpendEnrollmentToken, params);
        if (!res.empty()) spent = res.str(0, 0);
      } catch (const std::exception&) {
        // Refused like a bad token: the agent retries, and a token is never
        // taken as valid without the row saying so.
      }
      if (!spent) co_return writeErr(w, 401, "invalid or expired enrollment token");
      cluster = *spent;
    } else {
      if (!auth::equalSecret(auth::TokenFromHeader(r), s.cfg().InstallToken)) {
        co_return writeErr(w, 401, "unauthorized");
      }
      if (clusterText && !clusterText->empty()) {
        const std::optional<std::string> parsed = parseUUID(*clusterText);
        if (!parsed) co_return writeErr(w, 400, "bad cluster_id");
        cluster = *parsed;
      } else {
        db::Result res = co_await s.pool().exec(r.ctx, kSelectDefaultCluster);
        if (res.empty()) co_return writeErr(w, 409, "no default cluster for legacy registration");
        cluster = res.str(0, 0);
        s.logger().warn("agent legacy registration without cluster; bound to default", {{"hostname", hostname}});
      }
    }

    const db::Params clusterParams{cluster};
    db::Result exists = co_await s.pool().exec(r.ctx, kSelectClusterExists, clusterParams);
    if (exists.empty()) co_return writeErr(w, 400, "unknown cluster");

    std::optional<std::string> existingCluster;
    try {
      const db::Params params{hostname};
      db::Result res = co_await s.pool().exec(r.ctx, kSelectNodeClusterByHost, params);
      if (!res.empty()) existingCluster = res.opt(0, 0);
    } catch (const std::exception&) {
      // Counts as a new host; the upsert checks the cluster again.
    }
    if (existingCluster && *existingCluster != cluster) {
      co_return writeErr(w, 409, "hostname already registered in another cluster");
    }

    const std::string version = r.headers.get(kVersionHeader);
    if (r.headers.has(kVersionHeader) && version != kProtocolVersion) {
      s.logger().warn("agent protocol version mismatch",
                      {{"hostname", hostname}, {"version", version}, {"expected", kProtocolVersion}});
    }

    const std::string capacityText = capacity.is_null() ? std::string(kDefaultCapacity) : capacity.dump();
    const std::string labelsText = labels.is_null() ? std::string("{}") : labels.dump();
    const std::string token = auth::GenerateNodeToken();
    const std::string id = auth::newUUID();

    const db::Params params{id,          hostname,  ip,      region, labelsText, capacityText,
                            db::bytea(auth::HashToken(token)), cluster, version};
    db::Result res = co_await s.pool().exec(r.ctx, kUpsertNode, params);
    if (res.empty()) co_return writeErr(w, 409, "hostname already registered in another cluster");
    nlohmann::ordered_json out;
    out["node_id"] = res.str(0, 0);
    out["token"] = token;
    out["cluster_id"] = cluster;
    writeJSON(w, 201, out);
  } catch (const std::exception& e) {
    writeErrStatus(w, e);
  }
}

async::Task<void> handleHeartbeat(Server& s, Response& w, Request& r) {
  if (!pathIsCallingNode(r)) co_return writeErr(w, 403, "node id mismatch");
  const std::string node = nodeIDFrom(r);
  int64_t vmsCount = 0;
  std::string version;
  JsonRecord body;
  body.field("vms_count", &vmsCount).field("version", &version);
  if (std::string err = co_await decodeJSONUnlimited(r, body); !err.empty()) {
    s.logger().warn("heartbeat: invalid body", {{"node", node}, {"err", err}});
    co_return writeErr(w, 400, "invalid heartbeat body");
  }
  if (version.empty()) version = r.headers.get(kVersionHeader);

  long long updated = 0;
  try {
    const db::Params params{node, static_cast<long long>(vmsCount), version};
    db::Result res = co_await s.pool().exec(r.ctx, kHeartbeat, params);
    updated = res.affected();
  } catch (const std::exception& e) {
    co_return writeErrStatus(w, e);
  }
  s.logger().debug("heartbeat", {{"node", node}, {"mtls", r.tlsPeerCommonName}});
  counters::add(counters::heartbeatsTotal);
  if (updated == 0) co_return writeErr(w, 404, "node not found");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", "true"}});
}

// Between claims the poll holds only a timer: no thread, no connection, no
// transaction. The claim itself runs on the request's context, so a client
// that leaves mid-statement cancels the statement; the wait also ends when
// a graceful shutdown begins, so no poll holds the shutdown up.
async::Task<void> handleNextTask(Server& s, Response& w, Request& r) {
  if (!pathIsCallingNode(r)) co_return writeErr(w, 403, "node id mismatch");
  const std::string node = nodeIDFrom(r);
  const auto deadline = std::chrono::steady_clock::now() + s.cfg().PollTimeout;
  ctx::Ctx wait = ctx::Context::withCancel(r.ctx);
  ctx::CancelGuard onShutdown(r.stopping, [wait] { wait->cancel(); });

  const db::Params params{node};
  for (;;) {
    db::Result res;
    try {
      res = co_await s.pool().exec(r.ctx, kClaimTask, params);
    } catch (const std::exception& e) {
      co_return writeErrStatus(w, e);
    }
    if (!res.empty()) {
      counters::add(counters::tasksClaimedTotal);
      nlohmann::ordered_json task;
      task["task_id"] = res.str(0, 0);
      task["type"] = res.str(0, 2);
      task["deployment_id"] = res.isNull(0, 1) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(res.str(0, 1));
      task["payload"] = rawJSON(res.str(0, 3));
      task["attempt"] = res.i64(0, 4);
      co_return writeJSON(w, 200, task);
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    if (!co_await async::sleepFor(wait, kPollInterval)) break;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"task", nullptr}});
}

async::Task<void> handleTaskStatus(Server& s, Response& w, Request& r) {
  const std::optional<std::string> taskID = parseUUID(r.pathValue("id"));
  if (!taskID) co_return writeErr(w, 400, "bad task id");
  std::string status, vmID, vmIP, errText;
  JsonRecord body;
  body.field("status", &status).field("vm_id", &vmID).field("vm_ip", &vmIP).field("error", &errText);
  if (std::string err = co_await decodeJSON(r, body); !err.empty()) co_return writeErr(w, 400, err);
  if (status != "running" && status != "succeeded" && status != "failed") {
    co_return writeErr(w, 400, "status must be running|succeeded|failed");
  }

  TaskReport t;
  t.status = status;
  t.vmID = nonEmpty(vmID);
  t.vmIP = nonEmpty(vmIP);
  t.error = nonEmpty(errText);
  try {
    // Another node's task is not found: agents retry on 5xx, and a report
    // for a task that is not theirs must change nothing.
    const db::Params lookup{*taskID, nodeIDFrom(r)};
    db::Result task = co_await s.pool().queryRow(r.ctx, kSelectReportedTask, lookup);
    t.deploymentID = task.opt(0, 0);
    t.type = task.str(0, 1);
    const std::optional<std::string> taskCluster = task.opt(0, 2);
    // A volume id that is no UUID names no volume.
    t.volumeID = parseUUID(task.str(0, 3)).value_or("");
    t.cacheID = task.str(0, 4);

    const db::Params node{nodeIDFrom(r)};
    db::Result nodeRow = co_await s.pool().queryRow(r.ctx, kSelectNodeCluster, node);
    if (nodeRow.opt(0, 0) != taskCluster) co_return writeErr(w, 403, "task scope mismatch");

    if (status == "running") {
      co_await applyRunning(s, r, t);
    } else if (status == "succeeded") {
      co_await applySucceeded(s, r, t);
    } else {
      co_await applyFailed(s, r, t);
    }

    const std::optional<std::string> taskError =
        status == "failed" ? std::optional<std::string>(errText) : std::nullopt;
    const db::Params finish{*taskID, status, taskError};
    co_await s.pool().exec(r.ctx, kFinishTask, finish);
  } catch (const std::exception& e) {
    co_return writeErrStatus(w, e);
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", "true"}});
}

async::Task<void> handleDeploymentCrashed(Server& s, Response& w, Request& r) {
  const std::optional<std::string> id = parseUUID(r.pathValue("id"));
  if (!id) co_return writeErr(w, 400, "bad deployment id");
  std::string errText;
  JsonRecord body;
  body.field("error", &errText);
  if (std::string err = co_await decodeJSON(r, body); !err.empty()) co_return writeErr(w, 400, err);
  const std::string node = nodeIDFrom(r);

  bool running = false;
  try {
    const db::Params params{*id, node};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectRunningOnNode, params);
    running = !res.empty();
  } catch (const std::exception&) {
  }
  if (!running) co_return writeErr(w, 404, "not this node's running deployment");
  if (errText.empty()) errText = "vm crashed";

  try {
    co_await failDeployment(s, r.ctx, errText, *id);
  } catch (const std::exception& e) {
    co_return writeErrStatus(w, e);
  }
  s.logger().info("deployment VM crashed", {{"deployment", *id}, {"node", node}, {"error", errText}});
  writeJSON(w, 204);
}

async::Task<void> handleListNodes(Server& s, Response& w, Request& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  try {
    db::Result rows = co_await s.pool().exec(r.ctx, kListNodes);
    for (int i = 0; i < rows.rows(); ++i) out.push_back(nodeRecord(rows, i));
  } catch (const std::exception& e) {
    co_return writeErrStatus(w, e);
  }
  writeJSON(w, 200, out);
}

async::Task<void> handleDrainNode(Server& s, Response& w, Request& r) {
  std::string target = "draining";
  co_await setNodeStatus(s, w, r, std::move(target));
}

async::Task<void> handleUndrainNode(Server& s, Response& w, Request& r) {
  std::string target = "ready";
  co_await setNodeStatus(s, w, r, std::move(target));
}

async::Task<void> failDeployment(Server& s, ctx::Ctx c, std::string errText, std::string deploymentID) {
  std::string policy = "never";
  try {
    const db::Params params{deploymentID};
    db::Result res = co_await s.pool().queryRow(c, kSelectFailContext, params);
    // A stop asked while the VM booted or ran stands: the failure changes
    // nothing and counts no attempt.
    if (isStopping(res.str(0, 1))) co_return;
    policy = res.str(0, 0);
  } catch (const std::exception& e) {
    s.logger().warn("failDeployment: could not read restart_policy; failing fast",
                    {{"deployment", deploymentID}, {"err", e.what()}});
  }

  const std::optional<std::string> errOrNull = nonEmpty(errText);
  bool updated = false;
  if (policy == "never") {
    const db::Params params{deploymentID, errOrNull};
    db::Result res = co_await s.pool().exec(c, kFailNever, params);
    updated = res.affected() > 0;
    if (updated) counters::add(counters::deploymentsFailedTotal);
  } else {
    const db::Params params{deploymentID, errOrNull, static_cast<long long>(s.cfg().MaxAttempts)};
    db::Result res = co_await s.pool().exec(c, kFailCounted, params);
    updated = !res.empty();
    if (updated && res.str(0, 0) == "failed") counters::add(counters::deploymentsFailedTotal);
  }
  if (updated) co_return;
  // Nothing updated: either a stop came in meanwhile, or there is no such
  // deployment.
  const db::Params params{deploymentID};
  db::Result res = co_await s.pool().exec(c, kSelectDeploymentStatus, params);
  if (!res.empty() && isStopping(res.str(0, 0))) co_return;
  throw std::runtime_error("deployment " + deploymentID + " not found");
}

CacheFailoverCompletion cacheFailoverCompletion = &finishCacheFailover;

}  // namespace quorvel::api
