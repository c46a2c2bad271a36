// Managed PostgreSQL databases: catalog, creation with stable ports, views
// and changes.
#include "internal/api/databases.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "internal/api/noc_auth.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/scope_resolve.h"
#include "internal/api/values.h"
#include "internal/api/volumes.h"
#include "internal/auth/tokens.h"
#include "internal/events/events.h"
#include "internal/json/json.h"
#include "internal/redeploy/redeploy.h"
#include "internal/text/ascii.h"

namespace quorvel::api {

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
// Column db_name takes $4, the slug, so the database name always equals the slug. Parameters $11
// to $14 are the port, the key id of the wrapped password, the cluster, and replica_of (null for a
// primary). writeDatabase reads the returned timestamps by position: 0 is created_at, 1 is
// updated_at.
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
const char* const kLockDatabasePorts = "SELECT pg_advisory_xact_lock(5330510)";
// Deleted rows and every tenant count: a port is never handed out twice.
const char* const kSelectNextDatabasePort =
    "SELECT COALESCE(MAX(port)::bigint, $1::bigint - 1) + 1 FROM databases";
// This is the second half of the port rule. allocateStablePort runs it on each candidate that the
// next-port query yields and takes the candidate only when this query answers false.
const char* const kDatabasePortTaken = "SELECT EXISTS (SELECT 1 FROM databases WHERE port = $1)";
// The kind text appears only in the allocation failure message, which then reads "no free database
// port (base N)".
const StablePortRule kDatabasePorts{kSelectNextDatabasePort, kDatabasePortTaken, "database"};

// ---- views ----

// The columns of the record, in the record's order, with its application's
// sizing (databaseRecord reads them by position).
#define QUORVEL_DATABASE_COLUMNS                                                                                   \
  "d.id, d.tenant_id, d.app_id, d.slug, d.version, d.image, d.size_mb, d.status, a.memory_mib, a.vcpus, "         \
  "d.volume_id, d.deployment_id, d.db_user, d.db_name, d.vm_ip, d.replica_of, d.port, d.error, d.last_backup_at, " \
  "d.created_at, d.updated_at"
// The id breaks ties between rows created in the same instant, so repeated listings keep the same
// order.
const char* const kListDatabases = "SELECT " QUORVEL_DATABASE_COLUMNS
                                   " FROM databases d JOIN apps a ON a.id = d.app_id "
                                   "WHERE d.tenant_id = $1 ORDER BY d.created_at, d.id";
// The two extra columns come after the 21 record columns. databaseRecord reads the record columns
// by position and never reaches these two, and handleGetDatabase reads them by name.
const char* const kSelectDatabase = "SELECT " QUORVEL_DATABASE_COLUMNS
                                    ", d.db_password, t.slug AS tenant_slug "
                                    "FROM databases d JOIN apps a ON a.id = d.app_id "
                                    "JOIN tenants t ON t.id = d.tenant_id WHERE d.id = $1 AND d.tenant_id = $2";
#undef QUORVEL_DATABASE_COLUMNS

// ---- changes ----

const char* const kSelectDatabaseForChange =
    "SELECT version, app_id, size_mb, volume_id, status FROM databases WHERE id = $1 AND tenant_id = $2";
// The tenant is in the WHERE clause, so affected() == 0 means the row vanished or changed hands
// after it was read. The handler answers 404 in that case.
const char* const kUpdateDatabaseVersion =
    "UPDATE databases SET version = $1, image = $2, updated_at = now() WHERE id = $3 AND tenant_id = $4";
// This changes the hidden application's image, which is what a replacement deployment runs.
const char* const kUpdateAppImage = "UPDATE apps SET image = $1 WHERE id = $2 AND tenant_id = $3";
// Only the newest running deployment of the application is replaced; older running ones are not
// looked up.
const char* const kSelectNewestRunningOfApp =
    "SELECT id FROM deployments WHERE app_id = $1 AND status = 'running' ORDER BY created_at DESC LIMIT 1";
// The row's size is written before the volume's, and both writes use the same tenant filter.
const char* const kUpdateDatabaseSize =
    "UPDATE databases SET size_mb = $1, updated_at = now() WHERE id = $2 AND tenant_id = $3";
// The volume's own updated_at stays: it tracks the volume's state, and the
// size reaches the disk only when the agent reports the resize.
const char* const kUpdateVolumeSize = "UPDATE volumes SET size_mb = $1 WHERE id = $2 AND tenant_id = $3";
// There is no tenant filter here: the volume id comes from the tenant's own database row. A null
// node_id reads as nullopt through opt().
const char* const kSelectVolumeNode = "SELECT node_id FROM volumes WHERE id = $1";
// The agent of the volume's node picks this task up; the payload names the volume and the new
// size.
const char* const kInsertResizeVolumeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, NULL, $2, 'resize_volume', $3, 'pending')";

// The columns are read by position in handleResizeDatabase: app id, volume id, status, slug,
// memory, vcpus.
const char* const kSelectDatabaseForResize =
    "SELECT d.app_id, d.volume_id, d.status, d.slug, a.memory_mib, a.vcpus "
    "FROM databases d JOIN apps a ON a.id = d.app_id WHERE d.id = $1 AND d.tenant_id = $2";
// A volume in any status other than 'ready' yields no row. queryRow then throws NoRows, which the
// resize handler turns into 409.
const char* const kSelectReadyVolumeNode = "SELECT node_id FROM volumes WHERE id = $1 AND status = 'ready'";
// Both values are always written, the unchanged one included, since the handler fills any omitted
// field from the current sizing.
const char* const kUpdateAppSizing = "UPDATE apps SET memory_mib = $1, vcpus = $2 WHERE id = $3 AND tenant_id = $4";
// This finds the deployment by volume rather than by application, so it matches whatever
// deployment mounts the database's volume.
const char* const kSelectNewestRunningOfVolume =
    "SELECT id FROM deployments WHERE volume_id = $1 AND status = 'running' ORDER BY created_at DESC LIMIT 1";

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

// The storage bounds in MiB are inclusive, and kErrSizeRange repeats them, so the two must change
// together.
constexpr int64_t kMinSizeMiB = 256;
constexpr int64_t kMaxSizeMiB = 102400;
// The compute bounds are inclusive. The error texts in handleResizeDatabase repeat them ("1..8",
// "256..16384").
constexpr int64_t kMinVCPUs = 1;
constexpr int64_t kMaxVCPUs = 8;
constexpr int64_t kMinMemoryMiB = 256;
constexpr int64_t kMaxMemoryMiB = 16384;
// The hidden application's sizing at creation (the apps defaults).
constexpr int64_t kDefaultMemoryMiB = 512;
// The creation answer reports these two values without reading the row back, so they must stay
// equal to the apps table defaults.
constexpr int64_t kDefaultVCPUs = 2;
// The server's own port inside the VM; the stable port forwards to it.
constexpr int kGuestPort = 5432;
// Random bytes of a database password (48 hexadecimal characters).
constexpr std::size_t kPasswordBytes = 24;
// PostgreSQL cuts identifiers (POSTGRES_DB) and DNS cuts labels at 63
// bytes; "db-<slug>-<tenant>" is both a database host label and, through the
// slug, the database name.
constexpr std::size_t kMaxLabelBytes = 63;

// This one user name is written to POSTGRES_USER, to the db_user column and to the creation
// connection string.
constexpr const char* kDBUser = "quorvel";
// These texts go straight into error answers, so callers may match them.
constexpr const char* kErrNotFound = "database not found";
constexpr const char* kErrInvalidID = "invalid database id";
constexpr const char* kErrNoNode = "no healthy node available to host the database";
constexpr const char* kErrSizeRange = "size_mb must be 256..102400";
constexpr const char* kErrDeleted = "database is deleted";

// "slug must be at most N characters" when "db-<slug>-<tenant slug>" would
// not fit one label; "" when it fits.
std::string slugLengthError(const std::string& slug, const std::string& tenantSlug) {
  // fixed counts "db-", the joining "-" and the tenant slug. For example, tenant slug "acme" gives
  // 3 + 1 + 4 = 8, so slugs of up to 55 bytes fit in 63.
  const std::size_t fixed = std::string_view("db-").size() + 1 + tenantSlug.size();
  if (fixed + slug.size() <= kMaxLabelBytes) return "";
  // The guard keeps the unsigned subtraction from wrapping when the tenant slug alone fills the
  // label; the message then allows 0 characters.
  const std::size_t cap = fixed >= kMaxLabelBytes ? 0 : kMaxLabelBytes - fixed;
  return "slug must be at most " + std::to_string(cap) + " characters";
}

// The password is spliced in unescaped. Passwords come from randToken and are hexadecimal, so they
// need no escaping. The host is "db-<slug>-<tenant slug>.<domain>".
std::string connectionString(const std::string& user, const std::string& password, const std::string& slug,
                             const std::string& tenantSlug, const std::string& domain, int64_t port,
                             const std::string& dbName) {
  return "postgres://" + user + ":" + password + "@db-" + slug + "-" + tenantSlug + "." + domain + ":" +
         std::to_string(port) + "/" + dbName;
}

// One row of kListDatabases or kSelectDatabase as the record, without the
// connection string.
Json databaseRecord(const db::Result& rows, int i) {
  // By position: a list answer builds hundreds of records, and a lookup by
  // name scans the column names for every value.
  enum class Kind { Text, Optional, Integer, Port, OptionalTime, Time };
  // This table must list exactly the 21 columns of QUORVEL_DATABASE_COLUMNS, in the same order,
  // because the index col walks both in step.
  static constexpr std::pair<const char*, Kind> kColumns[] = {
      {"id", Kind::Text},           {"tenant_id", Kind::Text},
      {"app_id", Kind::Text},       {"slug", Kind::Text},
      {"version", Kind::Text},      {"image", Kind::Text},
      {"size_mb", Kind::Integer},   {"status", Kind::Text},
      {"memory_mib", Kind::Integer}, {"vcpus", Kind::Integer},
      {"volume_id", Kind::Optional}, {"deployment_id", Kind::Optional},
      {"db_user", Kind::Text},      {"db_name", Kind::Text},
      {"vm_ip", Kind::Optional},    {"replica_of", Kind::Optional},
      {"port", Kind::Port},         {"error", Kind::Optional},
      {"last_backup_at", Kind::OptionalTime}, {"created_at", Kind::Time},
      {"updated_at", Kind::Time},
  };
  Json out = Json::object();
  int col = 0;
  for (const auto& [key, kind] : kColumns) {
    // Null is read once per column. Text, Integer and Time ignore it and take whatever str() or
    // i64() return.
    const bool null = rows.isNull(i, col);
    switch (kind) {
      case Kind::Text:
        out[key] = rows.str(i, col);
        break;
      case Kind::Optional:
        // An optional key is left out of the record both when the column is null and when its text
        // is empty.
        if (!null && !rows.str(i, col).empty()) out[key] = rows.str(i, col);
        break;
      case Kind::Integer:
        out[key] = rows.i64(i, col);
        break;
      case Kind::Port:
        // A null port shows as 0 in the record. handleGetDatabase puts kGuestPort into the
        // connection string in that case instead.
        out[key] = null ? 0 : rows.i64(i, col);
        break;
      case Kind::OptionalTime:
        // A null last_backup_at leaves the key out rather than writing null.
        if (!null) out[key] = jsonTimeOf(rows.str(i, col));
        break;
      case Kind::Time:
        out[key] = jsonTimeOf(rows.str(i, col));
        break;
    }
    // col advances for every entry, the omitted keys included, so later columns keep their
    // positions.
    ++col;
  }
  return out;
}

// The row that sql ($1 the database, $2 the tenant) reads of the tenant's
// database; nullopt when the tenant has no such database.
async::Task<std::optional<db::Result>> tenantDatabaseRow(Server& s, const ctx::Ctx& c, const char* sql,
                                                         std::string id, std::string tenantID) {
  // The id and tenant are moved into the parameters, so the caller's copies of those strings are
  // not used again.
  const db::Params params{std::move(id), std::move(tenantID)};
  // exec rather than queryRow gives an empty result, not a NoRows exception, when the row is
  // missing. Another tenant's id therefore reads as nullopt, which callers answer with 404.
  db::Result rows = co_await s.pool().exec(c, sql, params);
  if (rows.empty()) co_return std::nullopt;
  co_return rows;
}

// "unsupported postgres version (catalog: 16, 17, 18)": the keys in
// ascending byte order.
std::string unsupportedVersionText(const std::map<std::string, std::string>& catalog) {
  // std::map iterates keys in byte order, so "10" comes before "9". Keys "16", "17", "18" give
  // "16, 17, 18".
  std::string keys;
  for (const auto& [key, image] : catalog) keys += (keys.empty() ? "" : ", ") + key;
  return "unsupported postgres version (catalog: " + keys + ")";
}

// The tenant already has an application "db-<slug>".
class ErrSlugTaken : public std::runtime_error {
 public:
  // The message is the body of the 409 answer in handleCreateDatabase.
  ErrSlugTaken() : std::runtime_error("database slug already in use") {}
};

// Everything one creation writes, decided before its transaction opens.
struct NewDatabase {
  std::string tenantID;
  std::string slug;
  std::string version;
  std::string image;
  int64_t sizeMB = 0;
  // This one node both holds the new volume and receives its create_volume task.
  std::string nodeID;
  std::string clusterID;
  // This is nullopt for a primary and the primary's id for a replica; it ends up in the replica_of
  // column.
  std::optional<std::string> replicaOf;
  // The environment is stored as text in the application's env column by kInsertDatabaseApp.
  nlohmann::ordered_json env;
  // Only the wrapped form and its key id reach the databases row; the plain password stays in env
  // and in the creation answer.
  Server::StoredSecret password;
};

// These are the identifiers and timestamps that writeDatabase produces, returned so that callers
// can answer without reading the rows again.
struct WrittenDatabase {
  std::string id;
  std::string appID;
  std::string volumeID;
  int64_t port = 0;
  // The timestamps are raw database text; callers convert them with jsonTimeOf.
  std::string createdAt;
  std::string updatedAt;
};

// The application, volume, create_volume task and databases row of one new
// database, in one transaction: a failure leaves none of them, so no
// storage is made for nothing and the slug stays free. Throws ErrSlugTaken
// when the application's (tenant, slug) key is taken: its id is new, so
// nothing else of it can clash.
async::Task<WrittenDatabase> writeDatabase(Server& s, const ctx::Ctx& c, const NewDatabase& in) {
  WrittenDatabase out;
  // The ids are made before the transaction opens, so the volume row and the task payload can name
  // each other in the same transaction.
  out.id = auth::newUUID();
  out.appID = auth::newUUID();
  out.volumeID = auth::newUUID();
  // $3 of kInsertDatabaseApp fills both name and slug, so the application's slug is "db-<slug>"
  // too. That is the key ErrSlugTaken guards.
  const std::string appName = "db-" + in.slug;

  db::Tx tx = co_await s.pool().begin(c);
  const db::Params app{out.appID, in.tenantID, appName, in.image, json::dumpText(in.env)};
  try {
    co_await tx.exec(kInsertDatabaseApp, app);
  } catch (const db::Error& e) {
    if (e.isUniqueViolation()) throw ErrSlugTaken();
    throw;
  }
  // The size is cast to long long for the parameter; sizes are already validated at this point.
  const db::Params volume{out.volumeID, in.tenantID, out.appID, static_cast<long long>(in.sizeMB), in.nodeID};
  co_await tx.exec(kInsertDatabaseVolume, volume);
  // This is the payload the agent reads: which volume to create and its size in MiB.
  const Json payload{{"volume_id", out.volumeID}, {"size_mb", in.sizeMB}};
  const db::Params task{auth::newUUID(), in.nodeID, json::dumpText(payload)};
  co_await tx.exec(kInsertCreateVolumeTask, task);

  // Taken last, so the lock is held only from the port's read to the commit.
  co_await tx.exec(kLockDatabasePorts);
  // The query, and hence the port, is given the configured base; for example, with no database
  // rows the first database gets exactly DBPortBase.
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
  // queryRow is used because RETURNING always yields one row on success.
  db::Result stored = co_await tx.queryRow(kInsertDatabase, row);
  out.createdAt = stored.str(0, 0);
  out.updatedAt = stored.str(0, 1);
  // Nothing written above is visible to others until this commit, and PostgreSQL releases the
  // transaction-scoped port lock here as well.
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
  // The database name equals the slug, matching the db_name column and the path of the connection
  // string.
  env["POSTGRES_DB"] = slug;
  // The tier variable is set only when a tier is passed. createDatabaseRecord passes none, so
  // databases created through it carry no QUORVEL_DB_HA.
  if (tier) env["QUORVEL_DB_HA"] = *tier;
  return env;
}

// The message carries the error class from crypto::errType, prefixed so the failing step shows.
std::string encryptionError(const crypto::Error& err) {
  // The class only: the provider's text is for nobody's log line here.
  return std::string("wrap database password: ") + crypto::errType(err);
}

}  // namespace

async::Task<void> handleDatabaseVersions(Server& s, Response& w, Request&) {
  Json versions = Json::array();
  const std::map<std::string, std::string>& catalog = s.cfg().DBVersions;
  // Reverse iteration lists the keys in descending byte order, for example "18", "17", "16".
  for (auto it = catalog.rbegin(); it != catalog.rend(); ++it) versions.push_back(it->first);
  writeJSON(w, 200, Json{{"versions", versions}});
  co_return;
}

// The steps run in order: validate the body, choose a cluster and a storage node, make and wrap a
// password, write all rows in one transaction, emit the event, and answer 201 with a connection
// string holding the plain password.
async::Task<void> handleCreateDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  std::string slug, version, tier;
  int64_t sizeMB = 0;
  JsonRecord body;
  // tier is optional and stays empty when absent; slug, version and size_mb are then checked one
  // by one below.
  body.field("slug", &slug).field("version", &version).field("size_mb", &sizeMB).field("tier", &tier);
  if (std::string err = co_await decodeJSON(r, body); !err.empty()) co_return writeErr(w, 400, err);

  // The slug must be one DNS label, because it becomes part of the database host name and also the
  // database name.
  if (!matches(labelPattern, slug)) co_return writeErr(w, 400, "slug must match ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
  // The label check needs the tenant's slug, so it runs after the pattern check.
  if (std::string err = slugLengthError(slug, t.Slug); !err.empty()) co_return writeErr(w, 400, err);
  const std::map<std::string, std::string>& catalog = s.cfg().DBVersions;
  const auto entry = catalog.find(version);
  // An unknown version is refused with the whole catalog listed in the message.
  if (entry == catalog.end()) co_return writeErr(w, 400, unsupportedVersionText(catalog));
  if (sizeMB < kMinSizeMiB || sizeMB > kMaxSizeMiB) co_return writeErr(w, 400, kErrSizeRange);
  // An omitted or empty tier means "ha".
  if (tier.empty()) tier = "ha";
  if (tier != "ha" && tier != "standalone") co_return writeErr(w, 400, "tier must be ha|standalone");

  try {
    NewDatabase in;
    in.tenantID = t.ID;
    in.slug = slug;
    in.version = version;
    in.image = entry->second;
    in.sizeMB = sizeMB;
    try {
      // Any failure to find the default project's cluster answers 409, whatever the underlying
      // error was.
      in.clusterID = co_await defaultProjectCluster(s, r.ctx, t.ID);
    } catch (const std::exception&) {
      co_return writeErr(w, 409, "tenant default project has no execution cluster");
    }
    // nullopt excludes no node. A missing node answers 503 before any secret is wrapped or any row
    // is written.
    std::optional<std::string> node = co_await pickStorageNodeExclude(s, r.ctx, in.clusterID, std::nullopt);
    if (!node) co_return writeErr(w, 503, kErrNoNode);
    in.nodeID = *node;

    // 24 random bytes give 48 hexadecimal characters.
    const std::string password = randToken(kPasswordBytes);
    // The plain password goes into the application's environment, which the server image reads at
    // its first start.
    in.env = databaseEnv(slug, password, tier);
    crypto::Result<Server::StoredSecret> sealed = co_await s.wrapSecret(r.ctx, password);
    // A wrapping failure is thrown to the outer catch, so no rows are written.
    if (sealed.err) throw std::runtime_error(encryptionError(sealed.err));
    in.password = std::move(sealed.value);

    WrittenDatabase out;
    try {
      // Only ErrSlugTaken is caught here; any other failure of the transaction reaches the outer
      // catch and writeErrStatus.
      out = co_await writeDatabase(s, r.ctx, in);
    } catch (const ErrSlugTaken& e) {
      co_return writeErr(w, 409, e.what());
    }

    s.logger().info("database created",
                    {{"database", out.id}, {"tenant", t.ID}, {"version", version}, {"port", out.port}});
    const Json event{{"database_id", out.id}, {"slug", slug}, {"version", version}, {"port", out.port}};
    co_await events::Emit(r.ctx, s.pool(), t.ID, "database_created", event);

    // The answer is built from the inputs and the written ids, not from a fresh read of the row.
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
    // The password is the plain one generated above; the port is the one allocated inside the
    // transaction.
    answer["connection_string"] =
        connectionString(kDBUser, password, slug, t.Slug, s.cfg().RouteDomain, out.port, slug);
    writeJSON(w, 201, answer);
  } catch (const std::exception& e) {
    writeErrStatus(w, e);
  }
}

// There are no connection strings in a list answer, since kListDatabases does not select
// db_password.
async::Task<void> handleListDatabases(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  Json out = Json::array();
  try {
    const db::Params params{t.ID};
    db::Result rows = co_await s.pool().exec(r.ctx, kListDatabases, params);
    // Any failure answers through writeErrStatus alone, so a partial list is never written.
    for (int i = 0; i < rows.rows(); ++i) out.push_back(databaseRecord(rows, i));
  } catch (const std::exception& e) {
    co_return writeErrStatus(w, e);
  }
  writeJSON(w, 200, out);
}

async::Task<void> handleGetDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  // A path id that is not a UUID answers 400 before any query runs.
  const std::optional<std::string> id = parseUUID(r.pathValue("id"));
  if (!id) co_return writeErr(w, 400, kErrInvalidID);
  try {
    std::optional<db::Result> found = co_await tenantDatabaseRow(s, r.ctx, kSelectDatabase, *id, t.ID);
    if (!found) co_return writeErr(w, 404, kErrNotFound);
    const db::Result& row = *found;
    Json out = databaseRecord(row, 0);
    std::string stored = row.str(0, "db_password");
    // The tenant, the table name and the row id are passed along with the stored value. A failed
    // unwrap answers 500 with no details.
    crypto::Result<std::string> password = co_await s.unwrapSecret(r.ctx, t.ID, "databases", *id, std::move(stored));
    if (password.err) co_return writeErr(w, 500, "cannot access database credentials");
    // A null port falls back to the in-VM port 5432.
    const int64_t port = row.isNull(0, "port") ? kGuestPort : row.i64(0, "port");
    out["connection_string"] =
        connectionString(row.str(0, "db_user"), password.value, row.str(0, "slug"), row.str(0, "tenant_slug"),
                         s.cfg().RouteDomain, port, row.str(0, "db_name"));
    writeJSON(w, 200, out);
  } catch (const std::exception& e) {
    writeErrStatus(w, e);
  }
}

// Either field alone is enough. The version change runs before the size change, and each is
// refused or applied as described in the body.
async::Task<void> handlePatchDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::optional<std::string> id = parseUUID(r.pathValue("id"));
  if (!id) co_return writeErr(w, 400, kErrInvalidID);
  std::optional<int64_t> sizeMB;
  std::optional<std::string> version;
  JsonRecord body;
  body.field("size_mb", &sizeMB).field("version", &version);
  if (std::string err = co_await decodeJSON(r, body); !err.empty()) co_return writeErr(w, 400, err);
  if (!sizeMB && !version) co_return writeErr(w, 400, "size_mb or version required");

  try {
    // Every check that can refuse the request runs before the first write,
    // in the order the steps apply: a refused request changes nothing.
    std::optional<db::Result> row = co_await tenantDatabaseRow(s, r.ctx, kSelectDatabaseForChange, *id, t.ID);
    if (!row) co_return writeErr(w, 404, kErrNotFound);
    // The columns are read by position in the order of kSelectDatabaseForChange.
    const std::string storedVersion = row->str(0, 0);
    const std::string appID = row->str(0, 1);
    const int64_t storedSize = row->i64(0, 2);
    const std::optional<std::string> volumeID = row->opt(0, 3);
    const std::string status = row->str(0, 4);

    std::string image;
    bool changeVersion = false;
    if (version) {
      const auto entry = s.cfg().DBVersions.find(*version);
      if (entry == s.cfg().DBVersions.end()) co_return writeErr(w, 400, "unsupported postgres version");
      image = entry->second;
      // The version can change only within a major. "16.2" to "16.4" goes ahead, "16.2" to "17.0"
      // answers 409, and the stored version itself means no change.
      changeVersion = *version != storedVersion;
      if (changeVersion && majorOf(*version) != majorOf(storedVersion)) {
        co_return writeErr(w, 409, "major version upgrades must go through backup/restore (scripts/backup.md)");
      }
    }
    bool grow = false;
    if (sizeMB) {
      if (*sizeMB < kMinSizeMiB || *sizeMB > kMaxSizeMiB) co_return writeErr(w, 400, kErrSizeRange);
      // A shrink is refused. An equal size leaves grow false, so no size write happens.
      if (*sizeMB < storedSize) {
        co_return writeErr(w, 400,
                           "shrink not supported: current size is " + std::to_string(storedSize) + " MiB");
      }
      grow = *sizeMB > storedSize;
      // The deleted status is checked only when the size would grow.
      if (grow && status == "deleted") co_return writeErr(w, 409, kErrDeleted);
    }

    if (changeVersion) {
      const db::Params update{*version, image, *id, t.ID};
      // Zero affected rows means the row is gone since the read above.
      if ((co_await s.pool().exec(r.ctx, kUpdateDatabaseVersion, update)).affected() == 0) {
        co_return writeErr(w, 404, kErrNotFound);
      }
      const db::Params appImage{image, appID, t.ID};
      co_await s.pool().exec(r.ctx, kUpdateAppImage, appImage);
      const db::Params running{appID};
      // When nothing runs, no replacement is made; the new image is used by whatever deployment
      // starts the application next.
      db::Result newest = co_await s.pool().exec(r.ctx, kSelectNewestRunningOfApp, running);
      if (!newest.empty()) {
        // The new image reaches the VM only through a replacement deployment.
        const redeploy::Replacement replacement =
            co_await redeploy::CreateReplacement(r.ctx, s.pool(), newest.str(0, 0));
        // A replacement that was not created is not an error; only the log line is skipped.
        if (replacement.created) {
          s.logger().info("database version bump, replacement created", {{"database", *id}, {"version", *version}});
        }
      }
      s.logger().info("database version updated", {{"database", *id}, {"version", *version}});
      const Json event{{"database_id", *id}, {"version", *version}};
      co_await events::Emit(r.ctx, s.pool(), t.ID, "database_version_bump", event);
    }

    if (grow) {
      const db::Params update{static_cast<long long>(*sizeMB), *id, t.ID};
      if ((co_await s.pool().exec(r.ctx, kUpdateDatabaseSize, update)).affected() == 0) {
        co_return writeErr(w, 404, kErrNotFound);
      }
      // Without a volume, only the databases row records the new size.
      if (volumeID) {
        const db::Params volume{static_cast<long long>(*sizeMB), *volumeID, t.ID};
        co_await s.pool().exec(r.ctx, kUpdateVolumeSize, volume);
        std::optional<std::string> node;
        try {
          const db::Params params{*volumeID};
          // NoRows or any other failure is caught below, and a null node_id reads as nullopt.
          node = (co_await s.pool().queryRow(r.ctx, kSelectVolumeNode, params)).opt(0, 0);
        } catch (const std::exception&) {
          // A failed read counts as no node: the size is recorded, and the
          // disk grows with the next resize that reaches a node.
        }
        // With no node there is no task; the recorded size waits, as the catch explains.
        if (node) {
          const Json payload{{"volume_id", *volumeID}, {"size_mb", *sizeMB}};
          const db::Params task{auth::newUUID(), *node, json::dumpText(payload)};
          // Not best-effort: a grow that never reaches the disk must not
          // answer success.
          co_await s.pool().exec(r.ctx, kInsertResizeVolumeTask, task);
        }
      }
      s.logger().info("database resized", {{"database", *id}, {"size_mb", *sizeMB}, {"tenant", t.ID}});
      const Json event{{"database_id", *id}, {"size_mb", *sizeMB}};
      co_await events::Emit(r.ctx, s.pool(), t.ID, "database_resized", event);
    }
    // The answer is 204 even when neither field changed anything.
    writeJSON(w, 204);
  } catch (const std::exception& e) {
    writeErrStatus(w, e);
  }
}

// The handler changes the hidden application's memory and vCPUs. When a volume exists, the target
// must fit its node, and the newest running deployment on the volume is replaced so that the VM
// takes the new sizing.
async::Task<void> handleResizeDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::optional<std::string> id = parseUUID(r.pathValue("id"));
  if (!id) co_return writeErr(w, 400, kErrInvalidID);
  std::optional<int64_t> vcpus, memoryMiB;
  JsonRecord body;
  body.field("vcpus", &vcpus).field("memory_mib", &memoryMiB);
  if (std::string err = co_await decodeJSON(r, body); !err.empty()) co_return writeErr(w, 400, err);
  // Each field is range-checked only when present.
  if (!vcpus && !memoryMiB) co_return writeErr(w, 400, "vcpus or memory_mib required");
  if (vcpus && (*vcpus < kMinVCPUs || *vcpus > kMaxVCPUs)) co_return writeErr(w, 400, "vcpus must be 1..8");
  if (memoryMiB && (*memoryMiB < kMinMemoryMiB || *memoryMiB > kMaxMemoryMiB)) {
    co_return writeErr(w, 400, "memory_mib must be 256..16384");
  }

  try {
    std::optional<db::Result> row = co_await tenantDatabaseRow(s, r.ctx, kSelectDatabaseForResize, *id, t.ID);
    if (!row) co_return writeErr(w, 404, kErrNotFound);
    const std::string appID = row->str(0, 0);
    const std::optional<std::string> volumeID = row->opt(0, 1);
    const std::string status = row->str(0, 2);
    const std::string slug = row->str(0, 3);
    const int64_t currentMemory = row->i64(0, 4);
    const int64_t currentVCPUs = row->i64(0, 5);
    if (status == "deleted") co_return writeErr(w, 409, kErrDeleted);
    // An omitted field keeps its current value. With a current sizing of 512 MiB and 2 vCPUs,
    // {"vcpus": 4} gives a target of 512 MiB and 4 vCPUs.
    const int64_t targetMemory = memoryMiB.value_or(currentMemory);
    const int64_t targetVCPUs = vcpus.value_or(currentVCPUs);
    // An unchanged sizing answers 204 without any write or event.
    if (targetMemory == currentMemory && targetVCPUs == currentVCPUs) co_return writeJSON(w, 204);

    if (volumeID) {
      std::optional<std::string> node;
      try {
        const db::Params params{*volumeID};
        // Only NoRows is swallowed (the volume is missing or not ready); any other failure reaches
        // the outer catch.
        node = (co_await s.pool().queryRow(r.ctx, kSelectReadyVolumeNode, params)).opt(0, 0);
      } catch (const db::NoRows&) {
      }
      if (!node) co_return writeErr(w, 409, "database volume is not ready");
      // The full target is added to the node's current load, whatever deployments make it up. For
      // a node of 10000 MiB (9000 allowed) carrying 8000 MiB, a 1024 MiB target is refused.
      if (!co_await nodeHasHeadroom(s, r.ctx, *node, targetMemory, targetVCPUs)) {
        co_return writeErr(w, 409, "requested sizing does not fit the volume's node capacity");
      }
    }

    const db::Params sizing{static_cast<long long>(targetMemory), static_cast<long long>(targetVCPUs), appID, t.ID};
    // The sizing is written before the replacement is created, so the replacement picks up the new
    // values.
    co_await s.pool().exec(r.ctx, kUpdateAppSizing, sizing);

    if (volumeID) {
      std::optional<std::string> running;
      try {
        const db::Params params{*volumeID};
        // exec is used here so that an empty answer means no running deployment rather than an
        // exception.
        db::Result newest = co_await s.pool().exec(r.ctx, kSelectNewestRunningOfVolume, params);
        if (!newest.empty()) running = newest.str(0, 0);
      } catch (const std::exception&) {
        // Counts as none: the next replacement picks the sizing up.
      }
      if (running) {
        const redeploy::Replacement replacement = co_await redeploy::CreateReplacement(r.ctx, s.pool(), *running);
        if (replacement.created) {
          s.logger().info("database compute resize",
                          {{"database", *id}, {"mem_mib", targetMemory}, {"vcpus", targetVCPUs}});
        }
      }
    }
    s.logger().info("database compute spec updated",
                    {{"database", *id}, {"mem_mib", targetMemory}, {"vcpus", targetVCPUs}});
    const Json event{{"database_id", *id}, {"slug", slug}, {"memory_mib", targetMemory}, {"vcpus", targetVCPUs}};
    co_await events::Emit(r.ctx, s.pool(), t.ID, "database_resized_compute", event);
    // The answer is 200 "pending": the VM changes only once a replacement runs, or at the next
    // deployment when none was made.
    writeJSON(w, 200, Json{{"status", "pending"}, {"memory_mib", targetMemory}, {"vcpus", targetVCPUs}});
  } catch (const std::exception& e) {
    writeErrStatus(w, e);
  }
}

// The function creates a database outside an HTTP request, replicas included, and returns the new
// id. Errors are thrown as exceptions; ErrSlugTaken, a runtime_error, passes through unchanged.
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
  // Here the catalog entry is passed through RegistryRef, while handleCreateDatabase stores the
  // entry as it stands.
  in.image = s.cfg().RegistryRef(entry->second);
  in.sizeMB = sizeMB;
  in.replicaOf = replicaOf;

  std::optional<std::string> avoidNode;
  // A replica runs in its primary's cluster, and its volume avoids the node that holds the
  // primary's volume.
  if (replicaOf) {
    std::optional<std::string> cluster;
    try {
      const db::Params params{*replicaOf, tenant.ID};
      db::Result placement = co_await s.pool().queryRow(c, kSelectPrimaryPlacement, params);
      cluster = placement.opt(0, 0);
      avoidNode = placement.opt(0, 1);
    } catch (const std::exception&) {
    }
    // An empty cluster id and one equal to model::kZeroUUID both count as having no cluster.
    if (!cluster || cluster->empty() || *cluster == model::kZeroUUID) {
      throw std::runtime_error("primary database has no execution cluster");
    }
    in.clusterID = *cluster;
  } else {
    try {
      in.clusterID = co_await defaultProjectCluster(s, c, tenant.ID);
    } catch (const std::exception&) {
      throw std::runtime_error("tenant default project has no execution cluster");
    }
  }

  std::optional<std::string> node;
  try {
    // Any failure of the node pick counts as no node and ends in kErrNoNode.
    node = co_await pickStorageNodeExclude(s, c, in.clusterID, avoidNode);
  } catch (const std::exception&) {
  }
  if (!node) throw std::runtime_error(kErrNoNode);
  in.nodeID = *node;

  const std::string password = randToken(kPasswordBytes);
  // No tier is given, so the environment carries no QUORVEL_DB_HA.
  in.env = databaseEnv(slug, password, std::nullopt);
  crypto::Result<Server::StoredSecret> sealed = co_await s.wrapSecret(c, password);
  if (sealed.err) throw std::runtime_error(encryptionError(sealed.err));
  in.password = std::move(sealed.value);

  WrittenDatabase out = co_await writeDatabase(s, c, in);
  co_return out.id;
}

// Each attempt reads the rule's next port and keeps it only if the taken query says it is free.
// Five attempts that all fail, or a candidate above 65535, end in the throw.
async::Task<int64_t> allocateStablePort(db::Tx& tx, const StablePortRule& rule, int64_t base) {
  constexpr int kAttempts = 5;
  constexpr int64_t kMaxPort = 65535;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const db::Params baseParam{static_cast<long long>(base)};
    int64_t candidate = (co_await tx.queryRow(rule.next, baseParam)).i64(0, 0);
    // The candidate is clamped to the base: with base 20000 and a highest existing port of 15440,
    // the query gives 15441 and the candidate becomes 20000.
    if (candidate < base) candidate = base;
    // Ports stop at 65535; a candidate above that ends the attempts at once.
    if (candidate > kMaxPort) break;
    const db::Params candidateParam{static_cast<long long>(candidate)};
    if (!(co_await tx.queryRow(rule.taken, candidateParam)).boolean(0, 0)) co_return candidate;
  }
  // The message names the kind and base, for example "no free database port (base 20000)".
  throw std::runtime_error(std::string("no free ") + rule.kind + " port (base " + std::to_string(base) + ")");
}

// n random bytes give 2n hexadecimal characters.
std::string randToken(std::size_t n) { return text::hexEncode(auth::randomBytes(n)); }

// The major is the text up to the first dot. "16.4" gives "16", and a version without a dot is
// returned whole.
std::string majorOf(std::string_view version) { return std::string(version.substr(0, version.find('.'))); }

// Both the memory and the vCPU check must pass. A total of 0 (capacity absent from the node's
// JSON) counts as unlimited.
bool headroomFits(const NodeLoad& load, int64_t memoryMiB, int64_t vcpus) {
  // Nine tenths, truncated, without forming ram * 9 (capacities are read
  // from JSON and may be anything up to the largest bigint).
  auto ninetenths = [](int64_t total) { return total / 10 * 9 + total % 10 * 9 / 10; };
  // For 16384 MiB the limit is 1638 * 9 + 4 * 9 / 10 = 14742 + 3 = 14745, matching 16384 * 0.9
  // truncated.
  const bool memory = load.ramTotalMiB == 0 || memoryMiB + load.memoryMiB <= ninetenths(load.ramTotalMiB);
  // For 8 vCPUs the limit is 0 + 72 / 10 = 7, so a node carrying 4 vCPUs refuses a request for 4.
  const bool cpu = load.cpuTotal == 0 || vcpus + load.vcpus <= ninetenths(load.cpuTotal);
  return memory && cpu;
}

async::Task<std::optional<NodeLoad>> nodeLoad(Server& s, ctx::Ctx c, std::string nodeID) {
  const db::Params params{nodeID};
  db::Result row = co_await s.pool().exec(c, kSelectNodeLoad, params);
  // No row means the node does not exist. A node with no placed deployments still yields a row,
  // with loads of 0.
  if (row.empty()) co_return std::nullopt;
  co_return NodeLoad{row.i64(0, 0), row.i64(0, 1), row.i64(0, 2), row.i64(0, 3)};
}

// The answer is false both for a node that does not exist and for an unreadable load. Otherwise it
// is the result of headroomFits.
async::Task<bool> nodeHasHeadroom(Server& s, ctx::Ctx c, std::string nodeID, int64_t memoryMiB, int64_t vcpus) {
  std::optional<NodeLoad> load;
  try {
    load = co_await nodeLoad(s, c, nodeID);
  } catch (const std::exception& e) {
    // The request is refused either way; the log keeps why.
    s.logger().warn("node headroom unreadable", {{"node", nodeID}, {"err", e.what()}});
    co_return false;
  }
  co_return load && headroomFits(*load, memoryMiB, vcpus);
}

}  // namespace quorvel::api
