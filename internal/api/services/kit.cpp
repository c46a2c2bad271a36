// The managed-service kit.
#include "internal/api/services/kit.h"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/tenants/quota.h"
#include "internal/api/tenants/scope.h"
#include "internal/auth/tokens.h"
#include "internal/http/json_stream.h"
#include "internal/json/json.h"
#include "internal/log/logger.h"
#include "internal/redeploy/redeploy.h"
#include "internal/text/uuid.h"

namespace quorvel::api::services {

namespace {

// The items of a password feed whose passwords were opened.
async::Task<void> writePasswordFeed(http::JSONStream& out, const db::Result& rows,
                                    const std::vector<crypto::Result<std::string>>& passwords,
                                    FeedEntry (*bind)(const db::Result&)) {
  // bind runs once, before the loop, so an entry can resolve its column positions a single time
  // for every row.
  const FeedEntry entry = bind(rows);
  json::Writer& j = out.json();
  j.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    // passwords[i] belongs to row i; a row whose password failed to open is left out, and the
    // array is simply shorter.
    if (passwords[i].err) continue;
    entry(j, i, passwords[i].value);
    // Flushing only between items lets a large feed go out in pieces, without the whole answer
    // being built first.
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

using Json = nlohmann::ordered_json;

// ---- deletion ----

// The named deployment whatever its status, and every other live
// deployment of the hidden application: a replacement on its way up would
// otherwise boot a VM for a deleted service.
const char* const kStopServiceDeployments =
    "UPDATE deployments SET status = 'stopping', updated_at = now() "
    "WHERE id = $1 OR (app_id = $2 AND status IN ('pending', 'scheduled', 'booting', 'running'))";
const char* const kInsertDeleteVolumeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, NULL, $2, 'delete_volume', $3, 'pending')";
const char* const kMarkVolumeDeleted = "UPDATE volumes SET status = 'deleted' WHERE id = $1";

// ---- headroom ----

// The load of one node's placed deployments, with its capacity, in one
// aggregate (deployments_node_active_idx).
const char* const kSelectNodeLoad = R"SQL(
SELECT COALESCE((n.capacity->>'ram_total_mib')::bigint, 0),
       COALESCE((n.capacity->>'cpu_total')::bigint, 0),
       COALESCE(SUM(COALESCE(d.memory_mib, a.memory_mib, 0)), 0)::bigint,
       COALESCE(SUM(COALESCE(d.vcpus, a.vcpus, 0)), 0)::bigint
FROM nodes n
LEFT JOIN deployments d ON d.node_id = n.id AND d.status IN ('scheduled', 'booting', 'running')
LEFT JOIN apps a ON a.id = d.app_id
WHERE n.id = $1
GROUP BY n.id)SQL";

// ---- version ----

const char* const kUpdateAppImage = "UPDATE apps SET image = $1 WHERE id = $2 AND tenant_id = $3";

// ---- replacement ----

const char* const kSelectNewestRunningOfApp =
    "SELECT id FROM deployments WHERE app_id = $1 AND status = 'running' ORDER BY created_at DESC LIMIT 1";

}  // namespace

// Both bounds are inclusive, so 256 and 102400 pass and 255 or 102401 fail.
bool sizeInRange(int64_t sizeMB) { return sizeMB >= kMinSizeMiB && sizeMB <= kMaxSizeMiB; }

std::string unsupportedVersionText(std::string_view engine, const std::map<std::string, std::string>& catalog) {
  std::string keys;
  // The map iterates its keys in ascending text order, and the first key gets no separator; keys
  // "16" and "9" give "16, 9", because the comparison is on text, not numbers.
  for (const auto& [key, image] : catalog) keys += (keys.empty() ? "" : ", ") + key;
  return "unsupported " + std::string(engine) + " version (catalog: " + keys + ")";
}

void writeCatalogVersions(Response& w, const std::map<std::string, std::string>& catalog) {
  nlohmann::ordered_json versions = nlohmann::ordered_json::array();
  // Reverse iteration gives descending text order, so keys "16" and "9" answer ["9", "16"].
  for (auto it = catalog.rbegin(); it != catalog.rend(); ++it) versions.push_back(it->first);
  writeJSON(w, 200, nlohmann::ordered_json{{"versions", versions}});
}

// When there is no ".", find returns npos and substr takes the whole text; "16.4.1" gives "16".
std::string majorOf(std::string_view version) { return std::string(version.substr(0, version.find('.'))); }

async::Task<int64_t> allocateStablePort(db::Tx& tx, const StablePortRule& rule, int64_t base) {
  constexpr int kAttempts = 5;
  constexpr int64_t kMaxPort = 65535;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const db::Params baseParam{static_cast<long long>(base)};
    // Each attempt reads next again with the base as $1; a missing value reads as 0, which the
    // next line raises to the base.
    int64_t candidate = (co_await tx.queryRow(rule.next, baseParam)).i64(0, 0);
    // The candidate is raised to the base, so no port below the base is handed out; base 30000
    // with next reading 29000 gives 30000.
    if (candidate < base) candidate = base;
    // Past 65535 no later attempt is made, and control falls through to the throw.
    if (candidate > kMaxPort) break;
    const db::Params candidateParam{static_cast<long long>(candidate)};
    // A free candidate is returned at once; a taken one leads to another round, and after five
    // taken candidates the loop ends in the throw.
    if (!(co_await tx.queryRow(rule.taken, candidateParam)).boolean(0, 0)) co_return candidate;
  }
  // Reached both when the attempts run out and when a candidate passes 65535, so the message does
  // not tell the two apart.
  throw std::runtime_error(std::string("no free ") + rule.kind + " port (base " + std::to_string(base) + ")");
}

async::Task<db::Result> tenantServiceRow(Server& s, const ctx::Ctx& c, const char* sql, std::string id,
                                         std::string tenantID, const char* notFound) {
  const db::Params params{std::move(id), std::move(tenantID)};
  db::Result rows = co_await s.pool().exec(c, sql, params);
  // An empty result covers both a missing id and a row of another tenant, so neither case shows
  // the client which one it was.
  if (rows.empty()) throw ClientError(404, notFound);
  co_return rows;
}

async::Task<std::string> openRowPassword(Server& s, const ctx::Ctx& c, std::string tenantID, const char* table,
                                         std::string id, std::string stored, const char* refusal) {
  crypto::Result<std::string> password = co_await s.unwrapSecret(c, tenantID, table, id, std::move(stored));
  // The crypto error itself is dropped; the client sees only the caller's refusal text with status
  // 500.
  if (password.err) throw ClientError(500, refusal);
  co_return std::move(password.value);
}

async::Task<Server::StoredSecret> sealPassword(Server& s, const ctx::Ctx& c, std::string plain, const char* noun) {
  crypto::Result<Server::StoredSecret> sealed = co_await s.wrapSecret(c, std::move(plain));
  // Only the error's class from crypto::errType goes into the message, never the provider's text.
  if (sealed.err) throw std::runtime_error(std::string("wrap ") + noun + " password: " + crypto::errType(sealed.err));
  co_return std::move(sealed.value);
}

async::Task<std::string> defaultClusterForRow(Server& s, ctx::Ctx c, std::string tenantID) {
  try {
    // Every exception of the lookup, whatever its cause, is replaced by one fixed message, so the
    // original text is lost here.
    co_return co_await tenants::defaultProjectCluster(s, c, std::move(tenantID));
  } catch (const std::exception&) {
    throw std::runtime_error("tenant default project has no execution cluster");
  }
}

RecordWrite serviceRecord(std::span<const db::JSONField> fields, std::optional<std::string> connection) {
  // The span is captured as a view, so the fields array it points at must outlive the returned
  // writer; the connection text is moved into the closure and written for every row i the writer
  // is called with.
  return [fields, connection = std::move(connection)](json::Writer& out, const db::Result& rows, int i) {
    out.beginObject();
    db::writeFields(out, rows, i, fields);
    if (connection) out.key("connection_string").string(*connection);
    out.endObject();
  };
}

async::Task<void> deleteService(Server& s, Request& r, const ServiceDeletion& service) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", service.invalidID);
  std::optional<std::string> volumeID, deploymentID;
  {
    const db::Params params{id, t.ID};
    // selectTarget gives, in row 0, the app id in column 0, the volume id in column 1 and the
    // deployment id in column 2; the last two may be null.
    db::Result found = co_await s.pool().exec(r.ctx, service.selectTarget, params);
    if (found.empty()) throw ClientError(404, service.notFound);
    const std::string appID = found.str(0, 0);
    volumeID = found.opt(0, 1);
    deploymentID = found.opt(0, 2);
    // A row without a deployment passes NULL as $1, so "id = NULL" matches nothing and only the
    // application's live deployments are stopped.
    const db::Params stop{db::Param(deploymentID), appID};
    co_await s.pool().exec(r.ctx, kStopServiceDeployments, stop);
    const db::Params mark{id, t.ID};
    // These three statements run one after another on the pool, and any of them failing ends the
    // request with its exception before the disk steps.
    co_await s.pool().exec(r.ctx, service.markDeleted, mark);
  }
  // Without a volume there is no disk to release, and deletion is complete.
  if (!volumeID) co_return;

  // The rest is best effort: the service is deleted whatever becomes of its
  // disk.
  std::optional<std::string> node;
  auto readNode = [&]() -> async::Task<void> {
    const db::Params params{*volumeID};
    db::Result row = co_await s.pool().exec(r.ctx, kSelectVolumeNode, params);
    if (!row.empty()) node = row.opt(0, 0);
  };
  // bestEffort logs a failed lookup instead of throwing; node then stays empty, no task is queued,
  // yet the volume is still marked deleted below.
  co_await bestEffort(s.logger(), "service delete: volume node lookup", readNode);
  if (node) {
    Json payload{{"volume_id", *volumeID}};
    // deployment_id goes into the payload only when the row had a deployment.
    if (deploymentID) payload["deployment_id"] = *deploymentID;
    try {
      // Each task gets a fresh UUID, so a repeated delete queues another task rather than
      // colliding with the first.
      const db::Params task{auth::newUUID(), *node, json::dumpText(payload)};
      co_await s.pool().exec(r.ctx, kInsertDeleteVolumeTask, task);
    } catch (const std::exception& e) {
      s.logger().warn("delete_volume task not queued", {{"volume", *volumeID}, {"err", e.what()}});
    }
  }
  // This runs whether or not the task was queued; both failures are only logged, and the caller
  // still answers success.
  try {
    const db::Params params{*volumeID};
    co_await s.pool().exec(r.ctx, kMarkVolumeDeleted, params);
  } catch (const std::exception& e) {
    s.logger().warn("volume not marked deleted", {{"volume", *volumeID}, {"err", e.what()}});
  }
}

bool headroomFits(const NodeLoad& load, int64_t memoryMiB, int64_t vcpus) {
  // Nine tenths, truncated, without forming ram * 9 (capacities are read
  // from JSON and may be anything up to the largest bigint).
  auto ninetenths = [](int64_t total) { return total / 10 * 9 + total % 10 * 9 / 10; };
  // Zero capacity means unknown, so it never refuses. With ram 8192, nine tenths is 819*9 + 2*9/10
  // = 7372; a load of 6000 plus 1024 asked is 7024 and fits, while 1400 asked would reach 7400 and
  // be refused.
  const bool memory = load.ramTotalMiB == 0 || memoryMiB + load.memoryMiB <= ninetenths(load.ramTotalMiB);
  const bool cpu = load.cpuTotal == 0 || vcpus + load.vcpus <= ninetenths(load.cpuTotal);
  // Both resources must fit; either one alone refuses.
  return memory && cpu;
}

async::Task<std::optional<NodeLoad>> nodeLoad(Server& s, ctx::Ctx c, std::string nodeID) {
  const db::Params params{nodeID};
  // The LEFT JOINs keep a node with no placed deployments, whose sums COALESCE to 0; the WHERE
  // clause on n.id yields no row at all for an unknown node.
  db::Result row = co_await s.pool().exec(c, kSelectNodeLoad, params);
  if (row.empty()) co_return std::nullopt;
  co_return NodeLoad{row.i64(0, 0), row.i64(0, 1), row.i64(0, 2), row.i64(0, 3)};
}

async::Task<bool> nodeHasHeadroom(Server& s, ctx::Ctx c, std::string nodeID, int64_t memoryMiB, int64_t vcpus) {
  std::optional<NodeLoad> load;
  try {
    load = co_await nodeLoad(s, c, nodeID);
  } catch (const std::exception& e) {
    // The request is refused either way; the log keeps why.
    s.logger().warn("node headroom unreadable", {{"node", nodeID}, {"err", e.what()}});
    // A read failure answers "no headroom", never an exception, so a resize is refused rather than
    // placed blind.
    co_return false;
  }
  // A missing node (nullopt) also answers false.
  co_return load && headroomFits(*load, memoryMiB, vcpus);
}

async::Task<ComputeResize> readComputeResize(Request& r) {
  ComputeResize asked;
  JsonRecord body;
  // The record binds each key to one of asked's optionals; a key absent from the body leaves its
  // optional empty.
  body.field("vcpus", &asked.vcpus).field("memory_mib", &asked.memoryMiB);
  co_await requireJSON(r, body);
  // An empty body such as {} is refused here, before any bound is checked.
  if (!asked.vcpus && !asked.memoryMiB) throw ClientError(400, "vcpus or memory_mib required");
  // Only the fields that were given are checked; the bounds 1..8 and 256..16384 are inclusive and
  // match the refusal texts.
  if (asked.vcpus && (*asked.vcpus < kMinVCPUs || *asked.vcpus > kMaxVCPUs)) {
    throw ClientError(400, "vcpus must be 1..8");
  }
  if (asked.memoryMiB && (*asked.memoryMiB < kMinMemoryMiB || *asked.memoryMiB > kMaxMemoryMiB)) {
    throw ClientError(400, "memory_mib must be 256..16384");
  }
  co_return asked;
}

ComputeTarget computeTarget(const ComputeResize& asked, int64_t currentMemoryMiB, int64_t currentVCPUs) {
  ComputeTarget target;
  // Fields left out keep the current values: current 512 MiB and 1 vCPU with {"vcpus": 2} gives
  // 512 and 2 with changes true, while {"memory_mib": 512} alone gives changes false.
  target.memoryMiB = asked.memoryMiB.value_or(currentMemoryMiB);
  target.vcpus = asked.vcpus.value_or(currentVCPUs);
  target.changes = target.memoryMiB != currentMemoryMiB || target.vcpus != currentVCPUs;
  return target;
}

void writeComputeResized(Response& w, const ComputeTarget& target) {
  writeJSON(w, 200, Json{{"status", "pending"}, {"memory_mib", target.memoryMiB}, {"vcpus", target.vcpus}});
}

async::Task<void> writeVersionChange(db::Tx& tx, const char* updateSQL, std::string version, std::string image,
                                     std::string id, std::string tenantID, std::string appID, const char* notFound) {
  // image and tenantID are copied here, not moved, because the application update below needs them
  // again.
  const db::Params update{std::move(version), image, std::move(id), tenantID};
  // A row gone or of another tenant affects nothing and refuses before the application's image is
  // touched; the application update's count is not checked.
  if ((co_await tx.exec(updateSQL, update)).affected() == 0) throw ClientError(404, notFound);
  const db::Params appImage{std::move(image), std::move(appID), std::move(tenantID)};
  co_await tx.exec(kUpdateAppImage, appImage);
}

async::Task<void> answerPasswordFeed(Server& s, Response& w, Request& r, const PasswordFeed& feed) {
  const std::optional<std::string> scope = gatewayClusterFrom(r);
  // A gateway without a cluster scope passes NULL as $1.
  const db::Params params{db::Param(scope)};
  db::Result rows = co_await s.pool().exec(r.ctx, feed.sql, params);
  std::vector<Server::StoredRow> stored;
  stored.reserve(rows.rows());
  const int id = rows.column("id");
  const int password = rows.column(feed.passwordColumn);
  // The id and password are views into rows, which stays alive in this frame until unwrapSecrets
  // returns; one stored entry per row, in row order, is what writePasswordFeed's indexing relies
  // on.
  for (int i = 0; i < rows.rows(); ++i) stored.push_back({rows.view(i, id), rows.view(i, password)});
  std::vector<crypto::Result<std::string>> passwords =
      co_await s.unwrapSecrets(r.ctx, std::nullopt, feed.table, std::move(stored));
  auto opened = std::make_shared<std::vector<crypto::Result<std::string>>>(std::move(passwords));
  // The closure captures rows and the shared vector of passwords by value, so everything
  // writePasswordFeed reads is owned by the closure itself.
  const JSONWrite write = [rows, opened, bind = feed.bind](http::JSONStream& out) {
    return writePasswordFeed(out, rows, *opened, bind);
  };
  co_await writeJSONStream(w, r, 200, write);
}

async::Task<std::optional<AgentConnection>> agentConnection(Server& s, Request& r, const char* sql,
                                                            const char* table, const char* passwordColumn,
                                                            const char* noun) {
  // parseUUID gives nullopt both for a missing parameter and for a malformed one, and either way
  // the answer is 400.
  const std::optional<std::string> tenantID = text::parseUUID(r.query("tenant_id"));
  if (!tenantID) throw ClientError(400, "tenant_id required");
  const std::optional<std::string> deploymentID = text::parseUUID(r.query("deployment_id"));
  if (!deploymentID) throw ClientError(400, "deployment_id required");
  // The calling node is $3, so sql can refuse rows that belong to another node; no matching row
  // answers nullopt and not an error.
  const db::Params params{*tenantID, *deploymentID, nodeIDFrom(r)};
  db::Result row = co_await s.pool().exec(r.ctx, sql, params);
  if (row.empty()) co_return std::nullopt;
  std::string stored = row.str(0, passwordColumn);
  crypto::Result<std::string> password = co_await s.unwrapSecret(r.ctx, *tenantID, table, *tenantID, std::move(stored));
  if (password.err) {
    // This is a plain runtime_error, not a ClientError, and it carries only the error's class.
    throw std::runtime_error(std::string("unwrap ") + noun + " password: " + Server::errType(password.err));
  }
  co_return AgentConnection{std::move(row), std::move(password.value)};
}

async::Task<void> markBackupDone(Server& s, Response& w, Request& r, const char* sql, const char* invalidID) {
  const std::string id = requirePathUUID(r, "id", invalidID);
  const db::Params params{id};
  // The affected count is not checked, so 200 is answered whether or not a row matched.
  co_await s.pool().exec(r.ctx, sql, params);
  // "ok" is the text "true", not a JSON boolean.
  writeJSON(w, 200, Json{{"ok", "true"}});
}

async::Task<void> guardServiceQuota(Server& s, Request& r, std::string tenantID, const ServiceQuota& quota,
                                    int64_t sizeMB) {
  // A missing limit reads as 0, and zero or below counts as no limit.
  const long long maxCount = (co_await tenants::tenantLimit(s, r, tenantID, quota.countKey)).value_or(0);
  const long long maxMemory = (co_await tenants::tenantLimit(s, r, tenantID, quota.memoryKey)).value_or(0);
  // With neither limit set, the usage query is skipped entirely.
  if (maxCount <= 0 && maxMemory <= 0) co_return;
  const db::Params params{tenantID};
  db::Result usage = co_await s.pool().queryRow(r.ctx, quota.usageSQL, params);
  // The order counts as one more row, so a limit of 3 with 3 live rows refuses.
  if (maxCount > 0 && usage.i64(0, 0) >= maxCount) {
    throw ClientError(429, std::string(quota.countText) + " (" + quota.countKey + "=" + std::to_string(maxCount) + ")");
  }
  // Equality is allowed: 900 used plus 200 against a limit of 1100 passes, while the same order
  // against 1000 is refused.
  if (maxMemory > 0 && usage.i64(0, 1) + sizeMB > maxMemory) {
    throw ClientError(429,
                      std::string(quota.memoryText) + " (" + quota.memoryKey + "=" + std::to_string(maxMemory) + ")");
  }
}

fleet::ServiceRows serviceRowsOf(const char* table) {
  const std::string t = table;
  fleet::ServiceRows rows;
  rows.table = t;
  // The table name is spliced into the text; $1 is the deployment and $2 the VM address, which
  // COALESCE keeps at its old value when $2 is NULL.
  rows.bootSucceeded = "UPDATE " + t +
                       " SET status = 'running', vm_ip = COALESCE($2, vm_ip), error = NULL, updated_at = now() "
                       "WHERE deployment_id = $1 AND status <> 'deleted'";
  // Rows of the application that owns deployment $1 are pointed at it, which is how a
  // replacement's boot takes the service over.
  rows.repoint = "UPDATE " + t +
                 " SET deployment_id = $1, vm_ip = COALESCE($2, vm_ip), error = NULL, updated_at = now() "
                 "WHERE app_id = (SELECT app_id FROM deployments WHERE id = $1) "
                 "AND status IN ('provisioning', 'running', 'degraded')";
  // A failed boot degrades the row with $2 as its error, leaving deleted rows alone.
  rows.bootFailed = "UPDATE " + t +
                    " SET status = 'degraded', error = $2, updated_at = now() "
                    "WHERE deployment_id = $1 AND status <> 'deleted'";
  return rows;
}

async::Task<bool> replaceNewestRunning(db::Tx& tx, std::string appID) {
  const db::Params params{appID};
  db::Result newest = co_await tx.exec(kSelectNewestRunningOfApp, params);
  // With no running deployment, false is returned and nothing is created.
  if (newest.empty()) co_return false;
  // created reports whether this call made a replacement.
  const redeploy::Replacement replacement = co_await redeploy::CreateReplacement(tx, newest.str(0, 0));
  co_return replacement.created;
}

}  // namespace quorvel::api::services
