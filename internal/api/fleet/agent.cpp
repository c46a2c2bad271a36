// The node agent protocol on the internal listener (registration, heartbeat,
// the long-poll task claim) and the node administration behind the gateway
// token (listing, drain, undrain).
#include "internal/api/fleet/agent.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "internal/api/counters.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/text/uuid.h"

namespace quorvel::api::fleet {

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
    " RETURNING tasks.id, tasks.deployment_id, tasks.type, tasks.payload::text AS payload, tasks.attempt";

const char* const kListNodes =
    "SELECT id, hostname, ip, region, labels::text AS labels, capacity::text AS capacity, status, vms_count, "
    "last_seen_at, created_at "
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

// The node of the path, when it is the authenticated one.
bool pathIsCallingNode(const Request& r) {
  const std::optional<std::string> id = text::parseUUID(r.pathValue("id"));
  return id && *id == nodeIDFrom(r);
}

// The Node record of a row of kListNodes: labels and capacity are the
// stored JSON text as base64, left out when empty.
constexpr db::JSONField kNodeHead[] = {
    {"id", db::JSONForm::text},
    {"hostname", db::JSONForm::text},
    {"ip", db::JSONForm::text},
    {"region", db::JSONForm::text},
};
constexpr db::JSONField kNodeTail[] = {
    {"status", db::JSONForm::text},
    {"vms_count", db::JSONForm::integer},
    {"last_seen_at", db::JSONForm::timeOrNull},
    {"created_at", db::JSONForm::time},
};

// The numbers of the two JSON text columns in the rows, looked up once.
struct NodeTextColumns {
  int labels;
  int capacity;
};

void writeNode(json::Writer& out, const db::Result& rows, int i, NodeTextColumns col) {
  out.beginObject();
  db::writeFields(out, rows, i, kNodeHead);
  if (const std::string_view labels = rows.view(i, col.labels); !labels.empty()) {
    out.key("labels").base64(labels);
  }
  if (const std::string_view capacity = rows.view(i, col.capacity); !capacity.empty()) {
    out.key("capacity").base64(capacity);
  }
  db::writeFields(out, rows, i, kNodeTail);
  out.endObject();
}

// Drain and undrain: the node's new status, and for undrain the
// cancellation of its unplaced drain replacements.
async::Task<void> setNodeStatus(Server& s, Response& w, Request& r, std::string target) {
  const std::string id = requirePathUUID(r, "id", "bad node id");
  const db::Params params{id, target};
  db::Result res = co_await s.pool().exec(r.ctx, kSetNodeStatus, params);
  if (res.affected() == 0) co_return writeErr(w, 404, "node not found or not active");
  if (target == "ready") {
    const db::Params node{id};
    co_await s.pool().exec(r.ctx, kFailDrainReplacementTasks, node);
    co_await s.pool().exec(r.ctx, kStopDrainReplacements, node);
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"status", target}});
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
  co_await requireJSON(r, body, kMaxPeerJSONBody);
  if (hostname.empty()) co_return writeErr(w, 400, "hostname required");

  std::string cluster;
  if (!enrollmentToken.empty()) {
    std::optional<std::string> spent;
    try {
      const db::Params params{db::bytea(auth::HashToken(enrollmentToken))};
      db::Result res = co_await s.pool().exec(r.ctx, kSpendEnrollmentToken, params);
      if (!res.empty()) spent = res.str(0, 0);
    } catch (const std::exception&) {
      warnBestEffortFailed(s.logger(), "node register: enrollment token spend");
      // 401 for any failure, refused like a bad token: the agent retries,
      // and a token is never taken as valid without the row saying so.
    }
    if (!spent) co_return writeErr(w, 401, "invalid or expired enrollment token");
    cluster = *spent;
  } else {
    if (!auth::equalSecret(auth::TokenFromHeader(r), s.cfg().InstallToken)) {
      co_return writeErr(w, 401, "unauthorized");
    }
    if (clusterText && !clusterText->empty()) {
      const std::optional<std::string> parsed = text::parseUUID(*clusterText);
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

  // A host that cannot be looked up counts as new; the upsert checks the
  // cluster again.
  std::optional<std::string> existingCluster;
  auto lookup = [&]() -> async::Task<void> {
    const db::Params params{hostname};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectNodeClusterByHost, params);
    if (!res.empty()) existingCluster = res.opt(0, 0);
  };
  co_await bestEffort(s.logger(), "node registration: existing host lookup", lookup);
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
}

async::Task<void> handleHeartbeat(Server& s, Response& w, Request& r) {
  if (!pathIsCallingNode(r)) co_return writeErr(w, 403, "node id mismatch");
  const std::string node = nodeIDFrom(r);
  int64_t vmsCount = 0;
  std::string version;
  JsonRecord body;
  body.field("vms_count", &vmsCount).field("version", &version);
  if (std::string err = co_await decodeJSONLenient(r, body, kMaxPeerJSONBody); !err.empty()) {
    s.logger().warn("heartbeat: invalid body", {{"node", node}, {"err", err}});
    co_return writeErr(w, 400, "invalid heartbeat body");
  }
  if (version.empty()) version = r.headers.get(kVersionHeader);

  const db::Params params{node, static_cast<long long>(vmsCount), version};
  const long long updated = (co_await s.pool().exec(r.ctx, kHeartbeat, params)).affected();
  s.logger().debug("heartbeat", {{"node", node}, {"mtls", r.tlsPeerCommonName}});
  counters::add(counters::heartbeatsTotal);
  if (updated == 0) co_return writeErr(w, 404, "node not found");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", "true"}});
}

// Between claims the poll holds only a timer: no thread, no connection, no
// transaction. The claim itself runs on the request's context, so a client
// that leaves mid-statement cancels the statement; the wait also ends when
// a graceful shutdown begins, so no poll holds the shutdown up.
// What a claim statement is given even when the poll has no time to wait.
constexpr std::chrono::seconds kLeastClaimTime{5};

async::Task<void> handleNextTask(Server& s, Response& w, Request& r) {
  if (!pathIsCallingNode(r)) co_return writeErr(w, 403, "node id mismatch");
  const std::string node = nodeIDFrom(r);
  const auto deadline = std::chrono::steady_clock::now() + s.cfg().PollTimeout;
  ctx::Ctx wait = ctx::Context::withCancel(r.ctx);
  ctx::CancelGuard onShutdown(r.stopping, [wait] { wait->cancel(); });

  const db::Params params{node};
  // Each claim is bounded by the poll's deadline: with the database frozen
  // the agent still gets its answer in time (no task), and only a statement
  // that failed on its own is a failure. A poll with no time to wait still
  // gets its one claim the time a claim takes.
  const ctx::Ctx claimBound =
      ctx::Context::withDeadline(r.ctx, std::max(deadline, std::chrono::steady_clock::now() + kLeastClaimTime));
  for (;;) {
    db::Result res;
    std::exception_ptr failed;
    try {
      res = co_await s.pool().exec(claimBound, kClaimTask, params);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      if (claimBound->done() && !r.ctx->done()) break;
      std::rethrow_exception(failed);
    }
    if (!res.empty()) {
      counters::add(counters::tasksClaimedTotal);
      nlohmann::ordered_json task;
      const int deployment = res.column("deployment_id");
      task["task_id"] = res.str(0, "id");
      task["type"] = res.str(0, "type");
      task["deployment_id"] =
          res.isNull(0, deployment) ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(res.str(0, deployment));
      task["payload"] = rawJSON(res.str(0, "payload"));
      task["attempt"] = res.i64(0, "attempt");
      co_return writeJSON(w, 200, task);
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    if (!co_await async::sleepFor(wait, kPollInterval)) break;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"task", nullptr}});
}

async::Task<void> handleListNodes(Server& s, Response& w, Request& r) {
  db::Result rows = co_await s.pool().exec(r.ctx, kListNodes);
  const NodeTextColumns col{rows.column("labels"), rows.column("capacity")};
  const RecordWrite record = [col](json::Writer& out, const db::Result& rows, int i) { writeNode(out, rows, i, col); };
  co_await writeRecordsJSON(w, r, 200, std::move(rows), record);
}

async::Task<void> handleDrainNode(Server& s, Response& w, Request& r) {
  std::string target = "draining";
  co_await setNodeStatus(s, w, r, std::move(target));
}

async::Task<void> handleUndrainNode(Server& s, Response& w, Request& r) {
  std::string target = "ready";
  co_await setNodeStatus(s, w, r, std::move(target));
}

}  // namespace quorvel::api::fleet
