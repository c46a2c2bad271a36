// Applications: create, list and get.
#include "internal/api/apps/apps.h"

#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include "internal/api/apps/images.h"
#include "internal/api/registry/images.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/tenants/quota.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/json/writer.h"
#include "internal/log/logger.h"
#include "internal/text/uuid.h"

namespace quorvel::api::apps {

namespace {

using Json = nlohmann::ordered_json;

const char* const kSelectOwnProject = "SELECT id FROM projects WHERE id = $1 AND tenant_id = $2";
const char* const kSelectDefaultProject = "SELECT id FROM projects WHERE tenant_id = $1 AND slug = 'default'";
// Hidden cache applications count against the quota; database ones do not.
const char* const kCountQuotaApps = "SELECT count(*) FROM apps WHERE tenant_id = $1 AND NOT is_database";
const char* const kInsertApp =
    "INSERT INTO apps (id, tenant_id, name, slug, image, port, env, restart_policy, memory_mib, vcpus, replicas, "
    "project_id) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";

// The App record: the row, the status of its newest deployment, and whether
// the tenant has a running managed database or cache (their connection texts
// are handed to the application's boots). Both flags depend on the tenant
// alone, so the planner computes them once per statement.
const std::string kSelectAppRecords = R"SQL(
SELECT a.id, a.tenant_id, a.project_id, a.name, a.slug, a.image, a.port, a.env, a.restart_policy,
       a.memory_mib, a.vcpus, a.replicas,
       (SELECT d.status FROM deployments d WHERE d.app_id = a.id ORDER BY d.created_at DESC LIMIT 1) AS status,
       EXISTS (SELECT 1 FROM databases db WHERE db.tenant_id = $1 AND db.status = 'running')
         AS database_url_injected,
       EXISTS (SELECT 1 FROM caches c WHERE c.tenant_id = $1 AND c.status = 'running') AS cache_url_injected,
       a.secrets, a.created_at
FROM apps a
WHERE a.tenant_id = $1 AND NOT a.is_database AND NOT a.is_cache)SQL";
const std::string kListApps = kSelectAppRecords + " ORDER BY a.created_at DESC, a.id DESC";
const std::string kGetApp = kSelectAppRecords + " AND a.id = $2";

// The tenant's live secrets among the declared slugs ($2, a JSON array).
const char* const kSelectDeclaredSecrets = R"SQL(
SELECT id, slug, status, version, last_rotated_at, expires_at,
       expires_at IS NOT NULL AND expires_at < now() AS expired
FROM secrets
WHERE tenant_id = $1 AND status <> 'deleted' AND slug IN (SELECT jsonb_array_elements_text($2::jsonb)))SQL";

constexpr const char* kImageRequired = "image required (OCI reference, e.g. docker.io/library/nginx:latest)";
constexpr const char* kAppSlugKey = "apps_tenant_id_slug_key";
constexpr int64_t kDefaultPort = 8080;
constexpr int64_t kMaxPort = 65535;
constexpr int64_t kDefaultMemoryMiB = 512;
constexpr int64_t kDefaultVCPUs = 2;

// A declared secret reference as stored in apps.secrets.
struct DeclaredSecret {
  std::string slug;
  std::string env;
};

// The stored declarations, or nullopt when there are none to resolve (empty,
// JSON null, not an array of {slug, env}, or no entry).
std::optional<std::vector<DeclaredSecret>> declaredSecrets(const std::string& stored) {
  std::optional<Json> doc = json::parseFirstJSONValue(stored);
  if (!doc || !doc->is_array() || doc->empty()) return std::nullopt;
  std::vector<DeclaredSecret> out;
  for (const Json& item : *doc) {
    DeclaredSecret ref;
    JsonRecord rec;
    rec.field("slug", &ref.slug).field("env", &ref.env).allowUnknown();
    if (!rec.assign(item)) return std::nullopt;
    out.push_back(std::move(ref));
  }
  return out;
}

// The declared secret references of a list of applications resolved
// against the tenant's secrets, with one query whatever the number of rows.
// Applications of a tenant mostly repeat a few declarations: each distinct
// stored text is read, and its answer written, once per list.
struct AppSecretRefs {
  std::vector<int> declarationOf;  // per application row: its declaration, -1 when none
  std::vector<std::vector<DeclaredSecret>> declarations;
  std::vector<std::string> answers;  // per declaration: its array of AppSecretRef objects
  bool resolved = false;             // false: every application's answer is null
};

// The columns of kSelectDeclaredSecrets, resolved once per result.
struct SecretColumns {
  explicit SecretColumns(const db::Result& rows)
      : id(rows.column("id")),
        slug(rows.column("slug")),
        status(rows.column("status")),
        version(rows.column("version")),
        rotated(rows.column("last_rotated_at")),
        expires(rows.column("expires_at")),
        expired(rows.column("expired")) {}
  int id, slug, status, version, rotated, expires, expired;
};

// The AppSecretRef objects of one declaration in declaration order, leaving
// out slugs the tenant has no live secret for. A secret past its expiry
// shows "expired".
std::string secretRefsAnswer(const std::vector<DeclaredSecret>& declared, const db::Result& rows,
                             const SecretColumns& col, const std::map<std::string_view, int, std::less<>>& rowOf) {
  std::string text;
  json::Writer out(text);
  out.beginArray();
  for (const DeclaredSecret& ref : declared) {
    auto found = rowOf.find(ref.slug);
    if (found == rowOf.end()) continue;
    const int i = found->second;
    out.beginObject();
    out.key("id").string(rows.view(i, col.id));
    out.key("slug").string(ref.slug);
    out.key("env").string(ref.env);
    out.key("version").number(rows.i64(i, col.version));
    out.key("status").string(rows.boolean(i, col.expired) ? std::string_view("expired") : rows.view(i, col.status));
    if (!rows.isNull(i, col.rotated)) {
      out.key("last_rotated_at");
      db::writeCell(out, rows, i, col.rotated, db::JSONForm::time);
    }
    if (!rows.isNull(i, col.expires)) {
      out.key("expires_at");
      db::writeCell(out, rows, i, col.expires, db::JSONForm::time);
    }
    out.endObject();
  }
  out.endArray();
  return text;
}

async::Task<AppSecretRefs> readAppSecretRefs(Server& s, ctx::Ctx c, const db::Result& apps, std::string tenantID) {
  AppSecretRefs out;
  out.declarationOf.reserve(apps.rows());
  std::unordered_map<std::string_view, int> seen;  // stored text -> its declaration, -1 when none
  std::set<std::string> slugs;
  const int secretsColumn = apps.column("secrets");
  for (int i = 0; i < apps.rows(); ++i) {
    const std::string_view stored = apps.view(i, secretsColumn);
    auto [at, fresh] = seen.try_emplace(stored, -1);
    if (fresh) {
      if (std::optional<std::vector<DeclaredSecret>> declared = declaredSecrets(std::string(stored))) {
        for (const DeclaredSecret& ref : *declared) slugs.insert(ref.slug);
        at->second = static_cast<int>(out.declarations.size());
        out.declarations.push_back(std::move(*declared));
      }
    }
    out.declarationOf.push_back(at->second);
  }
  if (slugs.empty()) co_return out;  // nothing declared anywhere: every answer stays null
  // The references are shown for information only; an application is still
  // listed when they cannot be read.
  db::Result secrets;
  auto read = [&]() -> async::Task<void> {
    const db::Params params{tenantID, nlohmann::json(slugs).dump()};
    secrets = co_await s.pool().exec(c, kSelectDeclaredSecrets, params);
  };
  if (!co_await bestEffort(s.logger(), "declared secrets lookup", read)) co_return out;
  const SecretColumns col(secrets);
  std::map<std::string_view, int, std::less<>> rowOf;  // slug -> row of secrets
  for (int i = 0; i < secrets.rows(); ++i) rowOf.emplace(secrets.view(i, col.slug), i);
  out.answers.reserve(out.declarations.size());
  for (const std::vector<DeclaredSecret>& declared : out.declarations) {
    out.answers.push_back(secretRefsAnswer(declared, secrets, col, rowOf));
  }
  out.resolved = true;
  co_return out;
}

// The application's AppSecretRef objects; null when nothing is declared or
// the secrets could not be read.
void writeAppSecretRefs(json::Writer& out, const AppSecretRefs& refs, int app) {
  const int declaration = refs.declarationOf[app];
  if (!refs.resolved || declaration < 0) {
    out.null();
    return;
  }
  out.formatted(refs.answers[declaration]);
}
// The App record of a row of kSelectAppRecords, around its environment and
// its secrets.
constexpr db::JSONField kAppHead[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"project_id", db::JSONForm::text},
    {"name", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"image", db::JSONForm::text},
    {"port", db::JSONForm::integer},
};
constexpr db::JSONField kAppMiddle[] = {
    {"restart_policy", db::JSONForm::text},
    {"memory_mib", db::JSONForm::integer},
    {"vcpus", db::JSONForm::integer},
    {"replicas", db::JSONForm::integer},
    {"status", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"database_url_injected", db::JSONForm::boolean},
    {"cache_url_injected", db::JSONForm::boolean},
};
constexpr db::JSONField kAppTail[] = {
    {"created_at", db::JSONForm::time},
};

// envColumn is the number of the "env" column in the rows.
void writeApp(json::Writer& out, const db::Result& rows, int i, int envColumn, const AppSecretRefs& refs) {
  out.beginObject();
  db::writeFields(out, rows, i, kAppHead);
  out.key("env");
  const std::string_view env = rows.view(i, envColumn);
  if (env.empty() || env == "null") {
    out.beginObject().endObject();
  } else {
    out.rawJSON(env);
  }
  db::writeFields(out, rows, i, kAppMiddle);
  out.key("secrets");
  writeAppSecretRefs(out, refs, i);
  db::writeFields(out, rows, i, kAppTail);
  out.endObject();
}

async::Task<void> writeApps(http::JSONStream& out, const db::Result& rows, const AppSecretRefs& refs) {
  json::Writer& j = out.json();
  j.beginArray();
  const int env = rows.column("env");
  for (int i = 0; i < rows.rows(); ++i) {
    writeApp(j, rows, i, env, refs);
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

async::Task<void> writeOneApp(http::JSONStream& out, const db::Result& rows, const AppSecretRefs& refs) {
  writeApp(out.json(), rows, 0, rows.column("env"), refs);
  co_return;
}

}  // namespace

async::Task<void> handleCreateApp(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  std::string name, projectText, slug, image, restartPolicy;
  int64_t port = 0, memoryMiB = 0, vcpus = 0, replicas = 0;
  std::map<std::string, std::string> env;
  JsonRecord body;
  body.field("name", &name)
      .field("project_id", &projectText)
      .field("slug", &slug)
      .field("image", &image)
      .field("port", &port)
      .field("env", &env)
      .field("restart_policy", &restartPolicy)
      .field("memory_mib", &memoryMiB)
      .field("vcpus", &vcpus)
      .field("replicas", &replicas);
  co_await requireJSON(r, body);

  if (name.empty() || !matches(slugPattern, slug)) {
    co_return writeErr(w, 400, "name required; slug must match ^[a-z0-9-]{1,63}$");
  }
  const registry::ImageRefFault fault = co_await registry::checkImageRef(s.cfg(), image);
  switch (fault) {
    case registry::ImageRefFault::None:
      break;
    case registry::ImageRefFault::Empty:
      co_return writeErr(w, 400, kImageRequired);
    case registry::ImageRefFault::OCINotAllowed:
      co_return writeErr(w, 400, "oci: image refs are not allowed");
    case registry::ImageRefFault::NotRegistryRef:
      co_return writeErr(w, 400, "image must be a registry reference (docker://... or host/path:tag)");
  }
  if (port <= 0) port = kDefaultPort;
  // Upstreams are the VM's address and this port: one no socket can listen
  // on would leave every upstream of the application dead.
  if (port > kMaxPort) co_return writeErr(w, 400, "port must be 1..65535");
  if (restartPolicy.empty()) restartPolicy = "always";
  if (restartPolicy != "always" && restartPolicy != "never") {
    co_return writeErr(w, 400, "restart_policy must be always|never");
  }
  if (memoryMiB == 0) memoryMiB = kDefaultMemoryMiB;
  if (vcpus == 0) vcpus = kDefaultVCPUs;
  if (memoryMiB < 128 || memoryMiB > 16384 || vcpus < 1 || vcpus > 16) {
    co_return writeErr(w, 400, "memory_mib must be 128..16384, vcpus 1..16");
  }
  if (replicas == 0) replicas = s.cfg().Env == "prod" ? 2 : 1;
  if (replicas < 1 || replicas > 32) co_return writeErr(w, 400, "replicas must be 1..32");

  std::string projectID;
  if (!projectText.empty()) {
    std::optional<std::string> parsed = text::parseUUID(projectText);
    if (!parsed) co_return writeErr(w, 400, "bad project_id");
    const db::Params params{*parsed, t.ID};
    db::Result own = co_await s.pool().exec(r.ctx, kSelectOwnProject, params);
    if (own.empty()) co_return writeErr(w, 404, "project not found");
    projectID = own.str(0, 0);
  } else {
    const db::Params params{t.ID};
    projectID = (co_await s.pool().queryRow(r.ctx, kSelectDefaultProject, params)).str(0, 0);
  }

  // A limit that cannot be read counts as none, as does 0 or below.
  const std::optional<long long> limit = co_await tenants::tenantLimit(s, r, t.ID, "max_apps");
  const long long maxApps = limit.value_or(0);
  const std::string envText = nlohmann::json(env).dump();
  const std::string id = auth::newUUID();
  {
    const db::Params tenantOnly{t.ID};
    std::optional<db::Tx> quota;
    if (maxApps > 0) {
      db::Tx tx = co_await s.pool().begin(r.ctx);
      quota.emplace(std::move(tx));
      // Held to the end of the transaction that counts and inserts, so
      // concurrent creations of one tenant take turns and cannot together
      // overshoot the quota.
      co_await tenants::lockTenantQuota(*quota, t.ID);
      const long long count = (co_await quota->queryRow(kCountQuotaApps, tenantOnly)).i64(0, 0);
      if (count >= maxApps) {
        co_return writeErr(w, 429, "app quota exceeded (max_apps=" + std::to_string(maxApps) + ")");
      }
    }
    const db::Params row{id, t.ID, name, slug, image, port, envText, restartPolicy, memoryMiB, vcpus, replicas,
                         projectID};
    try {
      if (quota) {
        co_await quota->exec(kInsertApp, row);
      } else {
        co_await s.pool().exec(r.ctx, kInsertApp, row);
      }
    } catch (const db::Error& e) {
      if (e.isUniqueViolation(kAppSlugKey)) co_return writeErr(w, 409, "slug already taken");
      throw;
    }
    if (quota) co_await quota->commit();
  }

  try {
    co_await addAppImage(s, r.ctx, image, id);
  } catch (const std::exception& e) {
    s.logger().warn("app create: record image history", {{"app", id}, {"err", e.what()}});
  }
  writeJSON(w, 201, Json{{"id", id}});
}

async::Task<void> handleListApps(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const db::Params params{t.ID};
  db::Result rows = co_await s.pool().exec(r.ctx, kListApps, params);
  AppSecretRefs read = co_await readAppSecretRefs(s, r.ctx, rows, t.ID);
  auto refs = std::make_shared<const AppSecretRefs>(std::move(read));
  const JSONWrite write = [rows, refs](http::JSONStream& out) { return writeApps(out, rows, *refs); };
  co_await writeJSONStream(w, r, 200, write);
}

async::Task<void> handleGetApp(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", "bad app id");
  const db::Params params{t.ID, id};
  db::Result rows = co_await s.pool().exec(r.ctx, kGetApp, params);
  if (rows.empty()) co_return writeErr(w, 404, "app not found");
  AppSecretRefs read = co_await readAppSecretRefs(s, r.ctx, rows, t.ID);
  auto refs = std::make_shared<const AppSecretRefs>(std::move(read));
  const JSONWrite write = [rows, refs](http::JSONStream& out) { return writeOneApp(out, rows, *refs); };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::apps
