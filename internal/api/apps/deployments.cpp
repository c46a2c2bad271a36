// Tenant deployments: creation of one revision of `pending` rows, the list
// and the single view, and the stop request.
#include "internal/api/apps/deployments.h"

#include <algorithm>

#include "internal/api/counters.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/tenants/quota.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/text/uuid.h"

namespace quorvel::api::apps {

namespace {

// Service applications other than databases may be deployed by hand; a
// database application is managed only through its database.
const char* const kSelectDeployableApp =
    "SELECT image, replicas FROM apps WHERE id = $1 AND tenant_id = $2 AND NOT is_database";
const char* const kCountActiveDeployments =
    "SELECT count(*) FROM deployments "
    "WHERE tenant_id = $1 AND status IN ('pending', 'scheduled', 'booting', 'running')";
// The row lock keeps the volume's state, and who holds it, fixed until the
// inserts commit: two creations on one volume take turns here.
const char* const kSelectVolumeForUpdate =
    "SELECT v.status, v.cluster_id, a.cluster_id FROM volumes v JOIN apps a ON a.id = v.app_id "
    "WHERE v.id = $1 AND v.tenant_id = $2 AND v.app_id = $3 FOR UPDATE OF v";
const char* const kSelectVolumeHeld =
    "SELECT EXISTS (SELECT 1 FROM deployments "
    "WHERE volume_id = $1 AND status IN ('pending', 'scheduled', 'booting', 'running'))";
// One statement for the whole revision; $1 is the JSON array of the new ids
// in replica order, so replica_index follows their position.
const char* const kInsertRevision =
    "INSERT INTO deployments (id, app_id, tenant_id, image, status, volume_id, replica_index, revision_id) "
    "SELECT u.id::uuid, $2::uuid, $3::uuid, $4::text, 'pending', $5::uuid, u.n, $6::uuid "
    "FROM json_array_elements_text($1::json) WITH ORDINALITY AS u(id, n)";
// Rows of one revision share their creation time (one statement); the
// replica index orders them.
const char* const kListDeployments =
    "SELECT id, app_id, tenant_id, image, status, node_id, vm_id, vm_ip, attempts, error, created_at, updated_at, "
    "replica_index, revision_id, health, last_health_at, unhealthy_since, health_failures, source_kind, source_ref "
    "FROM deployments WHERE app_id = $1 AND tenant_id = $2 ORDER BY created_at DESC, replica_index";
const char* const kSelectDeployment =
    "SELECT id, app_id, tenant_id, image, status, node_id, vm_id, vm_ip, attempts, error, created_at, updated_at, "
    "replica_index, revision_id, health, last_health_at, unhealthy_since, health_failures "
    "FROM deployments WHERE id = $1 AND tenant_id = $2";
// updated_at stays: it records the last change the lifecycle made.
const char* const kStopDeployment =
    "UPDATE deployments SET status = 'stopping' "
    "WHERE id = $1 AND tenant_id = $2 AND status IN ('running', 'booting', 'pending', 'scheduled')";

constexpr const char* kSourceApp = "railpack";
constexpr const char* kErrBadAppID = "bad app id";
constexpr const char* kErrBadDeploymentID = "bad deployment id";

// A stored time as answers write it.
std::string timeText(const db::Result& rows, int row, int col) {
  std::string raw = rows.str(row, col);
  auto tp = db::parseTimestamp(raw);
  if (!tp) throw std::runtime_error("deployments: unreadable time " + raw);
  return json::formatTimeUTC(*tp);
}

std::optional<std::string> optTimeText(const db::Result& rows, int row, int col) {
  if (rows.isNull(row, col)) return std::nullopt;
  return timeText(rows, row, col);
}

// The columns of kSelectDeployment, and of kListDeployments when withSource.
Deployment readDeployment(const db::Result& rows, int i, bool withSource) {
  Deployment d;
  d.id = rows.str(i, 0);
  d.appID = rows.str(i, 1);
  d.tenantID = rows.str(i, 2);
  d.image = rows.str(i, 3);
  d.status = rows.str(i, 4);
  d.nodeID = rows.opt(i, 5);
  d.vmID = rows.opt(i, 6);
  d.vmIP = rows.opt(i, 7);
  d.attempts = rows.i64(i, 8);
  d.error = rows.opt(i, 9);
  d.createdAt = timeText(rows, i, 10);
  d.updatedAt = timeText(rows, i, 11);
  d.replicaIndex = rows.i64(i, 12);
  d.revisionID = rows.opt(i, 13);
  d.health = rows.str(i, 14);
  d.lastHealthAt = optTimeText(rows, i, 15);
  d.unhealthySince = optTimeText(rows, i, 16);
  d.healthFailures = rows.i64(i, 17);
  if (withSource) {
    d.sourceKind = rows.str(i, 18);
    d.sourceRef = rows.opt(i, 19);
  }
  return d;
}

void putOptional(nlohmann::ordered_json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

nlohmann::ordered_json toJSON(const Deployment& d) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = d.id;
  out["app_id"] = d.appID;
  out["tenant_id"] = d.tenantID;
  out["image"] = d.image;
  out["status"] = d.status;
  putOptional(out, "node_id", d.nodeID);
  putOptional(out, "vm_id", d.vmID);
  putOptional(out, "vm_ip", d.vmIP);
  out["attempts"] = d.attempts;
  putOptional(out, "error", d.error);
  out["created_at"] = d.createdAt;
  out["updated_at"] = d.updatedAt;
  if (!d.sourceKind.empty()) out["source_kind"] = d.sourceKind;
  putOptional(out, "source_ref", d.sourceRef);
  out["replica_index"] = d.replicaIndex;
  putOptional(out, "revision_id", d.revisionID);
  out["health"] = d.health;
  putOptional(out, "last_health_at", d.lastHealthAt);
  putOptional(out, "unhealthy_since", d.unhealthySince);
  out["health_failures"] = d.healthFailures;
  return out;
}

async::Task<void> handleCreateDeployment(Server& s, Response& w, Request& r) {
  const std::string appID = requirePathUUID(r, "id", kErrBadAppID);

  // The body is optional: only a declared non-zero (or chunked) one is read.
  std::optional<std::string> volumeText;
  std::optional<std::uint64_t> declared = r.body->declaredLength();
  if (!declared || *declared != 0) {
    JsonRecord body;
    body.field("volume_id", &volumeText);
    co_await requireJSON(r, body);
  }

  const model::Tenant t = tenantFrom(r);
  const db::Params appParams{appID, t.ID};
  db::Result app = co_await s.pool().exec(r.ctx, kSelectDeployableApp, appParams);
  if (app.empty()) co_return writeErr(w, 404, "app not found");
  const std::string image = app.str(0, 0);
  const long long replicas = app.i64(0, 1);
  if (image == kSourceApp) {
    co_return writeErr(w, 400, "this is a source app (railpack): deploy via git push or ZIP upload");
  }
  const long long n = std::max(1LL, replicas);

  // An unreadable limit means no quota, as an absent one does.
  std::optional<long long> maxVMs = co_await tenants::tenantLimit(s, r, t.ID, "max_vms");

  db::Tx tx = co_await s.pool().begin(r.ctx);
  if (maxVMs && *maxVMs > 0) {
    co_await tenants::lockTenantQuota(tx, t.ID);
    const db::Params countParams{t.ID};
    const long long active = (co_await tx.queryRow(kCountActiveDeployments, countParams)).i64(0, 0);
    if (active + n > *maxVMs) {
      co_return writeErr(w, 429, "vm quota exceeded (max_vms=" + std::to_string(*maxVMs) + ")");
    }
  }

  std::optional<std::string> volumeID;
  if (volumeText) {
    volumeID = text::parseUUID(*volumeText);
    if (!volumeID) co_return writeErr(w, 400, "invalid volume_id");
    if (replicas > 1) co_return writeErr(w, 409, "a writable block volume requires exactly one replica");
    db::Result volume;
    bool found = false;
    try {
      const db::Params volumeParams{*volumeID, t.ID, appID};
      volume = co_await tx.exec(kSelectVolumeForUpdate, volumeParams);
      found = !volume.empty();
    } catch (const db::Error&) {
      // 404 for any failure of the lookup (the transaction it ran in is
      // over then): a volume that cannot be locked cannot be attached.
    }
    if (!found) co_return writeErr(w, 404, "volume not found");
    const std::string status = volume.str(0, 0);
    if (status != "ready") co_return writeErr(w, 409, "volume not ready (status: " + status + ")");
    if (volume.opt(0, 1) != volume.opt(0, 2)) {
      co_return writeErr(w, 409, "volume belongs to another cluster and cannot attach here");
    }
    // A writable block device attached to two VMs at once corrupts its
    // file system. A replacement's old deployment is `stopping` already.
    const db::Params heldParams{*volumeID};
    if ((co_await tx.queryRow(kSelectVolumeHeld, heldParams)).boolean(0, 0)) {
      co_return writeErr(w, 409, "volume already attached to an active deployment");
    }
  }

  const std::string revisionID = auth::newUUID();
  nlohmann::ordered_json ids = nlohmann::ordered_json::array();
  for (long long i = 0; i < n; ++i) ids.push_back(auth::newUUID());
  const db::Params insertParams{ids.dump(), appID, t.ID, image, db::Param(volumeID), revisionID};
  co_await tx.exec(kInsertRevision, insertParams);
  co_await tx.commit();

  counters::add(counters::deploymentsCreatedTotal);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = ids[0];
  out["deployment_id"] = ids[0];
  out["deployment_ids"] = ids;
  out["replicas"] = n;
  out["status"] = "pending";
  writeJSON(w, 201, out);
}

async::Task<void> handleListDeployments(Server& s, Response& w, Request& r) {
  const std::string appID = requirePathUUID(r, "id", kErrBadAppID);
  const model::Tenant t = tenantFrom(r);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const db::Params params{appID, t.ID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListDeployments, params);
  for (int i = 0; i < rows.rows(); ++i) out.push_back(toJSON(readDeployment(rows, i, true)));
  writeJSON(w, 200, out);
}

async::Task<void> handleGetDeployment(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", kErrBadDeploymentID);
  Deployment d = co_await getDeployment(s, r.ctx, tenantFrom(r).ID, id);
  writeJSON(w, 200, toJSON(d));
}

async::Task<void> handleDeleteDeployment(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", kErrBadDeploymentID);
  const db::Params params{id, tenantFrom(r).ID};
  db::Result res = co_await s.pool().exec(r.ctx, kStopDeployment, params);
  if (res.affected() != 1) co_return writeErr(w, 404, "deployment not found or not active");
  writeJSON(w, 202, nlohmann::ordered_json{{"status", "stopping"}});
}

async::Task<Deployment> getDeployment(Server& s, ctx::Ctx c, std::string tenantID, std::string deploymentID) {
  const db::Params params{deploymentID, tenantID};
  db::Result rows = co_await s.pool().exec(c, kSelectDeployment, params);
  if (rows.empty()) throw notFoundError();
  co_return readDeployment(rows, 0, false);
}

}  // namespace quorvel::api::apps
