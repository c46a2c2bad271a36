// Application changes: patch with scale-up, redeploy, transfer.
#include "internal/api/apps/changes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/registry/images.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/tenants/accounts.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/log/logger.h"
#include "internal/redeploy/redeploy.h"

namespace quorvel::api::apps {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kErrAppNotFound = "app not found";
constexpr const char* kErrInvalidAppID = "invalid app id";

// A managed cache's application may be changed here; a managed database's
// only through its database.
const char* const kSelectChangeableApp =
    "SELECT restart_policy, replicas FROM apps WHERE id = $1 AND tenant_id = $2 AND NOT is_database";
const char* const kHasLiveVolume =
    "SELECT EXISTS (SELECT 1 FROM volumes WHERE app_id = $1 AND tenant_id = $2 AND status <> 'deleted')";
// A null parameter keeps the column: one fixed statement serves every
// combination of given keys.
const char* const kPatchApp =
    "UPDATE apps SET env = COALESCE($3::jsonb, env), memory_mib = COALESCE($4::integer, memory_mib), "
    "vcpus = COALESCE($5::integer, vcpus), restart_policy = COALESCE($6::text, restart_policy), "
    "replicas = COALESCE($7::integer, replicas), secrets = COALESCE($8::jsonb, secrets) "
    "WHERE id = $1 AND tenant_id = $2";
// The newest running revision of an application: the revision of its
// running deployment created last.
const std::string kNewestRunningRevision =
    "newest AS (SELECT coalesce(revision_id, id) AS rev FROM deployments "
    "WHERE app_id = $1 AND status = 'running' ORDER BY created_at DESC, id DESC LIMIT 1)";
// Every index up to the application's replica count that the newest running
// revision has no deployment for, in any status (a failed index is not
// retried here), gets a pending one in that revision. Nothing runs: nothing
// is inserted. The new rows are what the revision runs: its image and, for a
// source app, the source it was built from (the app's own image is only the
// builder's name there, which nothing can pull).
const std::string kScaleUp =
    "WITH " + kNewestRunningRevision +
    ", src AS (SELECT d.image, d.source_kind, d.source_ref FROM deployments d JOIN newest nw"
    " ON coalesce(d.revision_id, d.id) = nw.rev WHERE d.app_id = $1 ORDER BY d.created_at DESC, d.id DESC LIMIT 1)"
    " INSERT INTO deployments (id, app_id, tenant_id, image, status, replica_index, revision_id, source_kind,"
    " source_ref)"
    " SELECT gen_random_uuid(), a.id, a.tenant_id, src.image, 'pending', i.n, nw.rev, src.source_kind,"
    " src.source_ref"
    " FROM apps a CROSS JOIN newest nw CROSS JOIN src CROSS JOIN LATERAL generate_series(1, a.replicas) AS i(n)"
    " WHERE a.id = $1 AND NOT EXISTS (SELECT 1 FROM deployments x"
    "  WHERE x.app_id = a.id AND coalesce(x.revision_id, x.id) = nw.rev AND x.replica_index = i.n)";

const char* const kImageInHistory = "SELECT EXISTS (SELECT 1 FROM app_images WHERE app_id = $1 AND image = $2)";
const char* const kSetAppImage = "UPDATE apps SET image = $3 WHERE id = $1 AND tenant_id = $2";
const std::string kSelectReplaceable =
    "WITH " + kNewestRunningRevision +
    " SELECT d.id FROM deployments d JOIN newest nw ON coalesce(d.revision_id, d.id) = nw.rev"
    " WHERE d.app_id = $1 AND d.status = 'running' AND d.replica_index <= $2 ORDER BY d.replica_index, d.id";
const char* const kStopSurplus =
    "UPDATE deployments SET status = 'stopping', updated_at = now() "
    "WHERE app_id = $1 AND status = 'running' AND replica_index > $2";
// One statement for the whole new revision, so a failure leaves no partial
// one; $2 is the JSON array of the new ids in index order. Like a
// replacement, it runs the app's image from the source of the app's newest
// deployment: a source app's instances are built from it, not pulled.
const char* const kInsertRevision =
    "INSERT INTO deployments (id, app_id, tenant_id, image, status, replica_index, revision_id, source_kind,"
    " source_ref)"
    " SELECT u.id::uuid, a.id, a.tenant_id, a.image, 'pending', u.n, $3::uuid, coalesce(src.source_kind, 'oci'),"
    " src.source_ref"
    " FROM apps a LEFT JOIN LATERAL (SELECT d.source_kind, d.source_ref FROM deployments d WHERE d.app_id = a.id"
    " ORDER BY d.created_at DESC, d.id DESC LIMIT 1) src ON true,"
    " json_array_elements_text($2::json) WITH ORDINALITY AS u(id, n) WHERE a.id = $1";

const char* const kSelectTenantByEmail = "SELECT id FROM tenants WHERE email = $1";
const char* const kTransferDeployments =
    "UPDATE deployments SET tenant_id = $2, "
    "project_id = (SELECT id FROM projects WHERE tenant_id = $2 AND slug = 'default') WHERE app_id = $1";
const char* const kTransferVolumes =
    "UPDATE volumes SET tenant_id = $2, "
    "project_id = (SELECT id FROM projects WHERE tenant_id = $2 AND slug = 'default') WHERE app_id = $1";
const char* const kTransferCustomDomains = "UPDATE custom_domains SET tenant_id = $2 WHERE app_id = $1";
const char* const kTransferApp =
    "UPDATE apps SET tenant_id = $2, "
    "project_id = (SELECT id FROM projects WHERE tenant_id = $2 AND slug = 'default') WHERE id = $1";

struct DeclaredSecret {
  std::string slug;
  std::string env;
};

// Reads the application's restart policy and replica count; nullopt when
// the caller has no such changeable application or the lookup fails.
struct AppSettings {
  std::string restartPolicy;
  long long replicas = 1;
};
async::Task<std::optional<AppSettings>> changeableApp(Server& s, Request& r, std::string appID, std::string tenantID) {
  try {
    const db::Params params{appID, tenantID};
    db::Result row = co_await s.pool().queryRow(r.ctx, kSelectChangeableApp, params);
    co_return AppSettings{row.str(0, 0), row.i64(0, 1)};
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "app change: application lookup");
    // Every caller answers 404 for any failure: a change is refused unless
    // the application is known to be the tenant's and changeable.
    co_return std::nullopt;
  }
}

}  // namespace

async::Task<void> handlePatchApp(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidAppID);

  std::optional<std::map<std::string, std::string>> env;
  std::optional<int64_t> memoryMiB, vcpus, replicas;
  std::optional<std::string> restartPolicy;
  std::optional<std::vector<DeclaredSecret>> secrets;
  JsonRecord body;
  body.custom("env",
              [&env](const Json& v) {
                if (v.is_null()) {
                  env.reset();
                  return true;
                }
                if (!v.is_object()) return false;
                std::map<std::string, std::string> out;
                for (const auto& [k, item] : v.items()) {
                  if (!item.is_string()) return false;
                  out[k] = item.get<std::string>();
                }
                env = std::move(out);
                return true;
              })
      .field("memory_mib", &memoryMiB)
      .field("vcpus", &vcpus)
      .field("restart_policy", &restartPolicy)
      .field("replicas", &replicas)
      .custom("secrets", [&secrets](const Json& v) {
        if (v.is_null()) {
          secrets.reset();
          return true;
        }
        std::vector<DeclaredSecret> out;
        if (!listOf<DeclaredSecret>(&out, [](DeclaredSecret& e, JsonRecord& rec) {
              rec.field("slug", &e.slug).field("env", &e.env);
            })(v)) {
          return false;
        }
        secrets = std::move(out);
        return true;
      });
  co_await requireJSON(r, body);

  if (!env && !memoryMiB && !vcpus && !restartPolicy && !replicas && !secrets) {
    co_return writeErr(w, 400, "nothing to update");
  }
  if (replicas && *replicas > 1) {
    const db::Params params{id, t.ID};
    db::Result row = co_await s.pool().queryRow(r.ctx, kHasLiveVolume, params);
    if (row.boolean(0, 0)) co_return writeErr(w, 409, "a writable block volume requires exactly one replica");
  }
  if (secrets) {
    for (const DeclaredSecret& ref : *secrets) {
      if (!matches(labelPattern, ref.slug) || ref.env.empty()) {
        co_return writeErr(w, 400, "secrets entries need a valid slug and a non-empty env name");
      }
    }
  }
  if (memoryMiB && (*memoryMiB < 256 || *memoryMiB > 16384)) co_return writeErr(w, 400, "memory_mib must be 256..16384");
  if (vcpus && (*vcpus < 1 || *vcpus > 8)) co_return writeErr(w, 400, "vcpus must be 1..8");
  if (restartPolicy && *restartPolicy != "always" && *restartPolicy != "never") {
    co_return writeErr(w, 400, "restart_policy must be 'always' or 'never'");
  }
  if (replicas && (*replicas < 1 || *replicas > 32)) co_return writeErr(w, 400, "replicas must be 1..32");

  std::optional<AppSettings> app = co_await changeableApp(s, r, id, t.ID);
  if (!app) co_return writeErr(w, 404, kErrAppNotFound);

  std::optional<std::string> envText, secretsText;
  if (env) envText = nlohmann::json(*env).dump();
  if (secrets) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DeclaredSecret& ref : *secrets) list.push_back({{"slug", ref.slug}, {"env", ref.env}});
    secretsText = list.dump();
  }
  const db::Params update{id, t.ID, envText, memoryMiB, vcpus, restartPolicy, replicas, secretsText};
  co_await s.pool().exec(r.ctx, kPatchApp, update);
  if (replicas && *replicas > 1) {
    const db::Params scale{id};
    co_await s.pool().exec(r.ctx, kScaleUp, scale);
  }
  s.logger().info("app updated", {{"app", id}, {"replicas", replicas ? Json(*replicas) : Json(nullptr)}});
  writeJSON(w, 204);
}

async::Task<void> handleRedeployApp(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidAppID);
  // The body is optional; whatever image could be read from it is used,
  // even when the rest of it could not.
  std::string image;
  JsonRecord body;
  body.field("image", &image);
  co_await decodeJSON(r, body);

  std::optional<AppSettings> app = co_await changeableApp(s, r, id, t.ID);
  if (!app) co_return writeErr(w, 404, kErrAppNotFound);

  if (!image.empty()) {
    if (std::string err = co_await registry::validateAppImageRef(s.cfg(), image); !err.empty()) {
      co_return writeErr(w, 400, err);
    }
    const db::Params lookup{id, image};
    db::Result row = co_await s.pool().queryRow(r.ctx, kImageInHistory, lookup);
    if (!row.boolean(0, 0)) {
      co_return writeErr(w, 400, "image not in the app's history (POST /v1/apps/{id}/images first)");
    }
    const db::Params set{id, t.ID, image};
    co_await s.pool().exec(r.ctx, kSetAppImage, set);
  }
  if (app->restartPolicy == "never") {
    co_return writeErr(w, 409, "restart_policy=never apps are never redeployed automatically");
  }
  const long long replicas = std::max<long long>(app->replicas, 1);

  std::vector<std::string> running;
  {
    const db::Params params{id, replicas};
    db::Result rows = co_await s.pool().exec(r.ctx, kSelectReplaceable, params);
    for (int i = 0; i < rows.rows(); ++i) running.push_back(rows.str(i, 0));
    co_await s.pool().exec(r.ctx, kStopSurplus, params);
  }

  Json ids = Json::array();
  if (!running.empty()) {
    for (const std::string& old : running) {
      redeploy::Replacement made = co_await redeploy::CreateReplacement(r.ctx, s.pool(), old);
      if (made.created) ids.push_back(made.id);
    }
    const long long created = static_cast<long long>(ids.size());
    nlohmann::json payload{{"app_id", id}, {"replicas", created}};
    std::optional<std::string> tenant = t.ID;
    co_await events::Emit(r.ctx, s.pool(), tenant, "app_redeployed", std::move(payload));
    s.logger().info("app redeployed (blue-green)", {{"app", id}, {"replicas", created}});
    Json out = Json::object();
    out["deployment_id"] = ids.empty() ? Json("") : ids.front();
    out["deployment_ids"] = ids;
    out["replicas"] = created;
    out["status"] = "pending";
    co_return writeJSON(w, 202, out);
  }

  for (long long i = 0; i < replicas; ++i) ids.push_back(auth::newUUID());
  const db::Params revision{id, ids.dump(), auth::newUUID()};
  co_await s.pool().exec(r.ctx, kInsertRevision, revision);
  Json out = Json::object();
  out["deployment_id"] = ids.front();
  out["deployment_ids"] = ids;
  out["replicas"] = replicas;
  out["status"] = "pending";
  writeJSON(w, 202, out);
}

async::Task<void> handleTransferApp(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidAppID);
  std::string email;
  JsonRecord body;
  body.field("tenant_email", &email);
  co_await requireJSON(r, body);
  // Accounts keep their address as sign-up stored it.
  email = tenants::storedEmail(email);
  if (email.empty()) co_return writeErr(w, 400, "tenant_email required");

  std::optional<AppSettings> app = co_await changeableApp(s, r, id, t.ID);
  if (!app) co_return writeErr(w, 404, kErrAppNotFound);

  const db::Params byEmail{email};
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectTenantByEmail, byEmail);
  if (rows.empty()) co_return writeErr(w, 404, "target tenant not found (register with that email first)");
  const std::string target = rows.str(0, 0);
  if (target == t.ID) co_return writeErr(w, 400, "the app already belongs to this tenant");

  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    const db::Params params{id, target};
    co_await tx.exec(kTransferDeployments, params);
    co_await tx.exec(kTransferVolumes, params);
    co_await tx.exec(kTransferCustomDomains, params);
    co_await tx.exec(kTransferApp, params);
    co_await tx.commit();
  }
  s.logger().info("app transferred", {{"app", id}, {"from", t.ID}, {"to", target}});
  writeJSON(w, 200, Json{{"status", "transferred"}, {"tenant_id", target}});
}

}  // namespace quorvel::api::apps
