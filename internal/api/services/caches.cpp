// Managed Valkey caches: catalog, orders by tier with stable ports, views
// and changes.
#include "internal/api/services/caches.h"

#include <stdexcept>

#include "internal/api/fleet/placement.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/services/cache_tls.h"
#include "internal/api/services/kit.h"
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

const char* const kSelectCacheUsage =
    "SELECT count(*)::bigint, COALESCE(sum(size_mb), 0)::bigint FROM caches "
    "WHERE tenant_id = $1 AND status <> 'deleted'";
// The node of a row's volume: the replica of a shard or primary avoids it.
const char* const kSelectCacheVolumeNode =
    "SELECT v.node_id FROM caches c JOIN volumes v ON v.id = c.volume_id WHERE c.id = $1";

// The hidden application's name and slug both take $3, the "cache-<slug>" text built in
// createCacheRecord; its port is the guest port 6379 and it restarts always.
const char* const kInsertCacheApp =
    "INSERT INTO apps (id, tenant_id, name, slug, image, port, env, restart_policy, is_cache) "
    "VALUES ($1, $2, $3, $3, $4, 6379, $5, 'always', true)";
// The volume starts as 'provisioning' on the chosen node and cluster; a create_volume task
// inserted in the same transaction asks that node to make it.
const char* const kInsertCacheVolume =
    "INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, node_id, cluster_id) "
    "VALUES ($1, $2, $3, $4, 'provisioning', $5, $6)";
// The task belongs to no deployment; its payload carries volume_id and size_mb, and
// kDiscardCacheRows finds it again by that volume_id while it is still pending.
const char* const kInsertCreateVolumeTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status, cluster_id) "
    "VALUES ($1, NULL, $2, 'create_volume', $3, 'pending', $4)";
// Sixteen parameters in the order of the Params built in createCacheRecord; the row starts
// 'provisioning' with the same eviction policy cacheEnv writes into the application's environment.
const char* const kInsertCache =
    "INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, status, volume_id, password, port, "
    "eviction_policy, tier, replica_of, cluster_key, tls_enabled, kek_id, cluster_id) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, 'provisioning', $8, $9, $10, 'allkeys-lru', $11, $12, $13, $14, $15, $16)";
// A replica's cluster is read from the primary's application, not from the primary's own row.
const char* const kSelectPrimaryCluster =
    "SELECT a.cluster_id FROM caches c JOIN apps a ON a.id = c.app_id WHERE c.id = $1";

// Cache ports are handed out one transaction at a time, as database ports
// are (their lock key is the neighbour of this one): the holder reads the
// highest port and inserts its row before the next one reads.
const char* const kLockCachePorts = db::kXactLockStatement<db::kCachePortsLockKey>.text;
// The next free port is one above the highest held, or $1 itself when no row exists: with a base
// of 7000, an empty table gives 7000 and a highest port of 7003 gives 7004.
const char* const kSelectNextCachePort = "SELECT COALESCE(MAX(port)::bigint, $1::bigint - 1) + 1 FROM caches";
// Answers whether any row, of any status, already holds port $1.
const char* const kCachePortTaken = "SELECT EXISTS (SELECT 1 FROM caches WHERE port = $1)";
// Bundles the next-port and port-taken statements with the noun that allocateStablePort uses in
// its errors.
const StablePortRule kCachePorts{kSelectNextCachePort, kCachePortTaken, "cache"};

// Limits are read from the tenant's max_caches and max_cache_memory_mib; usage counts every row
// not deleted and sums their size_mb, 0 when there are none.
const ServiceQuota kCacheQuota{"max_caches", "max_cache_memory_mib", kSelectCacheUsage, "cache quota exceeded",
                               "cache memory quota exceeded"};

// ---- passwords ----

const char* const kSelectCachePassword = "SELECT password FROM caches WHERE id = $1";
// The hidden application of a row, whose environment holds the password in plain text.
const char* const kSelectCacheApp = "SELECT app_id FROM caches WHERE id = $1";
// Stores a freshly sealed password with the key it was sealed under and stamps when the sealing
// happened.
const char* const kUpdateCachePassword =
    "UPDATE caches SET password = $1, kek_id = $2, enc_ts = now(), updated_at = now() WHERE id = $3";
// One key of the environment set, every other kept. An environment that is
// not an object of text values counts as empty.
#define QUORVEL_CACHE_ENV_WITH(value_param)                                                                  \
  "CASE WHEN jsonb_typeof(env) = 'object' AND NOT EXISTS "                                                 \
  "(SELECT 1 FROM jsonb_each(env) e WHERE jsonb_typeof(e.value) <> 'string') THEN env ELSE '{}'::jsonb END " \
  "|| jsonb_build_object($1::text, " value_param "::text)"
// Parameters: $1 the key, $2 its text value, $3 the application id; other keys are kept only when
// every value is a string.
const char* const kSetAppEnvKey = "UPDATE apps SET env = " QUORVEL_CACHE_ENV_WITH("$2") " WHERE id = $3";
// The anchor itself is left out, and the order by id makes the synchronisation run in a fixed
// order.
const char* const kSelectClusterMembers = "SELECT id FROM caches WHERE cluster_key = $1 AND id <> $2 ORDER BY id";

// ---- views ----

#define QUORVEL_CACHE_COLUMNS                                                                                    \
  "c.id, c.tenant_id, c.app_id, c.slug, c.version, c.image, c.size_mb, c.status, c.tier, c.replica_of, "         \
  "a.memory_mib, a.vcpus, c.volume_id, c.deployment_id, c.vm_ip, c.port, c.eviction_policy, c.tls_enabled, "     \
  "c.error, c.last_backup_at, c.created_at, c.updated_at"
// Newest first with the id breaking ties; rows of every status, deleted ones included, are listed.
const char* const kListCaches = "SELECT " QUORVEL_CACHE_COLUMNS
                                " FROM caches c JOIN apps a ON a.id = c.app_id "
                                "WHERE c.tenant_id = $1 ORDER BY c.created_at DESC, c.id";
// Scoped to the tenant, so another tenant's id reads as no row.
const char* const kSelectCache = "SELECT " QUORVEL_CACHE_COLUMNS
                                 " FROM caches c JOIN apps a ON a.id = c.app_id WHERE c.id = $1 AND c.tenant_id = $2";
// Not scoped to a tenant: only called with an id the caller has just created; the sealed password
// is the extra last column.
const char* const kSelectCacheSummary = "SELECT " QUORVEL_CACHE_COLUMNS
                                        ", c.password FROM caches c JOIN apps a ON a.id = c.app_id WHERE c.id = $1";
#undef QUORVEL_CACHE_COLUMNS

// ---- changes ----

const char* const kSelectCacheForChange =
    "SELECT c.app_id, c.slug, c.tls_enabled, c.version, c.size_mb, c.volume_id, c.status, t.slug AS tenant_slug "
    "FROM caches c JOIN tenants t ON t.id = c.tenant_id WHERE c.id = $1 AND c.tenant_id = $2";
// Tenant-scoped like the other change statements: zero affected rows is answered as 404.
const char* const kUpdateCacheTLS =
    "UPDATE caches SET tls_enabled = $1, updated_at = now() WHERE id = $2 AND tenant_id = $3";
const char* const kUpdateCacheVersion =
    "UPDATE caches SET version = $1, image = $2, updated_at = now() WHERE id = $3 AND tenant_id = $4";
// Reaches the application through the cache row, so the tenant check of the cache applies to its
// environment too; $1 key, $2 value, $3 cache id, $4 tenant.
const char* const kSetCacheAppEnvKey =
    "UPDATE apps SET env = " QUORVEL_CACHE_ENV_WITH("$2") " FROM caches c "
    "WHERE c.id = $3 AND c.tenant_id = $4 AND apps.id = c.app_id";
#undef QUORVEL_CACHE_ENV_WITH
// The column feeds the views; the running server reads the policy from the application's
// environment, set beside it.
const char* const kUpdateCacheEviction =
    "UPDATE caches SET eviction_policy = $1, updated_at = now() WHERE id = $2 AND tenant_id = $3";
// Only the grow path runs this; shrinking is refused before any write.
const char* const kUpdateCacheSize =
    "UPDATE caches SET size_mb = $1, updated_at = now() WHERE id = $2 AND tenant_id = $3";
// The volume row follows the cache's size so the resize task and the record agree.
const char* const kUpdateVolumeSize = "UPDATE volumes SET size_mb = $1, updated_at = now() WHERE id = $2";

// Current memory and vCPUs come from the hidden application, the base computeTarget changes from.
const char* const kSelectCacheForResize =
    "SELECT c.app_id, c.status, c.volume_id, a.memory_mib, a.vcpus "
    "FROM caches c JOIN apps a ON a.id = c.app_id WHERE c.id = $1 AND c.tenant_id = $2";

// ---- failover ----

// The first live replica of the tenant's primary, with the node of its
// deployment.
const char* const kSelectCacheReplica =
    "SELECT c.id, c.deployment_id, d.node_id FROM caches c LEFT JOIN deployments d ON d.id = c.deployment_id "
    "WHERE c.replica_of = $1 AND c.tenant_id = $2 AND c.status <> 'deleted' ORDER BY c.created_at, c.id LIMIT 1";
// The deployment must be 'running' for a promotion to be queued.
const char* const kSelectDeploymentStatus = "SELECT status FROM deployments WHERE id = $1";
// Queued for the replica's deployment on its node; unlike create_volume tasks, no cluster column
// is set.
const char* const kInsertPromoteCacheTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, $2, $3, 'promote_cache', $4, 'pending')";
// vm_ip comes back as '' rather than NULL, and node_id is NULL when the row has no deployment.
const char* const kSelectFailoverSide =
    "SELECT c.port, c.deployment_id, COALESCE(c.vm_ip, '') AS vm_ip, c.tls_enabled, d.node_id "
    "FROM caches c LEFT JOIN deployments d ON d.id = c.deployment_id WHERE c.id = $1";
// No two rows hold one port at any statement: the primary parks on 0.
const char* const kParkCachePort = "UPDATE caches SET port = 0, updated_at = now() WHERE id = $1";
// Only while the promoted row still names the old primary: a second
// completion of the same promotion changes nothing.
const char* const kPromoteCacheRow =
    "UPDATE caches SET replica_of = NULL, port = $2, updated_at = now() WHERE id = $1 AND replica_of = $3";
// Unconditional, unlike the promote statement: it runs only after the promote matched inside the
// same transaction.
const char* const kDemoteCacheRow =
    "UPDATE caches SET replica_of = $2, port = $3, updated_at = now() WHERE id = $1";
// A port-forward change on one node, tied to no deployment; its payload names action, external
// port, guest address and guest port.
const char* const kInsertCacheDnatTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "VALUES ($1, NULL, $2, 'cache_dnat', $3, 'pending')";

// ---- deletion and feeds ----

const char* const kSelectCacheForDelete =
    "SELECT app_id, volume_id, deployment_id FROM caches WHERE id = $1 AND tenant_id = $2";
// A soft delete: the row stays and only its status changes.
const char* const kMarkCacheDeleted =
    "UPDATE caches SET status = 'deleted', updated_at = now() WHERE id = $1 AND tenant_id = $2";
// Only running rows with an address; a NULL $1 returns rows of every cluster.
const char* const kSelectGatewayCaches =
    "SELECT c.id, c.slug, c.password, c.vm_ip, c.port, t.slug AS tenant_slug "
    "FROM caches c JOIN tenants t ON t.id = c.tenant_id "
    "WHERE c.status = 'running' AND c.vm_ip IS NOT NULL AND c.vm_ip <> '' "
    "AND ($1::uuid IS NULL OR c.cluster_id = $1::uuid) ORDER BY c.id";
// Stamps the backup time; the caller supplies the id.
const char* const kCacheBackupDone = "UPDATE caches SET last_backup_at = now(), updated_at = now() WHERE id = $1";
// As the database feed: the oldest running primary of the tenant in the
// booting deployment's project and cluster, for the node holding its boot
// task (tasks_deployment_node_idx).
const char* const kSelectAgentCache =
    "SELECT c.slug, c.password, c.vm_ip, t.slug AS tenant_slug "
    "FROM caches c JOIN apps sa ON sa.id = c.app_id JOIN tenants t ON t.id = c.tenant_id, "
    "deployments q JOIN apps qa ON qa.id = q.app_id "
    "WHERE c.tenant_id = $1 AND c.status = 'running' AND c.vm_ip IS NOT NULL AND c.vm_ip <> '' "
    "AND c.replica_of IS NULL AND q.id = $2 AND q.tenant_id = $1 AND sa.project_id = qa.project_id "
    "AND sa.cluster_id IS NOT DISTINCT FROM qa.cluster_id "
    "AND EXISTS (SELECT 1 FROM tasks k WHERE k.deployment_id = q.id AND k.node_id = $3 AND k.type = 'boot_vm' "
    "AND k.status IN ('claimed', 'running', 'succeeded')) "
    "ORDER BY c.created_at, c.id LIMIT 1";

// The guest ports of a cache VM: plain, and TLS when it is on.
constexpr int kGuestPort = 6379;
// The guest port a forward targets when the row has TLS on.
constexpr int kGuestTLSPort = 6380;

// The key of the hidden application's "cache-<slug>" name.
constexpr const char* kAppSlugKey = "apps_tenant_id_slug_key";

// Environment keys and default the server image reads; the default must stay one of
// evictionPolicies.
constexpr const char* kEnvEviction = "QUORVEL_CACHE_EVICTION";
constexpr const char* kEnvPassword = "QUORVEL_CACHE_REQUIREPASS";
constexpr const char* kEnvCluster = "QUORVEL_CACHE_CLUSTER";
constexpr const char* kDefaultEviction = "allkeys-lru";

// The service's name in the texts of its errors.
constexpr const char* kNoun = "cache";

// Error texts shared by every handler so clients see one wording.
constexpr const char* kErrNotFound = "cache not found";
constexpr const char* kErrInvalidID = "invalid cache id";
constexpr const char* kErrDeleted = "cache is deleted";

// The longest slug whose row names fit one label: "cache-" + slug + the
// longest suffix of the order's rows + "-" + tenant slug, the first label
// of the cache's host name.
std::size_t maxSlugBytes(const std::string& tenantSlug, std::size_t suffixBytes) {
  // The 1 counts the dash before the tenant slug: tenant "acme" with suffix "-c1-repl" gives 6 + 1
  // + 4 + 8 = 19, so the slug may use kMaxLabelBytes − 19 bytes; 0 when the fixed part alone
  // reaches the limit.
  const std::size_t fixed = std::string_view("cache-").size() + 1 + tenantSlug.size() + suffixBytes;
  return fixed >= kMaxLabelBytes ? 0 : kMaxLabelBytes - fixed;
}

// Shared by the request check and createCacheRecord so both refusals read alike.
std::string slugTooLong(std::size_t max) { return "slug must be at most " + std::to_string(max) + " characters"; }

// The host that certificates name and that connection strings and the agent feed use: slug "main",
// tenant "acme", domain d gives "cache-main-acme.d".
std::string cacheHost(const std::string& slug, const std::string& tenantSlug, const std::string& domain) {
  return "cache-" + slug + "-" + tenantSlug + "." + domain;
}

// The port is the row's stable external port, not the guest port; TLS switches only the scheme.
std::string connectionString(bool tls, const std::string& password, const std::string& slug,
                             const std::string& tenantSlug, const std::string& domain, int64_t port) {
  // The user part is empty, so the password follows the colon directly; database 0 is always
  // named.
  return std::string(tls ? "rediss" : "redis") + "://:" + password + "@" + cacheHost(slug, tenantSlug, domain) + ":" +
         std::to_string(port) + "/0";
}

// One row of the views' statements as the record, without the connection
// string.
constexpr db::JSONField kCacheRecord[] = {
    {"id", db::JSONForm::text},
    {"tenant_id", db::JSONForm::text},
    {"app_id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"version", db::JSONForm::text},
    {"image", db::JSONForm::text},
    {"size_mb", db::JSONForm::integer},
    {"status", db::JSONForm::text},
    {"tier", db::JSONForm::text},
    {"replica_of", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"memory_mib", db::JSONForm::integer},
    {"vcpus", db::JSONForm::integer},
    {"volume_id", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"deployment_id", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"vm_ip", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"port", db::JSONForm::integer},
    {"eviction_policy", db::JSONForm::text},
    {"tls_enabled", db::JSONForm::boolean},
    {"error", db::JSONForm::text, db::Omit::whenNullOrEmpty},
    {"last_backup_at", db::JSONForm::time, db::Omit::whenNull},
    {"created_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
};

// The hidden application's environment, as the server image reads it.
Json cacheEnv(const std::string& password, bool cluster) {
  // An ordered object, so keys come out in insertion order when dumped.
  Json env = Json::object();
  env[kEnvEviction] = kDefaultEviction;
  env[kEnvPassword] = password;
  // Cluster mode is set only for the cluster tier; other tiers carry just eviction and password.
  if (cluster) env[kEnvCluster] = "1";
  return env;
}

// The node of the row's volume, which the row's replica avoids; none when
// it cannot be read (the replica may then share the node).
async::Task<std::optional<std::string>> volumeNodeOf(Server& s, const ctx::Ctx& c, const std::string& cacheID) {
  // Stays empty when the lookup fails, which bestEffort logs instead of throwing.
  std::optional<std::string> node;
  auto read = [&]() -> async::Task<void> {
    const db::Params params{cacheID};
    node = (co_await s.pool().queryRow(c, kSelectCacheVolumeNode, params)).opt(0, 0);
  };
  co_await bestEffort(s.logger(), "cache order: primary volume node lookup", read);
  co_return node;
}

// Column positions are looked up by name once here and captured, so each row's call only indexes.
FeedEntry gatewayEntry(const db::Result& rows) {
  const int id = rows.column("id");
  const int slug = rows.column("slug");
  const int ip = rows.column("vm_ip");
  const int port = rows.column("port");
  const int tenantSlug = rows.column("tenant_slug");
  // Writes one object for row i; the password is passed in already opened by the feed.
  return [rows, id, slug, ip, port, tenantSlug](json::Writer& out, int i, std::string_view password) {
    out.beginObject();
    out.key("id").string(rows.view(i, id));
    out.key("slug").string(rows.view(i, slug));
    out.key("password").string(password);
    out.key("vm_ip").string(rows.view(i, ip));
    out.key("port");
    // A row with no port writes JSON null rather than failing the feed.
    if (rows.isNull(i, port)) {
      out.null();
    } else {
      out.number(rows.i64(i, port));
    }
    out.key("tenant_slug").string(rows.view(i, tenantSlug));
    out.endObject();
  };
}

// The statement, the table and column of the sealed password, and the entry builder used by
// answerPasswordFeed.
const PasswordFeed kGatewayFeed{kSelectGatewayCaches, "caches", "password", &gatewayEntry};

// What createCacheRecord committed for the rows of $1 (a JSON array of
// ids): the rows, their volumes' pending creation tasks, the volumes and the
// hidden applications, children first.
const char* const kDiscardCacheRows =
    "WITH gone AS (DELETE FROM caches WHERE id IN (SELECT u::uuid FROM json_array_elements_text($1::json) AS u)"
    " RETURNING app_id, volume_id), "
    "tasks_gone AS (DELETE FROM tasks t USING volumes v, gone g WHERE v.id = g.volume_id AND t.node_id = v.node_id "
    " AND t.type = 'create_volume' AND t.status = 'pending' AND t.payload->>'volume_id' = v.id::text RETURNING 1) "
    "SELECT app_id, volume_id FROM gone";
// Takes the volume ids the row deletion returned.
const char* const kDiscardCacheVolumes =
    "DELETE FROM volumes WHERE id IN (SELECT u::uuid FROM json_array_elements_text($1::json) AS u)";
// Limited to hidden cache applications so an id that is not one is left alone.
const char* const kDiscardCacheApps =
    "DELETE FROM apps WHERE is_cache AND id IN (SELECT u::uuid FROM json_array_elements_text($1::json) AS u)";

// Takes back the rows of a failed order. Bound to no request, so a client
// that left does not leave them behind; a failure here is logged, the
// order's own failure is what the caller answers.
async::Task<void> discardCacheRecords(Server& s, const std::vector<std::string>& ids) {
  // Nothing was made, so nothing is opened.
  if (ids.empty()) co_return;
  auto discard = [&]() -> async::Task<void> {
    // A fresh 30-second context under the background one, so the cleanup outlives the request's
    // context.
    const ctx::Ctx c = ctx::Context::withTimeout(ctx::Context::background(), std::chrono::seconds(30));
    db::Tx tx = co_await s.pool().begin(c);
    const db::Params rows{Json(ids).dump()};
    // Rows and their pending volume tasks go first; the volumes and applications they point to can
    // then be deleted.
    db::Result gone = co_await tx.exec(kDiscardCacheRows, rows);
    std::vector<std::string> apps, volumes;
    for (int i = 0; i < gone.rows(); ++i) {
      apps.push_back(gone.str(i, 0));
      // Rows without a volume add no volume id.
      if (std::optional<std::string> v = gone.opt(i, 1)) volumes.push_back(*v);
    }
    const db::Params volumeParams{Json(volumes).dump()};
    co_await tx.exec(kDiscardCacheVolumes, volumeParams);
    const db::Params appParams{Json(apps).dump()};
    co_await tx.exec(kDiscardCacheApps, appParams);
    // All three deletions commit together or not at all.
    co_await tx.commit();
  };
  co_await bestEffort(s.logger(), "cache order: discard the rows of a failed order", discard);
}

}  // namespace

// Eight policy names; allocated once and never destroyed, so it stays usable for the whole run.
const std::set<std::string>& evictionPolicies = *new std::set<std::string>{
    "allkeys-lru",  "allkeys-lfu",     "volatile-lru",    "volatile-lfu",
    "allkeys-random", "volatile-random", "volatile-ttl", "noeviction"};

// The version catalog comes straight from configuration.
async::Task<void> handleCacheVersions(Server& s, Response& w, Request&) {
  writeCatalogVersions(w, s.cfg().CacheVersions);
  co_return;
}

async::Task<void> handleCreateCache(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  std::string slug, version, tier;
  int64_t sizeMB = 0;
  bool tls = false;
  JsonRecord body;
  body.field("slug", &slug).field("version", &version).field("size_mb", &sizeMB).field("tier", &tier).field("tls", &tls);
  co_await requireJSON(r, body);

  // No tier given means "ha".
  if (tier.empty()) tier = "ha";
  // The suffix decides the slug limit so every row of the order fits: "-repl" for ha, "-c1-repl"
  // for cluster (shard numbers stay single digits), none for standalone.
  std::size_t suffixBytes = 0;  // of the order's longest row slug
  if (tier == "ha") {
    suffixBytes = std::string_view("-repl").size();
  } else if (tier == "cluster") {
    suffixBytes = std::string_view("-c1-repl").size();
  } else if (tier != "standalone") {
    co_return writeErr(w, 400, "tier must be standalone|ha|cluster");
  }
  if (!matches(labelPattern, slug)) co_return writeErr(w, 400, "slug must be lowercase alphanumeric (dashes allowed)");
  if (const std::size_t max = maxSlugBytes(t.Slug, suffixBytes); slug.size() > max) {
    co_return writeErr(w, 400, slugTooLong(max));
  }
  const std::map<std::string, std::string>& catalog = s.cfg().CacheVersions;
  if (catalog.find(version) == catalog.end()) co_return writeErr(w, 400, unsupportedVersionText("valkey", catalog));
  if (!sizeInRange(sizeMB)) co_return writeErr(w, 400, kErrSizeRange);

  // The order counts as one row of its size, whatever the tier.
  co_await guardServiceQuota(s, r, t.ID, kCacheQuota, sizeMB);
  // The id the client gets: the primary, or the first shard.
  std::string answered;
  Json event{{"cache_id", ""}, {"slug", slug}, {"version", version}, {"tier", tier}};
  // The rows of an order stand together: one that cannot be made takes
  // those made before it along, so a failed order leaves nothing behind.
  std::vector<std::string> made;
  // An id is recorded only once createCacheRecord has committed it; a record that fails left no
  // rows of its own.
  auto record = [&](std::string rowSlug, CacheRecordOptions opts) -> async::Task<std::string> {
    std::string id = co_await createCacheRecord(s, r.ctx, t, std::move(rowSlug), version, sizeMB, std::move(opts));
    made.push_back(id);
    co_return id;
  };
  // The exception is kept and handled below, since co_await cannot be used inside a catch handler.
  std::exception_ptr failed;
  try {
    if (tier == "standalone") {
      CacheRecordOptions opts;
      opts.tls = tls;
      answered = co_await record(slug, opts);
      event["cache_id"] = answered;
      co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_created", event);
    } else if (tier == "ha") {
      CacheRecordOptions primary;
      primary.tier = tier;
      primary.tls = tls;
      answered = co_await record(slug, primary);
      CacheRecordOptions replica;
      replica.tier = tier;
      replica.tls = tls;
      replica.replicaOf = answered;
      replica.avoidNode = co_await volumeNodeOf(s, r.ctx, answered);
      const std::string replicaID =
          co_await record(slug + "-repl", replica);
      // Each record was made with its own random password; the replica now takes the primary's.
      co_await syncCachePassword(s, r.ctx, replicaID, answered);
      event["cache_id"] = answered;
      event["replica_id"] = replicaID;
      co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_created", event);
    } else {
      const std::string clusterKey = auth::newUUID();
      // Three shards, each followed by a replica that copies the shard's options, so it shares the
      // cluster key and avoids the shard's volume node.
      for (int n = 1; n <= 3; ++n) {
        const std::string shardSlug = slug + "-c" + std::to_string(n);
        CacheRecordOptions shard;
        shard.tier = tier;
        shard.tls = tls;
        shard.clusterKey = clusterKey;
        const std::string shardID = co_await record(shardSlug, shard);
        if (n == 1) answered = shardID;
        CacheRecordOptions replica = shard;
        replica.avoidNode = co_await volumeNodeOf(s, r.ctx, shardID);
        co_await record(shardSlug + "-repl", replica);
      }
      event["cache_id"] = answered;
      co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_created", event);
      // Runs inside the try: a failure here also discards every row of the order.
      co_await syncClusterPasswords(s, r.ctx, clusterKey, answered);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // Every failure is discarded first; only a taken slug becomes 409, any other error leaves the
  // handler after its rows are gone.
  if (failed) {
    co_await discardCacheRecords(s, made);
    try {
      std::rethrow_exception(failed);
    } catch (const ErrCacheSlugTaken& e) {
      co_return writeErr(w, 409, e.what());
    }
  }
  // When the row cannot be read back, the answer is 201 with just the id.
  CacheSummary summary = co_await cacheSummary(s, r.ctx, t.Slug, answered);
  if (!summary.row) co_return writeJSON(w, 201, Json{{"id", answered}});
  const RecordWrite created = serviceRecord(kCacheRecord, std::move(summary.connection));
  co_await writeRecordJSON(w, r, 201, std::move(*summary.row), created);
}

// Rows of the calling tenant only, shaped by kCacheRecord.
async::Task<void> handleListCaches(Server& s, Response& w, Request& r) {
  co_await answerTenantRows(s, w, r, kListCaches, kCacheRecord);
}

// A missing or foreign id is answered with kErrNotFound by tenantServiceRow.
async::Task<void> handleGetCache(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  db::Result row = co_await tenantServiceRow(s, r.ctx, kSelectCache, id, t.ID, kErrNotFound);
  co_await writeRowJSON(w, r, 200, std::move(row), kCacheRecord);
}

// The writes of a change commit in one transaction, and one replacement
// takes all of them up: a failed step leaves none behind its 500. What
// cannot join the transaction stays outside it: the certificate of a cache
// turning TLS on is made first (files under the certificates directory, by
// the openssl program; making it again is harmless, so a rolled-back change
// leaves only a certificate a later enable reuses), and the log records and
// events come after the commit (the event log appends outside any caller's
// transaction by design).
async::Task<void> handlePatchCache(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  std::optional<std::string> version, policy;
  std::optional<int64_t> sizeMB;
  std::optional<bool> tls;
  JsonRecord body;
  body.field("version", &version).field("eviction_policy", &policy).field("size_mb", &sizeMB).field("tls", &tls);
  co_await requireJSON(r, body);
  // At least one field must be present; an empty body changes nothing.
  if (!version && !policy && !sizeMB && !tls) {
    co_return writeErr(w, 400, "version, eviction_policy, size_mb or tls required");
  }

  const db::Result row = co_await tenantServiceRow(s, r.ctx, kSelectCacheForChange, id, t.ID, kErrNotFound);
  const std::string appID = row.str(0, "app_id");
  const std::string slug = row.str(0, "slug");
  const bool storedTLS = row.boolean(0, "tls_enabled");
  const std::string storedVersion = row.str(0, "version");
  const int64_t storedSize = row.i64(0, "size_mb");
  const std::optional<std::string> volumeID = row.opt(0, "volume_id");
  const std::string status = row.str(0, "status");
  const std::string tenantSlug = row.str(0, "tenant_slug");

  // Every check that can refuse the request runs before the first write
  // or certificate, in the order the steps apply: a refused request
  // changes nothing.
  std::string image;
  if (version) {
    const std::map<std::string, std::string>& catalog = s.cfg().CacheVersions;
    const auto entry = catalog.find(*version);
    if (entry == catalog.end()) co_return writeErr(w, 400, unsupportedVersionText("valkey", catalog));
    // Only minor versions within the same major may be changed in place.
    if (majorOf(*version) != majorOf(storedVersion)) {
      co_return writeErr(w, 409, "major version upgrades must go through backup/restore");
    }
    image = entry->second;
  }
  // Any text outside evictionPolicies is refused before a write.
  if (policy && evictionPolicies.count(*policy) == 0) co_return writeErr(w, 400, "unsupported eviction policy");
  bool grow = false;
  if (sizeMB) {
    if (!sizeInRange(*sizeMB)) co_return writeErr(w, 400, kErrSizeRange);
    // Only a size change checks for a deleted row.
    if (status == "deleted") co_return writeErr(w, 409, kErrDeleted);
    if (*sizeMB < storedSize) {
      co_return writeErr(w, 400, "shrink not supported: current size is " + std::to_string(storedSize) + " MiB");
    }
    // An equal size is accepted but writes nothing and emits no event.
    grow = *sizeMB > storedSize;
    if (grow && !volumeID) co_return writeErr(w, 409, "cache has no volume yet");
  }
  // Asking for the state already stored is not a switch: no certificate, write, replacement or
  // event.
  const bool switchTLS = tls && *tls != storedTLS;

  // Turning TLS off leaves the certificate files in place.
  if (switchTLS && *tls) {
    // Issued before the flag is set: a cache never claims TLS it has no
    // certificate for.
    co_await ensureCacheCert(r.ctx, s.cfg().CertsDir, cacheHost(slug, tenantSlug, s.cfg().RouteDomain), id);
  }

  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    // Each change but a grow reaches the VM only through a replacement.
    bool replace = false;
    if (switchTLS) {
      const db::Params update{*tls, id, t.ID};
      // Returns 404 before the commit, so earlier writes of this transaction are not committed.
      if ((co_await tx.exec(kUpdateCacheTLS, update)).affected() == 0) co_return writeErr(w, 404, kErrNotFound);
      replace = true;
    }
    if (version) {
      co_await writeVersionChange(tx, kUpdateCacheVersion, *version, image, id, t.ID, appID, kErrNotFound);
      replace = true;
    }
    if (policy) {
      // The policy is stored twice: in the application's environment the server reads and in the
      // row the views read.
      const db::Params env{kEnvEviction, *policy, id, t.ID};
      if ((co_await tx.exec(kSetCacheAppEnvKey, env)).affected() == 0) co_return writeErr(w, 404, kErrNotFound);
      const db::Params update{*policy, id, t.ID};
      co_await tx.exec(kUpdateCacheEviction, update);
      replace = true;
    }
    // A grow needs no replacement: the volume task resizes storage in place.
    if (grow) {
      const db::Params update{static_cast<long long>(*sizeMB), id, t.ID};
      if ((co_await tx.exec(kUpdateCacheSize, update)).affected() == 0) co_return writeErr(w, 404, kErrNotFound);
      const db::Params volume{*volumeID};
      // The volume's node is where the resize task is sent; a volume without one fails the whole
      // change.
      const std::optional<std::string> node = (co_await tx.queryRow(kSelectVolumeNode, volume)).opt(0, 0);
      if (!node) throw std::runtime_error("cache volume " + *volumeID + " has no node");
      const db::Params volumeSize{static_cast<long long>(*sizeMB), *volumeID};
      co_await tx.exec(kUpdateVolumeSize, volumeSize);
      const Json payload{{"volume_id", *volumeID}, {"size_mb", *sizeMB}};
      const db::Params task{auth::newUUID(), *node, json::dumpText(payload)};
      co_await tx.exec(kInsertResizeVolumeTask, task);
    }
    // One replacement after every write, so the VM it boots has them all.
    if (replace) co_await replaceNewestRunning(tx, appID);
    co_await tx.commit();
  }

  // Events follow the commit, one per requested change; version and policy events are emitted even
  // when the value matched the stored one.
  if (switchTLS) {
    const Json event{{"cache_id", id}, {"tls", *tls}};
    co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_tls_changed", event);
  }
  if (version) {
    const Json event{{"cache_id", id}, {"version", *version}};
    co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_version_bump", event);
  }
  if (policy) {
    const Json event{{"cache_id", id}, {"eviction_policy", *policy}};
    co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_eviction_changed", event);
  }
  if (grow) {
    const Json event{{"cache_id", id}, {"size_mb", *sizeMB}};
    co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_resized", event);
  }
  // No body: the client reads the row again for the new state.
  writeJSON(w, 204);
}

async::Task<void> handleResizeCache(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  const ComputeResize asked = co_await readComputeResize(r);

  const db::Result row = co_await tenantServiceRow(s, r.ctx, kSelectCacheForResize, id, t.ID, kErrNotFound);
  const std::string appID = row.str(0, "app_id");
  const std::string status = row.str(0, "status");
  const std::optional<std::string> volumeID = row.opt(0, "volume_id");
  // A deleted cache cannot be resized.
  if (status == "deleted") co_return writeErr(w, 409, kErrDeleted);
  const ComputeTarget target = computeTarget(asked, row.i64(0, "memory_mib"), row.i64(0, "vcpus"));
  // Asked sizing equal to the current one writes nothing.
  if (!target.changes) co_return writeJSON(w, 204);

  // The capacity check needs the volume's node; a cache without a volume skips it.
  if (volumeID) {
    constexpr const char* kErrNoFit = "requested sizing does not fit the volume's node capacity";
    const db::Params params{*volumeID};
    db::Result placed = co_await s.pool().exec(r.ctx, kSelectVolumeNode, params);
    // No row and a NULL node both read as no node, refused as not fitting.
    const std::optional<std::string> node = placed.empty() ? std::nullopt : placed.opt(0, 0);
    if (!node) co_return writeErr(w, 409, kErrNoFit);
    const std::optional<NodeLoad> load = co_await nodeLoad(s, r.ctx, *node);
    if (!load || !headroomFits(*load, target.memoryMiB, target.vcpus)) co_return writeErr(w, 409, kErrNoFit);
  }

  {
    db::Tx tx = co_await s.pool().begin(r.ctx);
    const db::Params sizing{static_cast<long long>(target.memoryMiB), static_cast<long long>(target.vcpus), appID,
                            t.ID};
    // New sizing and the replacement that applies it commit together.
    co_await tx.exec(kUpdateAppSizing, sizing);
    co_await replaceNewestRunning(tx, appID);
    co_await tx.commit();
  }
  const Json event{{"cache_id", id}, {"memory_mib", target.memoryMiB}, {"vcpus", target.vcpus}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_resized_compute", event);
  writeComputeResized(w, target);
}

// Only queues the promotion task; the swap of rows happens later in finishCacheFailover.
async::Task<void> handlePromoteCache(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidID);
  try {
    co_await promoteCachePair(s, r.ctx, t.ID, id);
  } catch (const std::exception& e) {
    // 409 for any failure, in its own words: every refusal of the pair's
    // state and the live-task clash are what a client must see.
    if (dynamic_cast<const db::Error*>(&e) != nullptr) warnBestEffortFailed(s.logger(), "cache promote");
    co_return writeErr(w, 409, e.what());
  }
  // The event is emitted only after the task was queued.
  const Json event{{"cache_id", id}, {"trigger", "manual"}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_failover", event);
  // 202 because the promotion runs on the node after this answer.
  writeJSON(w, 202, Json{{"status", "promoting"}});
}

async::Task<void> handleDeleteCache(Server& s, Response& w, Request& r) {
  // Built once and shared by every delete request.
  static const ServiceDeletion kCache{kSelectCacheForDelete, kMarkCacheDeleted, kErrInvalidID, kErrNotFound};
  co_await deleteService(s, r, kCache);
  writeJSON(w, 204);
}

async::Task<void> handleGatewayCaches(Server& s, Response& w, Request& r) {
  co_await answerPasswordFeed(s, w, r, kGatewayFeed);
}

async::Task<void> handleCacheBackupDone(Server& s, Response& w, Request& r) {
  co_await markBackupDone(s, w, r, kCacheBackupDone, kErrInvalidID);
}

// Answers 204 when agentConnection finds no cache for the booting deployment.
async::Task<void> handleAgentCache(Server& s, Response& w, Request& r) {
  std::optional<AgentConnection> found =
      co_await agentConnection(s, r, kSelectAgentCache, "caches", "password", "cache");
  if (!found) co_return writeJSON(w, 204);
  const db::Result& row = found->row;
  // The same host form cacheHost builds.
  const std::string host =
      "cache-" + row.str(0, "slug") + "-" + row.str(0, "tenant_slug") + "." + s.cfg().RouteDomain;
  Json out = Json::object();
  out["cache_host"] = host;
  out["cache_ip"] = row.str(0, "vm_ip");
  // Plain redis on the guest port, TLS or not: inside the platform the VM
  // keeps serving plain connections there.
  out["url"] = "redis://:" + found->password + "@" + host + ":" + std::to_string(kGuestPort) + "/0";
  writeJSON(w, 200, out);
}

// Takes the oldest live replica of the primary; a cache with none, or one not yet deployed and
// running, is refused by an exception whose text the handler returns.
async::Task<void> promoteCachePair(Server& s, ctx::Ctx c, std::string tenantID, std::string cacheID) {
  const db::Params params{cacheID, tenantID};
  db::Result replica = co_await s.pool().exec(c, kSelectCacheReplica, params);
  if (replica.empty()) throw std::runtime_error("no replica for this cache (tier ha required)");
  const std::string replicaID = replica.str(0, 0);
  const std::optional<std::string> deploymentID = replica.opt(0, 1);
  const std::optional<std::string> nodeID = replica.opt(0, 2);
  // Both the deployment and its node are needed: the task is addressed to that node.
  if (!deploymentID || !nodeID) throw std::runtime_error("replica is not deployed yet");
  const db::Params deployment{*deploymentID};
  const std::string status = (co_await s.pool().queryRow(c, kSelectDeploymentStatus, deployment)).str(0, 0);
  // Any status other than 'running' is refused, and the status is named in the text.
  if (status != "running") throw std::runtime_error("replica is not running (status " + status + ")");
  const Json payload{{"deployment_id", *deploymentID}, {"cache_id", replicaID}};
  const db::Params task{auth::newUUID(), *deploymentID, *nodeID, json::dumpText(payload)};
  co_await s.pool().exec(c, kInsertPromoteCacheTask, task);
}

namespace {

// One row of a failover as it stood before the swap.
struct FailoverSide {
  // The external port the row held before the swap.
  int64_t port = 0;
  std::optional<std::string> deploymentID;
  // '' when the row has no address; then no forward task is made for it.
  std::string vmIP;
  bool tls = false;
  // Empty when the row has no deployment.
  std::optional<std::string> nodeID;  // of its deployment
};

async::Task<FailoverSide> readFailoverSide(Server& s, const ctx::Ctx& c, const std::string& id) {
  const db::Params params{id};
  db::Result row = co_await s.pool().queryRow(c, kSelectFailoverSide, params);
  // A row without a port cannot take part: its port is moved to the other row.
  if (row.isNull(0, "port")) throw std::runtime_error("cache " + id + " has no port");
  FailoverSide out;
  out.port = row.i64(0, "port");
  out.deploymentID = row.opt(0, "deployment_id");
  out.vmIP = row.str(0, "vm_ip");
  out.tls = row.boolean(0, "tls_enabled");
  out.nodeID = row.opt(0, "node_id");
  co_return out;
}

}  // namespace

async::Task<void> finishCacheFailover(Server& s, ctx::Ctx c, std::string primaryID, std::string replicaID) {
  // Both sides are read before the transaction, so the tasks name ports and addresses as they were
  // before the swap.
  const FailoverSide primary = co_await readFailoverSide(s, c, primaryID);
  const FailoverSide replica = co_await readFailoverSide(s, c, replicaID);

  {
    // The forward moves with the ports: both commit together, or neither.
    db::Tx tx = co_await s.pool().begin(c);
    const db::Params park{primaryID};
    co_await tx.exec(kParkCachePort, park);
    // The replica takes the primary's port; example: primary 7000, replica 7001 gives replica 7000
    // and primary 7001.
    const db::Params promote{replicaID, static_cast<long long>(primary.port), primaryID};
    // No match means the pair changed since the promotion began; throwing leaves the transaction
    // uncommitted.
    if ((co_await tx.exec(kPromoteCacheRow, promote)).affected() == 0) {
      throw std::runtime_error("cache " + replicaID + " is no longer the replica of " + primaryID);
    }
    // The old primary becomes the replica of the promoted row and takes the replica's old port.
    const db::Params demote{primaryID, replicaID, static_cast<long long>(replica.port)};
    co_await tx.exec(kDemoteCacheRow, demote);
    // The external port is taken off the old primary's guest on its node, at the guest port its
    // TLS setting picked.
    if (primary.nodeID && !primary.vmIP.empty()) {
      const Json payload{{"action", "remove"},
                         {"port", primary.port},
                         {"guest_ip", primary.vmIP},
                         {"guest_port", primary.tls ? kGuestTLSPort : kGuestPort}};
      const db::Params task{auth::newUUID(), *primary.nodeID, json::dumpText(payload)};
      co_await tx.exec(kInsertCacheDnatTask, task);
    }
    // The same external port now forwards to the promoted row's guest.
    if (replica.nodeID && !replica.vmIP.empty()) {
      const Json payload{{"action", "add"},
                         {"port", primary.port},
                         {"guest_ip", replica.vmIP},
                         {"guest_port", replica.tls ? kGuestTLSPort : kGuestPort}};
      const db::Params task{auth::newUUID(), *replica.nodeID, json::dumpText(payload)};
      co_await tx.exec(kInsertCacheDnatTask, task);
    }
    co_await tx.commit();
  }

  // The old primary's deployment is replaced after the commit; a replacement not created is not
  // logged.
  if (primary.deploymentID) {
    const redeploy::Replacement replacement =
        co_await redeploy::CreateReplacement(c, s.pool(), *primary.deploymentID);
    if (replacement.created) {
      s.logger().info("cache failover: old primary redeployed as replica",
                      {{"primary", primaryID}, {"replica", replicaID}});
    }
  }
}

// Every failure before the commit leaves no row; the returned id is committed.
async::Task<std::string> createCacheRecord(Server& s, ctx::Ctx c, model::Tenant tenant, std::string slug,
                                           std::string version, int64_t sizeMB, CacheRecordOptions opts) {
  const std::map<std::string, std::string>& catalog = s.cfg().CacheVersions;
  const auto entry = catalog.find(version);
  if (entry == catalog.end()) throw std::runtime_error("unsupported valkey version");
  // The row's slug already carries any suffix, so the suffix allowance here is 0.
  if (const std::size_t max = maxSlugBytes(tenant.Slug, 0); slug.size() > max) {
    throw std::runtime_error(slugTooLong(max));
  }
  // The image reference comes from the catalog entry passed through RegistryRef.
  const std::string image = s.cfg().RegistryRef(entry->second);

  std::optional<std::string> cluster;
  if (opts.replicaOf) {
    // An unreadable cluster counts as none: the record is refused below.
    auto readCluster = [&]() -> async::Task<void> {
      const db::Params params{*opts.replicaOf};
      cluster = (co_await s.pool().queryRow(c, kSelectPrimaryCluster, params)).opt(0, 0);
    };
    co_await bestEffort(s.logger(), "cache record: primary cluster lookup", readCluster);
    // An empty cluster id or the zero UUID counts as no cluster, as does a lookup that failed.
    if (!cluster || cluster->empty() || *cluster == model::kZeroUUID) {
      throw std::runtime_error("primary cache has no execution cluster");
    }
  } else {
    // Primaries and standalone rows take the tenant's default cluster.
    cluster = co_await defaultClusterForRow(s, c, tenant.ID);
  }

  // The replica's avoidNode is handed to placement, so the pair lands on different nodes when one
  // is free.
  const std::optional<std::string> node = co_await fleet::pickStorageNodeExclude(s, c, *cluster, opts.avoidNode);
  if (!node) throw std::runtime_error("no healthy node available to host the cache");

  // Sealed before the transaction opens, so sealing holds no connection of it.
  const std::string password = auth::randToken(kPasswordBytes);
  const Server::StoredSecret sealed = co_await sealPassword(s, c, password, kNoun);

  // The application, volume, task and row in one transaction: a failure
  // leaves none of them, so no storage is made for nothing and the slug
  // stays free.
  const std::string id = auth::newUUID();
  const std::string appID = auth::newUUID();
  const std::string volumeID = auth::newUUID();
  {
    db::Tx tx = co_await s.pool().begin(c);
    // The plain password goes into the application's environment; the row keeps only the sealed
    // form.
    const db::Params app{appID, tenant.ID, "cache-" + slug, image,
                         json::dumpText(cacheEnv(password, opts.tier == "cluster"))};
    try {
      co_await tx.exec(kInsertCacheApp, app);
    } catch (const db::Error& e) {
      // Only the violation of the application slug key becomes ErrCacheSlugTaken, which the order
      // answers with 409.
      if (e.isUniqueViolation(kAppSlugKey)) throw ErrCacheSlugTaken();
      throw;
    }
    const db::Params volume{volumeID, tenant.ID, appID, static_cast<long long>(sizeMB), *node, *cluster};
    co_await tx.exec(kInsertCacheVolume, volume);
    const Json payload{{"volume_id", volumeID}, {"size_mb", sizeMB}};
    const db::Params task{auth::newUUID(), *node, json::dumpText(payload), *cluster};
    co_await tx.exec(kInsertCreateVolumeTask, task);
    // The certificate is part of a TLS cache: made before the commit, its
    // failure rolls the rows back and the slug stays free for a retry.
    if (opts.tls) {
      co_await ensureCacheCert(c, s.cfg().CertsDir, cacheHost(slug, tenant.Slug, s.cfg().RouteDomain), id);
    }

    // Taken last, so the lock is held only from the port's read to the commit.
    co_await tx.exec(kLockCachePorts);
    const int64_t port = co_await allocateStablePort(tx, kCachePorts, s.cfg().CachePortBase);
    // Order matches $1..$16 of kInsertCache.
    const db::Params row{id,
                         tenant.ID,
                         appID,
                         slug,
                         version,
                         image,
                         static_cast<long long>(sizeMB),
                         volumeID,
                         sealed.text,
                         static_cast<long long>(port),
                         opts.tier,
                         db::Param(opts.replicaOf),
                         db::Param(opts.clusterKey),
                         opts.tls,
                         sealed.kekID,
                         *cluster};
    co_await tx.exec(kInsertCache, row);
    co_await tx.commit();
  }
  co_return id;
}

// Gives the target row and its application the source row's password, sealed anew.
async::Task<void> syncCachePassword(Server& s, ctx::Ctx c, std::string targetID, std::string sourceID) {
  const db::Params source{sourceID};
  std::string stored = (co_await s.pool().queryRow(c, kSelectCachePassword, source)).str(0, 0);
  crypto::Result<std::string> plain = co_await s.unwrapSecret(c, std::nullopt, "caches", sourceID, std::move(stored));
  // The error text names only the error type, never the secret.
  if (plain.err) throw std::runtime_error(std::string("unwrap cache password: ") + crypto::errType(plain.err));
  const Server::StoredSecret sealed = co_await sealPassword(s, c, plain.value, kNoun);

  const db::Params target{targetID};
  // The target's row is updated first, then the environment of its application.
  const std::string appID = (co_await s.pool().queryRow(c, kSelectCacheApp, target)).str(0, 0);
  const db::Params row{sealed.text, sealed.kekID, targetID};
  co_await s.pool().exec(c, kUpdateCachePassword, row);
  const db::Params env{kEnvPassword, plain.value, appID};
  co_await s.pool().exec(c, kSetAppEnvKey, env);
}

async::Task<void> syncClusterPasswords(Server& s, ctx::Ctx c, std::string clusterKey, std::string anchorID) {
  // The ids are read whole first: no pooled connection is held while each
  // synchronisation waits for connections of its own.
  const db::Params params{clusterKey, anchorID};
  db::Result members = co_await s.pool().exec(c, kSelectClusterMembers, params);
  // Each member, the anchor excluded, gets the anchor's password in turn.
  for (int i = 0; i < members.rows(); ++i) co_await syncCachePassword(s, c, members.str(i, 0), anchorID);
}

async::Task<CacheSummary> cacheSummary(Server& s, ctx::Ctx c, std::string tenantSlug, std::string id) {
  CacheSummary out;
  // The row was written a moment ago; when it cannot be read back, the
  // answer holds what is known.
  auto read = [&]() -> async::Task<void> {
    const db::Params params{id};
    out.row = co_await s.pool().queryRow(c, kSelectCacheSummary, params);
  };
  // When the read fails, the row is cleared and the caller answers with the id alone.
  if (!co_await bestEffort(s.logger(), "cache order: summary of the new row", read)) {
    out.row.reset();
    co_return out;
  }
  const db::Result& row = *out.row;
  std::string stored = row.str(0, "password");
  // An empty stored password or one that cannot be opened returns the row without a connection
  // string.
  if (stored.empty()) co_return out;
  crypto::Result<std::string> password = co_await s.unwrapSecret(c, std::nullopt, "caches", id, std::move(stored));
  if (password.err) co_return out;
  // A NULL port becomes 0 in the connection string.
  const int64_t port = row.isNull(0, "port") ? 0 : row.i64(0, "port");
  out.connection = connectionString(row.boolean(0, "tls_enabled"), password.value, row.str(0, "slug"), tenantSlug,
                                    s.cfg().RouteDomain, port);
  co_return out;
}

}  // namespace quorvel::api::services
