// Projects: isolation boundaries inside a tenant, each bound to one cluster.
#include "internal/api/tenants/projects.h"

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/tenants/quota.h"
#include "internal/api/tenants/scope.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/text/go_text.h"
#include "internal/text/uuid.h"

namespace quorvel::api::tenants {

namespace {

using Json = nlohmann::ordered_json;

// This gives the datacenter of the chosen cluster, which must equal the tenant's datacenter before
// a project may be bound to it.
const char* const kSelectClusterDatacenter = "SELECT datacenter_id FROM clusters WHERE id = $1";
const char* const kInsertProject =
    "INSERT INTO projects (id, tenant_id, slug, name, limits, cluster_id) VALUES ($1, $2, $3, $4, $5, $6)";
const char* const kListProjects =
    "SELECT id, tenant_id, slug, name, limits FROM projects WHERE tenant_id = $1 ORDER BY slug";
const char* const kSelectProject = "SELECT id, tenant_id, slug, name, limits FROM projects WHERE id = $1 AND tenant_id = $2";
const char* const kSelectProjectSlug = "SELECT slug FROM projects WHERE id = $1 AND tenant_id = $2";
const char* const kProjectHasApps = "SELECT EXISTS (SELECT 1 FROM apps WHERE project_id = $1)";
const char* const kDeleteProject = "DELETE FROM projects WHERE id = $1 AND tenant_id = $2";

// This is the unique key on a tenant's project slugs; only a clash on this key becomes a 409, and
// every other database error is rethrown.
constexpr const char* kProjectSlugKey = "projects_tenant_id_slug_key";
constexpr const char* kErrBadProjectID = "bad project id";

constexpr std::size_t kMaxProjectNameBytes = 100;

// The answer of a create is built from the values just inserted, with limits as the stored text,
// so it has the same fields as kProjectRecord gives on a later read.
Json projectRecord(const std::string& id, const std::string& tenantID, const std::string& slug, const std::string& name,
                   const std::string& limits) {
  Json out = Json::object();
  out["id"] = id;
  out["tenant_id"] = tenantID;
  out["slug"] = slug;
  out["name"] = name;
  out["limits"] = rawJSON(limits);
  return out;
}

// The same record of a row of kListProjects or kSelectProject.
constexpr db::JSONField kProjectRecord[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"name", db::JSONForm::text},
    {"limits", db::JSONForm::jsonb},
};

}  // namespace

async::Task<void> handleCreateProject(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  std::string slug, name, clusterText;
  // Names to values, sorted; negative values are let through here so that
  // they get their own message below rather than the decoder's.
  nlohmann::json limits = nlohmann::json::object();
  JsonRecord body;
  body.field("slug", &slug).field("name", &name).field("cluster_id", &clusterText);
  body.custom("limits", [&limits](const JsonRecord::Json& v) {
    std::optional<nlohmann::json> read = limitsFromRequest(v);
    if (read) limits = std::move(*read);
    return read.has_value();
  });
  co_await requireJSON(r, body);

  // The name is trimmed before its length is checked, and the length is counted in bytes, so a
  // name of spaces only is refused as empty.
  name = std::string(text::goTrimSpace(name));
  if (!matches(slugPattern, slug) || name.empty() || name.size() > kMaxProjectNameBytes) {
    co_return writeErr(w, 400, "valid slug and name (1..100 chars) required");
  }
  // A cluster_id that is absent or does not parse as a UUID is refused here, before any database
  // read.
  const std::optional<std::string> clusterID = text::parseUUID(clusterText);
  if (!clusterID) co_return writeErr(w, 400, "cluster_id required");

  const std::string datacenter = co_await tenantDatacenter(s, r.ctx, t.ID);
  std::string clusterDatacenter;
  try {
    const db::Params params{*clusterID};
    clusterDatacenter = (co_await s.pool().queryRow(r.ctx, kSelectClusterDatacenter, params)).str(0, 0);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "project create: cluster lookup");
    // 400 for any failure: the cluster is the client's choice, and one that
    // cannot be read is not one a project can be bound to.
    co_return writeErr(w, 400, "unknown cluster");
  }
  // The datacenters are compared as text; a cluster in another datacenter is a 403, not a 400,
  // because the cluster exists.
  if (clusterDatacenter != datacenter) co_return writeErr(w, 403, "cluster belongs to another datacenter");

  // Negative limits are reported only once the slug, name and cluster checks have passed, so a
  // request failing several checks gets the earlier message.
  for (const auto& [key, value] : limits.items()) {
    if (value.get<long long>() < 0) co_return writeErr(w, 400, "project limits cannot be negative");
  }
  // nlohmann::json keeps object keys sorted, so the stored text is compact with keys in order:
  // {"b":2,"a":1} is stored as {"a":1,"b":2}.
  const std::string limitsText = limits.dump();

  const std::string id = auth::newUUID();
  try {
    const db::Params params{id, t.ID, slug, name, limitsText, *clusterID};
    co_await s.pool().exec(r.ctx, kInsertProject, params);
  } catch (const db::Error& e) {
    if (e.isUniqueViolation(kProjectSlugKey)) co_return writeErr(w, 409, "project slug already taken");
    throw;
  }
  writeJSON(w, 201, projectRecord(id, t.ID, slug, name, limitsText));
}

async::Task<void> handleListProjects(Server& s, Response& w, Request& r) {
  co_await answerTenantRows(s, w, r, kListProjects, kProjectRecord);
}

async::Task<void> handleGetProject(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrBadProjectID);
  const db::Params params{id, t.ID};
  db::Result row = co_await s.pool().exec(r.ctx, kSelectProject, params);
  if (row.empty()) co_return writeErr(w, 404, "project not found");
  co_await writeRowJSON(w, r, 200, std::move(row), kProjectRecord);
}

async::Task<void> handleDeleteProject(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrBadProjectID);
  // Every read and the delete carry the tenant id, so another tenant's project answers 404 exactly
  // like a missing one.
  const db::Params scoped{id, t.ID};
  db::Result found = co_await s.pool().exec(r.ctx, kSelectProjectSlug, scoped);
  if (found.empty()) co_return writeErr(w, 404, "project not found");
  // The default project is recognised by its slug alone, and it is refused before the check for
  // applications.
  if (found.str(0, 0) == "default") co_return writeErr(w, 409, "default project cannot be deleted");
  const db::Params byID{id};
  // This check is by project id only, which is enough because the scoped read above has already
  // proved the tenant owns the project.
  if ((co_await s.pool().queryRow(r.ctx, kProjectHasApps, byID)).boolean(0, 0)) {
    co_return writeErr(w, 409, "project has resources");
  }
  // An application created since the check makes the foreign key refuse
  // the delete, which keeps the project.
  db::Result deleted = co_await s.pool().exec(r.ctx, kDeleteProject, scoped);
  // No row deleted means the project went away between the read and the delete; that is answered
  // as not found.
  if (deleted.affected() == 0) co_return writeErr(w, 404, "project not found");
  writeJSON(w, 204);
}

}  // namespace quorvel::api::tenants
