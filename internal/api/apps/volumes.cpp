// Block volumes and the choice of their storage node.
#include "internal/api/apps/volumes.h"

#include <cmath>

#include "internal/api/fleet/placement.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/json/json.h"
#include "internal/log/logger.h"
#include "internal/text/uuid.h"

namespace quorvel::api::apps {

namespace {

using Json = nlohmann::ordered_json;

// Every application of the tenant qualifies, the hidden ones of its managed
// databases and caches included.
const char* const kSelectAppCluster = "SELECT cluster_id FROM apps WHERE id = $1 AND tenant_id = $2";
// The new volume starts as provisioning and is pinned to the chosen node and cluster. The answer
// takes its created_at and updated_at from the RETURNING, so it shows the times as stored.
const char* const kInsertVolume =
    "INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, node_id, cluster_id) "
    "VALUES ($1, $2, $3, $4, 'provisioning', $5, $6) RETURNING created_at, updated_at";
// The create task belongs to no deployment and names its cluster explicitly, unlike the delete
// task below.
const char* const kInsertCreateVolumeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status, cluster_id) "
    "VALUES ($1, NULL, $2, 'create_volume', $3, 'pending', $4)";
// Sorting by id after created_at keeps volumes created in the same instant in a fixed order. The
// query has no status filter, so rows marked deleted are listed too.
const char* const kListVolumes =
    "SELECT id, tenant_id, app_id, size_mb, status, node_id, storage_url, error, autoscale, last_resized_at, "
    "created_at, updated_at FROM volumes WHERE tenant_id = $1 AND app_id = $2 ORDER BY created_at, id";
// Scoping by tenant and application makes a volume of another tenant or application answer like a
// missing one.
const char* const kSelectVolumeForDelete =
    "SELECT status, node_id FROM volumes WHERE id = $1 AND tenant_id = $2 AND app_id = $3";
// Every deployment whose status is not stopped or failed counts as a user, pending ones included.
const char* const kVolumeInUse =
    "SELECT EXISTS (SELECT 1 FROM deployments WHERE volume_id = $1 AND status NOT IN ('stopped', 'failed'))";
// The task's cluster is left to the schema: the node's.
const char* const kInsertDeleteVolumeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, NULL, $2, 'delete_volume', $3, 'pending')";
// The error is cleared along with the status change, so a deleted volume reports no leftover
// error.
const char* const kMarkVolumeDeleted =
    "UPDATE volumes SET status = 'deleted', error = NULL, updated_at = now() WHERE id = $1 AND tenant_id = $2";
const char* const kSelectVolumeForAutoscale =
    "SELECT status, size_mb, autoscale FROM volumes WHERE id = $1 AND tenant_id = $2 AND app_id = $3";
const char* const kUpdateVolumeAutoscale =
    "UPDATE volumes SET autoscale = $1, updated_at = now() WHERE id = $2 AND tenant_id = $3";

// Sizes are in MiB. The upper bound is 100 GiB (100 × 1024 = 102400).
constexpr int64_t kMinVolumeMiB = 64;
constexpr int64_t kMaxVolumeMiB = 102400;

constexpr const char* kErrInvalidAppID = "invalid app id";

// Ids of the path: both answer 400 with their own message when malformed,
// the application's first.
struct VolumePath {
  std::string app;
  std::string volume;
};

VolumePath volumePath(const Request& r) {
  std::string app = requirePathUUID(r, "id", kErrInvalidAppID);
  return VolumePath{std::move(app), requirePathUUID(r, "volume", "invalid volume id")};
}

// The Volume record of a row of kListVolumes.
constexpr db::JSONField kVolumeRecord[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"app_id", db::JSONForm::text},
    {"size_mb", db::JSONForm::integer},
    {"status", db::JSONForm::text},
    {"node_id", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"storage_url", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"error", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"autoscale", db::JSONForm::jsonb},
    {"last_resized_at", db::JSONForm::time, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};

}  // namespace

// Checks the size, then the application's cluster, then picks a storage node, and only then writes
// the volume row and its create task. These are two separate statements, so if the task insert
// throws, the volume row is still stored as provisioning. Example: size_mb 63 or 102401 gets 400
// before any database work.
async::Task<void> handleCreateVolume(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string appID = requirePathUUID(r, "id", kErrInvalidAppID);
  int64_t sizeMB = 0;
  JsonRecord body;
  body.field("size_mb", &sizeMB);
  co_await requireJSON(r, body);
  if (sizeMB < kMinVolumeMiB || sizeMB > kMaxVolumeMiB) co_return writeErr(w, 400, "size_mb must be 64..102400");

  const db::Params params{appID, t.ID};
  db::Result app = co_await s.pool().exec(r.ctx, kSelectAppCluster, params);
  if (app.empty()) co_return writeErr(w, 404, "app not found");
  // A NULL cluster_id means the application has nowhere to place a volume, which gives 409 rather
  // than 404.
  const std::optional<std::string> clusterID = app.opt(0, 0);
  if (!clusterID) co_return writeErr(w, 409, "app has no execution cluster");

  // std::nullopt excludes no node, so any healthy storage node of the cluster may be chosen.
  const std::optional<std::string> nodeID =
      co_await fleet::pickStorageNodeExclude(s, r.ctx, *clusterID, std::nullopt);
  if (!nodeID) co_return writeErr(w, 503, "no healthy node available to host the volume");

  const std::string id = auth::newUUID();
  const db::Params volume{id, t.ID, appID, sizeMB, *nodeID, *clusterID};
  db::Result stored = co_await s.pool().queryRow(r.ctx, kInsertVolume, volume);
  const Json payload{{"volume_id", id}, {"size_mb", sizeMB}};
  const db::Params task{auth::newUUID(), *nodeID, json::dumpText(payload), *clusterID};
  co_await s.pool().exec(r.ctx, kInsertCreateVolumeTask, task);

  s.logger().info("volume created", {{"volume", id}, {"app", appID}, {"node", *nodeID}, {"size_mb", sizeMB}});
  Json out = Json::object();
  out["id"] = id;
  out["tenant_id"] = t.ID;
  out["app_id"] = appID;
  out["size_mb"] = sizeMB;
  out["status"] = "provisioning";
  out["node_id"] = *nodeID;
  // The stored timestamp texts are turned into the answer's time format, not the server clock.
  out["created_at"] = jsonTimeOf(stored.str(0, 0));
  out["updated_at"] = jsonTimeOf(stored.str(0, 1));
  writeJSON(w, 201, out);
}

async::Task<void> handleListVolumes(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string appID = requirePathUUID(r, "id", kErrInvalidAppID);
  const db::Params params{t.ID, appID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListVolumes, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kVolumeRecord);
}

// Order: lookup, in-use check, delete task for a ready volume, then the status mark. A volume
// already marked deleted answers 404, so a repeated delete gets 404, not 204.
async::Task<void> handleDeleteVolume(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const VolumePath ids = volumePath(r);
  const db::Params params{ids.volume, t.ID, ids.app};
  db::Result row = co_await s.pool().exec(r.ctx, kSelectVolumeForDelete, params);
  if (row.empty()) co_return writeErr(w, 404, "volume not found");
  const std::string status = row.str(0, 0);
  const std::optional<std::string> nodeID = row.opt(0, 1);
  if (status == "deleted") co_return writeErr(w, 404, "volume not found");

  const db::Params byVolume{ids.volume};
  // The check runs before any task is queued, so a refused delete leaves the volume and its node
  // untouched.
  if ((co_await s.pool().queryRow(r.ctx, kVolumeInUse, byVolume)).boolean(0, 0)) {
    co_return writeErr(w, 409, "volume in use by a running deployment");
  }
  // Only a ready volume has a disk on its node; a provisioning one may
  // still get one from the pending create task, which this does not undo.
  if (nodeID && status == "ready") {
    const Json payload{{"volume_id", ids.volume}};
    const db::Params task{auth::newUUID(), *nodeID, json::dumpText(payload)};
    co_await s.pool().exec(r.ctx, kInsertDeleteVolumeTask, task);
  }
  // The row is marked deleted whether or not a delete task was queued, for example for a
  // provisioning volume or one without a node.
  const db::Params scoped{ids.volume, t.ID};
  co_await s.pool().exec(r.ctx, kMarkVolumeDeleted, scoped);
  writeJSON(w, 204);
}

// Every body field is optional. Only the fields present are checked and merged into the stored
// settings, so an empty body rewrites the stored settings unchanged (or {} when none could be
// read).
async::Task<void> handlePatchVolumeAutoscale(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const VolumePath ids = volumePath(r);
  std::optional<bool> enabled;
  std::optional<int64_t> maxSizeMB, thresholdPct, growPct, cooldownHours;
  JsonRecord body;
  body.field("enabled", &enabled)
      .field("max_size_mb", &maxSizeMB)
      .field("threshold_pct", &thresholdPct)
      .field("grow_pct", &growPct)
      .field("cooldown_hours", &cooldownHours);
  co_await requireJSON(r, body);

  // Settings start as an empty object, so a stored autoscale value that is unreadable or not a
  // JSON object is replaced rather than merged into.
  int64_t sizeMB = 0;
  Json settings = Json::object();
  try {
    const db::Params params{ids.volume, t.ID, ids.app};
    // Any exception in the lookup or the parse ends in the catch below and answers 404.
    db::Result row = co_await s.pool().queryRow(r.ctx, kSelectVolumeForAutoscale, params);
    if (row.str(0, 0) == "deleted") co_return writeErr(w, 404, "volume not found");
    sizeMB = row.i64(0, 1);
    std::optional<Json> stored = json::parseFirstJSONValue(row.str(0, 2));
    if (stored && stored->is_object()) settings = std::move(*stored);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "volume autoscale: volume lookup");
    // 404 for any failure: the settings are merged only into a volume known
    // to be this application's.
    co_return writeErr(w, 404, "volume not found");
  }

  // Keys other than these stay as stored: the autoscaler may keep its own.
  if (enabled) settings["enabled"] = *enabled;
  if (maxSizeMB) {
    // Equal to the current size passes here. With enabled true, the final check below still needs
    // the ceiling to be strictly larger: size 1024 with max 1024 gets 400 there.
    if (*maxSizeMB < sizeMB) {
      co_return writeErr(w, 400, "max_size_mb must be >= current size (" + std::to_string(sizeMB) + " MiB)");
    }
    settings["max_size_mb"] = *maxSizeMB;
  }
  if (thresholdPct) {
    if (*thresholdPct < 50 || *thresholdPct > 95) co_return writeErr(w, 400, "threshold_pct must be 50..95");
    settings["threshold_pct"] = *thresholdPct;
  }
  if (growPct) {
    if (*growPct < 10 || *growPct > 50) co_return writeErr(w, 400, "grow_pct must be 10..50");
    settings["grow_pct"] = *growPct;
  }
  if (cooldownHours) {
    if (*cooldownHours < 1) co_return writeErr(w, 400, "cooldown_hours must be >= 1");
    settings["cooldown_hours"] = *cooldownHours;
  }
  // Growth is billed: it is switched on only under a ceiling above today's size.
  auto flag = settings.find("enabled");
  // The check reads the merged settings, not the body. A request that only sends enabled: true
  // passes when the stored ceiling already exceeds the size. A stored enabled: true is checked
  // again on every patch.
  if (flag != settings.end() && flag->is_boolean() && flag->get<bool>()) {
    auto ceiling = settings.find("max_size_mb");
    const bool above = ceiling != settings.end() && ceiling->is_number() &&
                       std::trunc(ceiling->get<double>()) > static_cast<double>(sizeMB);
    if (!above) {
      co_return writeErr(
          w, 400, "max_size_mb (a billing ceiling) is required and must exceed the current size when enabling autoscale");
    }
  }

  // The same text is stored and logged, so the log shows the exact configuration written.
  const std::string config = json::dumpText(settings);
  const db::Params update{config, ids.volume, t.ID};
  co_await s.pool().exec(r.ctx, kUpdateVolumeAutoscale, update);
  s.logger().info("volume autoscale configured", {{"volume", ids.volume}, {"config", config}});
  writeJSON(w, 204);
}

}  // namespace quorvel::api::apps
