// Managed PostgreSQL databases: catalog, creation with stable ports, views
// and changes.
#include "internal/api/services/databases.h"

#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>

#include "internal/api/fleet/placement.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/services/kit.h"
#include "internal/api/tenants/scope.h"
#include "internal/api/values.h"
#include "internal/auth/tokens.h"
#include "internal/db/advisory_locks.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/json/json.h"
#include "internal/log/logger.h"
#include "internal/redeploy/redeploy.h"

namespace quorvel::api::services {

namespace {

using Json = nlohmann::ordered_json;

// ---- creation ----

const char* const kInsertDatabaseApp =
    "INSERT INTO apps (id, tenant_id, name, slug, image, port, env, restart_policy, is_database) "
    "VALUES ($1, $2, $3, $3, $4, 5432, $5, 'always', true)";
// Project and cluster come from the application through the insert triggers.
const char* const kInsertDatabaseVolume =
    "INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, node_id) "
    "VALUES ($1, $2, $3, $4, 'provisioning', $5)";
// The task's cluster is the node's, by the insert trigger.
const char* const kInsertCreateVolumeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, NULL, $2, 'create_volume', $3, 'pending')";
const char* const kInsertDatabase =
    "INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, volume_id, db_user, "
    "db_password, db_name, port, kek_id, cluster_id, replica_of) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, 'provisioning', $8, $9, $10, $4, $11, $12, $13, $14) "
    "RETURNING created_at, updated_at";
// The primary's execution cluster and the storage node of its volume (none
// without a volume or node).
const char* const kSelectPrimaryPlacement =
    "SELECT a.cluster_id, v.node_id FROM databases d JOIN apps a ON a.id = d.app_id "
    "LEFT JOIN volumes v ON v.id = d.volume_id WHERE d.id = $1 AND d.tenant_id = $2";

// Database ports are handed out one transaction at a time: the holder reads
// the highest port and inserts its row before the next one reads. Without it
// two creations read the same highest port and the later insert fails on the
// unique index after its application, volume and task are written. The key
// is this server's own (migrations and operator bootstrap use their
// neighbours).
const char* const kLockDatabasePorts = db::kXactLockStatement<db::kDatabasePortsLockKey>.text;
// Deleted rows and every tenant count: a port is never handed out twice.
const char* const kSelectNextDatabasePort =
    "SELECT COALESCE(MAX(port)::bigint, $1::bigint - 1) + 1 FROM databases";
const char* const kDatabasePortTaken = "SELECT EXISTS (SELECT 1 FROM databases WHERE port = $1)";
const StablePortRule kDatabasePorts{kSelectNextDatabasePort, kDatabasePortTaken, "database"};

// ---- views ----

// The columns of the record with its application's sizing (kDatabaseRecord
// reads them by name).
#define QUORVEL_DATABASE_COLUMNS                                                                                   \
  "d.id, d.tenant_id, d.app_id, d.slug, d.version, d.image, d.size_mb, d.status, a.memory_mib, a.vcpus, "         \
  "d.volume_id, d.deployment_id, d.db_user, d.db_name, d.vm_ip, d.replica_of, d.port, d.error, d.last_backup_at, " \
  "d.created_at, d.updated_at"
const char* const kListDatabases = "SELECT " QUORVEL_DATABASE_COLUMNS
                                   " FROM databases d JOIN apps a ON a.id = d.app_id "
                                   "WHERE d.tenant_id = $1 ORDER BY d.created_at, d.id";
const char* const kSelectDatabase = "SELECT " QUORVEL_DATABASE_COLUMNS
                                    ", d.db_password, t.slug AS tenant_slug "
                                    "FROM databases d JOIN apps a ON a.id = d.app_id "
                                    "JOIN tenants t ON t.id = d.tenant_id WHERE d.id = $1 AND d.tenant_id = $2";
#undef QUORVEL_DATABASE_COLUMNS

// ---- changes ----

const char* const kSelectDatabaseForChange =
    "SELECT version, app_id, size_mb, volume_id, status FROM databases WHERE id = $1 AND tenant_id = $2";
const char* const kUpdateDatabaseVersion =
    "UPDATE databases SET version = $1, image = $2, updated_at = now() WHERE id = $3 AND tenant_id = $4";
const char* const kUpdateDatabaseSize =
    "UPDATE databases SET size_mb = $1, updated_at = now() WHERE id = $2 AND tenant_id = $3";
// The volume's own updated_at stays: it tracks the volume's state, and the
// size reaches the disk only when the agent reports the resize.
const char* const kUpdateVolumeSize = "UPDATE volumes SET size_mb = $1 WHERE id = $2 AND tenant_id = $3";

const char* const kSelectDatabaseForResize =
    "SELECT d.app_id, d.volume_id, d.status, d.slug, a.memory_mib, a.vcpus "
    "FROM databases d JOIN apps a ON a.id = d.app_id WHERE d.id = $1 AND d.tenant_id = $2";
const char* const kSelectReadyVolumeNode = "SELECT node_id FROM volumes WHERE id = $1 AND status = 'ready'";
const char* const kSelectNewestRunningOfVolume =
    "SELECT id FROM deployments WHERE volume_id = $1 AND status = 'running' ORDER BY created_at DESC LIMIT 1";

// ---- replicas and promotion ----

const char* const kSelectReplicaSource =
    "SELECT slug, db_user, db_password, db_name, version, size_mb, COALESCE(vm_ip, '') AS vm_ip "
    "FROM databases WHERE id = $1 AND tenant_id = $2";
const char* const kCopyPrimaryCredentials =
    "UPDATE databases SET db_user = $2, db_password = $3, db_name = $4, kek_id = $5, updated_at = now() "
    "WHERE id = $1";
const char* const kSelectDatabaseVolumeNode =
    "SELECT v.id, v.node_id FROM databases d JOIN volumes v ON v.id = d.volume_id WHERE d.id = $1";
const char* const kInsertSeedReplicaTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, NULL, $2, 'seed_replica', $3, 'pending')";
// Everything the promotion checks, in one read: the pair's statuses, the
// replica's volume and whether a seed of it is still live
// (tasks_live_seed_volume_idx).
const char* const kSelectPromotionState =
    "SELECT r.replica_of, r.status AS replica_status, p.status AS primary_status, v.status AS volume_status, "
    "EXISTS (SELECT 1 FROM tasks t WHERE t.type = 'seed_replica' AND t.status IN ('pending', 'claimed', 'running') "
    "AND t.payload->>'volume_id' = r.volume_id::text) AS seeding "
    "FROM databases r LEFT JOIN databases p ON p.id = r.replica_of LEFT JOIN volumes v ON v.id = r.volume_id "
    "WHERE r.id = $1 AND r.tenant_id = $2";

// ---- deletion and feeds ----

const char* const kSelectDatabaseForDelete =
    "SELECT app_id, volume_id, deployment_id FROM databases WHERE id = $1 AND tenant_id = $2";
const char* const kMarkDatabaseDeleted =
    "UPDATE databases SET status = 'deleted', updated_at = now() WHERE id = $1 AND tenant_id = $2";

const char* const kSelectGatewayDatabases =
    "SELECT d.id, d.slug, d.db_user, d.db_password, d.db_name, d.vm_ip, t.slug AS tenant_slug "
    "FROM databases d JOIN tenants t ON t.id = d.tenant_id "
    "WHERE d.status = 'running' AND d.vm_ip IS NOT NULL AND d.vm_ip <> '' "
    "AND ($1::uuid IS NULL OR d.cluster_id = $1::uuid) ORDER BY d.id";
const char* const kDatabaseBackupDone =
    "UPDATE databases SET last_backup_at = now(), updated_at = now() WHERE id = $1";

// The oldest running primary of the tenant that the booting deployment may
// use: same tenant, same project, same cluster (both none counts as the
// same), and the asking node holds the deployment's boot task
// (tasks_deployment_node_idx).
const char* const kSelectAgentDatabase =
    "SELECT d.slug, d.db_user, d.db_password, d.db_name, d.vm_ip, t.slug AS tenant_slug "
    "FROM databases d JOIN apps sa ON sa.id = d.app_id JOIN tenants t ON t.id = d.tenant_id, "
    "deployments q JOIN apps qa ON qa.id = q.app_id "
    "WHERE d.tenant_id = $1 AND d.status = 'running' AND d.vm_ip IS NOT NULL AND d.vm_ip <> '' "
    "AND d.replica_of IS NULL AND q.id = $2 AND q.tenant_id = $1 AND sa.project_id = qa.project_id "
    "AND sa.cluster_id IS NOT DISTINCT FROM qa.cluster_id "
    "AND EXISTS (SELECT 1 FROM tasks k WHERE k.deployment_id = q.id AND k.node_id = $3 AND k.type = 'boot_vm' "
    "AND k.status IN ('claimed', 'running', 'succeeded')) "
    "ORDER BY d.created_at, d.id LIMIT 1";

// The hidden application's sizing at creation (the apps defaults).
constexpr int64_t kDefaultMemoryMiB = 512;
constexpr int64_t kDefaultVCPUs = 2;
// The server's own port inside the VM; the stable port forwards to it.
constexpr int kGuestPort = 5432;
// The key of the hidden application's "db-<slug>" name.
constexpr const char* kAppSlugKey = "apps_tenant_id_slug_key";

constexpr const char* kDBUser = "quorvel";
// The service's name in the texts of its errors.
constexpr const char* kNoun = "database";
constexpr const char* kErrNotFound = "database not found";
constexpr const char* kErrInvalidID = "invalid database id";
constexpr const char* kErrNoNode = "no healthy node available to host the database";
constexpr const char* kErrDeleted = "database is deleted";
constexpr const char* kErrNoCredentials = "cannot access database credentials";

// "slug must be at most N characters" when "db-<slug>-<tenant slug>" would
// not fit one label (PostgreSQL cuts identifiers, POSTGRES_DB, at 63 bytes
// too, and the slug is the database name); "" when it fits.
std::string slugLengthError(const std::string& slug, const std::string& tenantSlug) {
  const std::size_t fixed = std::string_view("db-").size() + 1 + tenantSlug.size();
  if (fixed + slug.size() <= kMaxLabelBytes) return "";
  const std::size_t cap = fixed >= kMaxLabelBytes ? 0 : kMaxLabelBytes - fixed;
  return "slug must be at most " + std::to_string(cap) + " characters";
}

}  // namespace

std::string databaseConnectionString(const std::string& user, const std::string& password, const std::string& slug,
                                     const std::string& tenantSlug, const std::string& domain, int64_t port,
                                     const std::string& dbName) {
  return "postgres://" + user + ":" + password + "@db-" + slug + "-" + tenantSlug + "." + domain + ":" +
         std::to_string(port) + "/" + dbName;
}

namespace {

// One row of kListDatabases or kSelectDatabase as the record, without the
// connection string.
constexpr db::JSONField kDatabaseRecord[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"app_id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"version", db::JSONForm::text},
    {"image", db::JSONForm::text},
    {"size_mb", db::JSONForm::integer},
    {"status", db::JSONForm::text},
    {"memory_mib", db::JSONForm::integer},
    {"vcpus", db::JSONForm::integer},
    {"volume_id", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"deployment_id", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"db_user", db::JSONForm::text},
    {"db_name", db::JSONForm::text},
    {"vm_ip", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"replica_of", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"port", db::JSONForm::integer},
    {"error", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"last_backup_at", db::JSONForm::time, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};

// Everything one creation writes, decided before its transaction opens.
struct NewDatabase {
  std::string tenantID;
  std::string slug;
  std::string version;
  std::string image;
  int64_t sizeMB = 0;
  std::string nodeID;
  std::string clusterID;
  std::optional<std::string> replicaOf;
  nlohmann::ordered_json env;
  Server::StoredSecret password;
};

struct WrittenDatabase {
  std::string id;
  std::string appID;
  std::string volumeID;
  int64_t port = 0;
  std::string createdAt;
  std::string updatedAt;
};

// The application, volume, create_volume task and databases row of one new
// database, in one transaction: a failure leaves none of them, so no
// storage is made for nothing and the slug stays free. Throws ErrDatabaseSlugTaken
// when the application's (tenant, slug) key is taken: its id is new, so
// nothing else of it can clash, and a clash on any other key is a failure.
async::Task<WrittenDatabase> writeDatabase(Server& s, const ctx::Ctx& c, const NewDatabase& in) {
  WrittenDatabase out;
  out.id = auth::newUUID();
  out.appID = auth::newUUID();
  out.volumeID = auth::newUUID();
  const std::string appName = "db-" + in.slug;

  db::Tx tx = co_await s.pool().begin(c);
  const db::Params app{out.appID, in.tenantID, appName, in.image, json::dumpText(in.env)};
  try {
    co_await tx.exec(kInsertDatabaseApp, app);
  } catch (const db::Error& e) {
    if (e.isUniqueViolation(kAppSlugKey)) throw ErrDatabaseSlugTaken();
    throw;
  }
  const db::Params volume{out.volumeID, in.tenantID, out.appID, static_cast<long long>(in.sizeMB), in.nodeID};
  co_await tx.exec(kInsertDatabaseVolume, volume);
  const Json payload{{"volume_id", out.volumeID}, {"size_mb", in.sizeMB}};
  const db::Params task{auth::newUUID(), in.nodeID, json::dumpText(payload)};
  co_await tx.exec(kInsertCreateVolumeTask, task);

  // Taken last, so the lock is held only from the port's read to the commit.
  co_await tx.exec(kLockDatabasePorts);
  out.port = co_await allocateStablePort(tx, kDatabasePorts, s.cfg().DBPortBase);
  const db::Params row{out.id,
                       in.tenantID,
                       out.appID,
                       in.slug,
                       in.version,
                       in.image,
                       static_cast<long long>(in.sizeMB),
                       out.volumeID,
                       kDBUser,
                       in.password.text,
                       static_cast<long long>(out.port),
                       in.password.kekID,
                       in.clusterID,
                       db::Param(in.replicaOf)};
  db::Result stored = co_await tx.queryRow(kInsertDatabase, row);
  out.createdAt = stored.str(0, 0);
  out.updatedAt = stored.str(0, 1);
  co_await tx.commit();
  co_return out;
}

// The hidden application's environment, as the server image reads it at its
// first start.
nlohmann::ordered_json databaseEnv(const std::string& slug, const std::string& password,
                                   const std::optional<std::string>& tier) {
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  env["PGDATA"] = "/data/pgdata";
  env["POSTGRES_USER"] = kDBUser;
  env["POSTGRES_PASSWORD"] = password;
  env["POSTGRES_DB"] = slug;
  if (tier) env["QUORVEL_DB_HA"] = *tier;
  return env;
}

FeedEntry gatewayEntry(const db::Result& rows) {
  const int id = rows.column("id");
  const int slug = rows.column("slug");
  const int user = rows.column("db_user");
  const int name = rows.column("db_name");
  const int ip = rows.column("vm_ip");
  const int tenantSlug = rows.column("tenant_slug");
  return [rows, id, slug, user, name, ip, tenantSlug](json::Writer& out, int i, std::string_view password) {
    out.beginObject();
    out.key("id").string(rows.view(i, id));
    out.key("slug").string(rows.view(i, slug));
    out.key("db_user").string(rows.view(i, user));
    out.key("password").string(password);
    out.key("db_name").string(rows.view(i, name));
    out.key("vm_ip").string(rows.view(i, ip));
    out.key("tenant_slug").string(rows.view(i, tenantSlug));
    out.endObject();
  };
}

const PasswordFeed kGatewayFeed{kSelectGatewayDatabases, "databases", "db_password", &gatewayEntry};

}  // namespace

async::Task<void> handleDatabaseVersions(Server& s, Response& w, Request&) {
  writeCatalogVersions(w, s.cfg().DBVersions);
  co_return;
}

async::Task<void> handleCreateDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  std::string slug, version, tier;
  int64_t sizeMB = 0;
  JsonRecord body;
  body.field("slug", &slug).field("version", &version).field("size_mb", &sizeMB).field("tier", &tier);
  co_await requireJSON(r, body);

  if (!matches(labelPattern, slug)) co_return writeErr(w, 400, "slug must match ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  if (std::string err = slugLengthError(slug, t.Slug); !err.empty()) co_return writeErr(w, 400, err);
  const std::map<std::string, std::string>& catalog = s.cfg().DBVersions;
  const auto entry = catalog.find(version);
  if (entry == catalog.end()) co_return writeErr(w, 400, unsupportedVersionText("postgres", catalog));
  if (!sizeInRange(sizeMB)) co_return writeErr(w, 400, kErrSizeRange);
  if (tier.empty()) tier = "ha";
  if (tier != "ha" && tier != "standalone") co_return writeErr(w, 400, "tier must be ha|standalone");

  NewDatabase in;
  in.tenantID = t.ID;
  in.slug = slug;
  in.version = version;
  in.image = entry->second;
  in.sizeMB = sizeMB;
  try {
    in.clusterID = co_await tenants::defaultProjectCluster(s, r.ctx, t.ID);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "database create: default cluster lookup");
    // 409 for any failure: without a readable cluster there is nowhere to
    // place the database, whatever kept it from being read.
    co_return writeErr(w, 409, "tenant default project has no execution cluster");
  }
  std::optional<std::string> node = co_await fleet::pickStorageNodeExclude(s, r.ctx, in.clusterID, std::nullopt);
  if (!node) co_return writeErr(w, 503, kErrNoNode);
  in.nodeID = *node;

  const std::string password = auth::randToken(kPasswordBytes);
  in.env = databaseEnv(slug, password, tier);
  in.password = co_await sealPassword(s, r.ctx, password, kNoun);

  WrittenDatabase out;
  try {
    out = co_await writeDatabase(s, r.ctx, in);
  } catch (const ErrDatabaseSlugTaken& e) {
    co_return writeErr(w, 409, e.what());
  }

  s.logger().info("database created",
                  {{"database", out.id}, {"tenant", t.ID}, {"version", version}, {"port", out.port}});
  const Json event{{"database_id", out.id}, {"slug", slug}, {"version", version}, {"port", out.port}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "database_created", event);

  Json answer = Json::object();
  answer["id"] = out.id;
  answer["tenant_id"] = t.ID;
  answer["app_id"] = out.appID;
  answer["slug"] = slug;
  answer["version"] = version;
  answer["image"] = in.image;
  answer["size_mb"] = sizeMB;
  answer["status"] = "provisioning";
  answer["memory_mib"] = kDefaultMemoryMiB;
  answer["vcpus"] = kDefaultVCPUs;
  answer["volume_id"] = out.volumeID;
  answer["db_user"] = kDBUser;
  answer["db_name"] = slug;
  answer["port"] = out.port;
  answer["created_at"] = jsonTimeOf(out.createdAt);
  answer["updated_at"] = jsonTimeOf(out.updatedAt);
  answer["connection_string"] =
      databaseConnectionString(kDBUser, password, slug, t.Slug, s.cfg().RouteDomain, out.port, slug);
  writeJSON(w, 201, answer);
}

async::Task<void> handleListDatabases(Server& s, Response& w, Request& r) {
  co_await answerTenantRows(s, w, r, kListDatabases, kDatabaseRecord);
}

async::Task<void> handleGetDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  db::Result row = co_await tenantServiceRow(s, r.ctx, kSelectDatabase, id, t.ID, kErrNotFound);
  std::string stored = row.str(0, "db_password");
  const std::string password =
      co_await openRowPassword(s, r.ctx, t.ID, "databases", id, std::move(stored), kErrNoCredentials);
  const int64_t port = row.isNull(0, "port") ? kGuestPort : row.i64(0, "port");
  const RecordWrite record =
      serviceRecord(kDatabaseRecord, databaseConnectionString(row.str(0, "db_user"), password, row.str(0, "slug"),
                                                              row.str(0, "tenant_slug"), s.cfg().RouteDomain, port,
                                                              row.str(0, "db_name")));
  co_await writeRecordJSON(w, r, 200, std::move(row), record);
}

// The writes of a change commit in one transaction: a failed step leaves
// none of them behind its 500 (no new version without its replacement, no
// recorded size without its resize task). What cannot join the transaction
// comes after the commit: the log records, and the events, which the event
// log appends outside any caller's transaction by design.
async::Task<void> handlePatchDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  std::optional<int64_t> sizeMB;
  std::optional<std::string> version;
  JsonRecord body;
  body.field("size_mb", &sizeMB).field("version", &version);
  co_await requireJSON(r, body);
  if (!sizeMB && !version) co_return writeErr(w, 400, "size_mb or version required");

  // Every check that can refuse the request runs before the first write,
  // in the order the steps apply: a refused request changes nothing.
  const db::Result row = co_await tenantServiceRow(s, r.ctx, kSelectDatabaseForChange, id, t.ID, kErrNotFound);
  const std::string storedVersion = row.str(0, "version");
  const std::string appID = row.str(0, "app_id");
  const int64_t storedSize = row.i64(0, "size_mb");
  const std::optional<std::string> volumeID = row.opt(0, "volume_id");
  const std::string status = row.str(0, "status");

  std::string image;
  bool changeVersion = false;
  if (version) {
    const auto entry = s.cfg().DBVersions.find(*version);
    if (entry == s.cfg().DBVersions.end()) co_return writeErr(w, 400, "unsupported postgres version");
    image = entry->second;
    changeVersion = *version != storedVersion;
    if (changeVersion && majorOf(*version) != majorOf(storedVersion)) {
      co_return writeErr(w, 409, "major version upgrades must go through backup/restore (scripts/backup.md)");
    }
  }
  bool grow = false;
  if (sizeMB) {
    if (!sizeInRange(*sizeMB)) co_return writeErr(w, 400, kErrSizeRange);
    if (*sizeMB < storedSize) {
      co_return writeErr(w, 400, "shrink not supported: current size is " + std::to_string(storedSize) + " MiB");
    }
    grow = *sizeMB > storedSize;
    if (grow && status == "deleted") co_return writeErr(w, 409, kErrDeleted);
  }

  bool replaced = false;
  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    if (changeVersion) {
      co_await writeVersionChange(tx, kUpdateDatabaseVersion, *version, image, id, t.ID, appID, kErrNotFound);
      // The new image reaches the VM only through a replacement deployment.
      replaced = co_await replaceNewestRunning(tx, appID);
    }
    if (grow) {
      const db::Params update{static_cast<long long>(*sizeMB), id, t.ID};
      if ((co_await tx.exec(kUpdateDatabaseSize, update)).affected() == 0) co_return writeErr(w, 404, kErrNotFound);
      if (volumeID) {
        const db::Params volume{static_cast<long long>(*sizeMB), *volumeID, t.ID};
        co_await tx.exec(kUpdateVolumeSize, volume);
        // A volume without a node: the size is recorded, and the disk grows
        // with the next resize that reaches a node.
        const db::Params byVolume{*volumeID};
        db::Result placed = co_await tx.exec(kSelectVolumeNode, byVolume);
        const std::optional<std::string> node = placed.empty() ? std::nullopt : placed.opt(0, 0);
        if (node) {
          const Json payload{{"volume_id", *volumeID}, {"size_mb", *sizeMB}};
          const db::Params task{auth::newUUID(), *node, json::dumpText(payload)};
          co_await tx.exec(kInsertResizeVolumeTask, task);
        }
      }
    }
    co_await tx.commit();
  }

  if (changeVersion) {
    if (replaced) {
      s.logger().info("database version bump, replacement created", {{"database", id}, {"version", *version}});
    }
    s.logger().info("database version updated", {{"database", id}, {"version", *version}});
    const Json event{{"database_id", id}, {"version", *version}};
    co_await events::Emit(r.ctx, s.pool(), t.ID, "database_version_bump", event);
  }
  if (grow) {
    s.logger().info("database resized", {{"database", id}, {"size_mb", *sizeMB}, {"tenant", t.ID}});
    const Json event{{"database_id", id}, {"size_mb", *sizeMB}};
    co_await events::Emit(r.ctx, s.pool(), t.ID, "database_resized", event);
  }
  writeJSON(w, 204);
}

async::Task<void> handleResizeDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  const ComputeResize asked = co_await readComputeResize(r);

  const db::Result row = co_await tenantServiceRow(s, r.ctx, kSelectDatabaseForResize, id, t.ID, kErrNotFound);
  const std::string appID = row.str(0, "app_id");
  const std::optional<std::string> volumeID = row.opt(0, "volume_id");
  const std::string status = row.str(0, "status");
  const std::string slug = row.str(0, "slug");
  if (status == "deleted") co_return writeErr(w, 409, kErrDeleted);
  const ComputeTarget target = computeTarget(asked, row.i64(0, "memory_mib"), row.i64(0, "vcpus"));
  if (!target.changes) co_return writeJSON(w, 204);

  if (volumeID) {
    const db::Params params{*volumeID};
    db::Result ready = co_await s.pool().exec(r.ctx, kSelectReadyVolumeNode, params);
    const std::optional<std::string> node = ready.empty() ? std::nullopt : ready.opt(0, 0);
    if (!node) co_return writeErr(w, 409, "database volume is not ready");
    if (!co_await nodeHasHeadroom(s, r.ctx, *node, target.memoryMiB, target.vcpus)) {
      co_return writeErr(w, 409, "requested sizing does not fit the volume's node capacity");
    }
  }

  const db::Params sizing{static_cast<long long>(target.memoryMiB), static_cast<long long>(target.vcpus), appID,
                          t.ID};
  co_await s.pool().exec(r.ctx, kUpdateAppSizing, sizing);

  if (volumeID) {
    // A running deployment that cannot be looked up counts as none: the
    // next replacement picks the sizing up.
    std::optional<std::string> running;
    auto findRunning = [&]() -> async::Task<void> {
      const db::Params params{*volumeID};
      db::Result newest = co_await s.pool().exec(r.ctx, kSelectNewestRunningOfVolume, params);
      if (!newest.empty()) running = newest.str(0, 0);
    };
    co_await bestEffort(s.logger(), "database resize: running deployment lookup", findRunning);
    if (running) {
      const redeploy::Replacement replacement = co_await redeploy::CreateReplacement(r.ctx, s.pool(), *running);
      if (replacement.created) {
        s.logger().info("database compute resize",
                        {{"database", id}, {"mem_mib", target.memoryMiB}, {"vcpus", target.vcpus}});
      }
    }
  }
  s.logger().info("database compute spec updated",
                  {{"database", id}, {"mem_mib", target.memoryMiB}, {"vcpus", target.vcpus}});
  const Json event{{"database_id", id}, {"slug", slug}, {"memory_mib", target.memoryMiB}, {"vcpus", target.vcpus}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "database_resized_compute", event);
  writeComputeResized(w, target);
}

async::Task<void> handleCreateReplica(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  const db::Result primary = co_await tenantServiceRow(s, r.ctx, kSelectReplicaSource, id, t.ID, kErrNotFound);
  const std::string primarySlug = primary.str(0, "slug");
  const std::string dbUser = primary.str(0, "db_user");
  std::string storedPassword = primary.str(0, "db_password");
  const std::string dbName = primary.str(0, "db_name");
  const std::string version = primary.str(0, "version");
  const int64_t sizeMB = primary.i64(0, "size_mb");
  const std::string primaryIP = primary.str(0, "vm_ip");
  // Neither status nor replica_of counts: the address is what the seed
  // copies from, and a replica may itself be the source of another.
  if (primaryIP.empty()) co_return writeErr(w, 409, "primary database is not running");

  const std::string password =
      co_await openRowPassword(s, r.ctx, t.ID, "databases", id, std::move(storedPassword), kErrNoCredentials);

  const std::string slug = primarySlug + "-repl-" + std::to_string(std::time(nullptr) % 100000);
  const std::string replicaID = co_await createDatabaseRecord(s, r.ctx, t, slug, version, sizeMB, id);

  // The replica answers with the primary's credentials: the seed copies
  // the primary's roles, and a promotion hands the pair's clients over.
  const Server::StoredSecret sealed = co_await sealPassword(s, r.ctx, password, kNoun);
  const db::Params credentials{replicaID, dbUser, sealed.text, dbName, sealed.kekID};
  co_await s.pool().exec(r.ctx, kCopyPrimaryCredentials, credentials);

  // A replica that is never seeded would boot empty and answer as a copy
  // of the primary: without the task the request has failed.
  const db::Params replicaParam{replicaID};
  db::Result volume = co_await s.pool().queryRow(r.ctx, kSelectDatabaseVolumeNode, replicaParam);
  if (volume.isNull(0, 1)) throw std::runtime_error("replica volume " + volume.str(0, 0) + " has no node");
  const std::string volumeID = volume.str(0, 0);
  const std::string nodeID = volume.str(0, 1);
  const Json payload{{"volume_id", volumeID},
                     {"primary_ip", primaryIP},
                     {"db_user", dbUser},
                     {"db_password", password},
                     {"db_name", dbName}};
  const db::Params task{auth::newUUID(), nodeID, json::dumpText(payload)};
  co_await s.pool().exec(r.ctx, kInsertSeedReplicaTask, task);

  s.logger().info("database replica created", {{"primary", id}, {"replica", replicaID}});
  const Json event{{"primary", id}, {"replica", replicaID}, {"slug", slug}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "database_replica_created", event);
  writeJSON(w, 202, Json{{"database_id", replicaID}, {"slug", slug}, {"status", "provisioning"}});
}

async::Task<void> handlePromoteReplica(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  const db::Result state = co_await tenantServiceRow(s, r.ctx, kSelectPromotionState, id, t.ID, kErrNotFound);
  const std::optional<std::string> primaryID = state.opt(0, "replica_of");
  if (!primaryID) co_return writeErr(w, 409, "database is not a replica");
  const std::string replicaStatus = state.str(0, "replica_status");
  const std::string primaryStatus = state.str(0, "primary_status");
  const std::optional<std::string> volumeStatus = state.opt(0, "volume_status");
  const bool seeding = state.boolean(0, "seeding");
  // The swap hands the primary's identity to this row: a deleted row, a
  // replica that serves nothing yet, or one whose copy is incomplete
  // would take over the pair's clients with the wrong data.
  if (replicaStatus == "deleted" || primaryStatus == "deleted") co_return writeErr(w, 409, kErrDeleted);
  if (replicaStatus != "running") {
    co_return writeErr(w, 409, "replica is not running (status " + replicaStatus + ")");
  }
  if (seeding || volumeStatus == "degraded") co_return writeErr(w, 409, "replica is not seeded");

  co_await redeploy::PromoteDatabasePair(r.ctx, s.pool(), id, *primaryID);

  const Json event{{"database_id", id}, {"primary_id", *primaryID}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "database_promoted", event);
  s.logger().info("database replica promoted", {{"database", id}, {"old primary", *primaryID}});
  writeJSON(w, 202, Json{{"status", "promoting"}});
}

async::Task<void> handleDeleteDatabase(Server& s, Response& w, Request& r) {
  static const ServiceDeletion kDatabase{kSelectDatabaseForDelete, kMarkDatabaseDeleted, kErrInvalidID, kErrNotFound};
  co_await deleteService(s, r, kDatabase);
  // No body and no content type.
  w.status = 204;
}

async::Task<void> handleGatewayDatabases(Server& s, Response& w, Request& r) {
  co_await answerPasswordFeed(s, w, r, kGatewayFeed);
}

async::Task<void> handleDatabaseBackupDone(Server& s, Response& w, Request& r) {
  co_await markBackupDone(s, w, r, kDatabaseBackupDone, kErrInvalidID);
}

async::Task<void> handleAgentDatabase(Server& s, Response& w, Request& r) {
  std::optional<AgentConnection> found =
      co_await agentConnection(s, r, kSelectAgentDatabase, "databases", "db_password", "database");
  if (!found) co_return writeJSON(w, 204);
  const db::Result& row = found->row;
  const std::string slug = row.str(0, "slug");
  const std::string tenantSlug = row.str(0, "tenant_slug");
  const std::string host = "db-" + slug + "-" + tenantSlug + "." + s.cfg().RouteDomain;
  Json out = Json::object();
  out["db_host"] = host;
  out["db_ip"] = row.str(0, "vm_ip");
  // The guest port: the application's VM reaches the database inside the
  // platform, not through the stable port.
  out["url"] = databaseConnectionString(row.str(0, "db_user"), found->password, slug, tenantSlug, s.cfg().RouteDomain,
                                        kGuestPort, row.str(0, "db_name"));
  writeJSON(w, 200, out);
}

async::Task<std::string> createDatabaseRecord(Server& s, ctx::Ctx c, model::Tenant tenant, std::string slug,
                                              std::string version, int64_t sizeMB,
                                              std::optional<std::string> replicaOf) {
  const std::map<std::string, std::string>& catalog = s.cfg().DBVersions;
  const auto entry = catalog.find(version);
  if (entry == catalog.end()) throw std::runtime_error("unsupported postgres version");
  if (std::string err = slugLengthError(slug, tenant.Slug); !err.empty()) throw std::runtime_error(err);

  NewDatabase in;
  in.tenantID = tenant.ID;
  in.slug = slug;
  in.version = version;
  in.image = s.cfg().RegistryRef(entry->second);
  in.sizeMB = sizeMB;
  in.replicaOf = replicaOf;

  std::optional<std::string> avoidNode;
  if (replicaOf) {
    // An unreadable placement counts as none: the record is refused below.
    std::optional<std::string> cluster;
    auto readPlacement = [&]() -> async::Task<void> {
      const db::Params params{*replicaOf, tenant.ID};
      db::Result placement = co_await s.pool().queryRow(c, kSelectPrimaryPlacement, params);
      cluster = placement.opt(0, 0);
      avoidNode = placement.opt(0, 1);
    };
    co_await bestEffort(s.logger(), "database record: primary placement lookup", readPlacement);
    if (!cluster || cluster->empty() || *cluster == model::kZeroUUID) {
      throw std::runtime_error("primary database has no execution cluster");
    }
    in.clusterID = *cluster;
  } else {
    in.clusterID = co_await defaultClusterForRow(s, c, tenant.ID);
  }

  // An unreadable choice counts as no node: the record is refused below.
  std::optional<std::string> node;
  auto pick = [&]() -> async::Task<void> {
    node = co_await fleet::pickStorageNodeExclude(s, c, in.clusterID, avoidNode);
  };
  co_await bestEffort(s.logger(), "database record: storage node choice", pick);
  if (!node) throw std::runtime_error(kErrNoNode);
  in.nodeID = *node;

  const std::string password = auth::randToken(kPasswordBytes);
  in.env = databaseEnv(slug, password, std::nullopt);
  in.password = co_await sealPassword(s, c, password, kNoun);

  WrittenDatabase out = co_await writeDatabase(s, c, in);
  co_return out.id;
}

}  // namespace quorvel::api::services
