// Tenant deployments: creation of one revision of `pending` rows, the list
// and the single view, and the stop request.
#include "internal/api/apps/deployments.h"

#include <algorithm>

#include "internal/api/counters.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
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
    "SELECT v.status, v.cluster_id AS volume_cluster, a.cluster_id AS app_cluster FROM volumes v "
    "JOIN apps a ON a.id = v.app_id "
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

// The Deployment record of a row of kListDeployments or kSelectDeployment,
// keys in the order clients read them; optionals are left out when NULL.
// The source members stand between the times and the replica index, and
// only the list reads them: the single view never carries them.
constexpr db::JSONField kDeploymentHead[] = {
    {"id", db::JSONForm::text},
    {"app_id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"image", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"node_id", db::JSONForm::text, db::Omit::whenNull},
    {"vm_id", db::JSONForm::text, db::Omit::whenNull},
    {"vm_ip", db::JSONForm::text, db::Omit::whenNull},
    {"attempts", db::JSONForm::integer},
    {"error", db::JSONForm::text, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};
constexpr db::JSONField kDeploymentSource[] = {
    {"source_kind", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"source_ref", db::JSONForm::text, db::Omit::whenNull},
};
constexpr db::JSONField kDeploymentTail[] = {
    {"replica_index", db::JSONForm::integer},
    {"revision_id", db::JSONForm::text, db::Omit::whenNull},
    {"health", db::JSONForm::text},
    {"last_health_at", db::JSONForm::time, db::Omit::whenNull},
    {"unhealthy_since", db::JSONForm::time, db::Omit::whenNull},
    {"health_failures", db::JSONForm::integer},
};

void writeListedDeployment(json::Writer& out, const db::Result& rows, int i) {
  out.beginObject();
  db::writeFields(out, rows, i, kDeploymentHead);
  db::writeFields(out, rows, i, kDeploymentSource);
  db::writeFields(out, rows, i, kDeploymentTail);
  out.endObject();
}

void writeDeployment(json::Writer& out, const db::Result& rows, int i) {
  out.beginObject();
  db::writeFields(out, rows, i, kDeploymentHead);
  db::writeFields(out, rows, i, kDeploymentTail);
  out.endObject();
}

}  // namespace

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
      warnBestEffortFailed(s.logger(), "deployment create: volume lookup");
      // 404 for any failure of the lookup (the transaction it ran in is
      // over then): a volume that cannot be locked cannot be attached.
    }
    if (!found) co_return writeErr(w, 404, "volume not found");
    const std::string status = volume.str(0, 0);
    if (status != "ready") co_return writeErr(w, 409, "volume not ready (status: " + status + ")");
    if (volume.opt(0, "volume_cluster") != volume.opt(0, "app_cluster")) {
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
  const db::Params params{appID, t.ID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListDeployments, params);
  const RecordWrite record = writeListedDeployment;
  co_await writeRecordsJSON(w, r, 200, std::move(rows), record);
}

async::Task<void> handleGetDeployment(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", kErrBadDeploymentID);
  const db::Params params{id, tenantFrom(r).ID};
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectDeployment, params);
  if (rows.empty()) throw notFoundError();
  const RecordWrite record = writeDeployment;
  co_await writeRecordJSON(w, r, 200, std::move(rows), record);
}

async::Task<void> handleDeleteDeployment(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", kErrBadDeploymentID);
  const db::Params params{id, tenantFrom(r).ID};
  db::Result res = co_await s.pool().exec(r.ctx, kStopDeployment, params);
  if (res.affected() != 1) co_return writeErr(w, 404, "deployment not found or not active");
  writeJSON(w, 202, nlohmann::ordered_json{{"status", "stopping"}});
}

}  // namespace quorvel::api::apps
