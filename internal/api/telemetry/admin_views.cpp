// The single-datacenter administration views.
#include "internal/api/telemetry/admin_views.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/json/json.h"
#include "internal/json/writer.h"

namespace quorvel::api::telemetry {

namespace {

using db::JSONForm;
using db::Omit;

// ---- overview: one single-number statement per count ----

const char* const kCountTenants = "SELECT count(*) FROM tenants";
// Every statement taking $1 is run once for each entry of its status list below, through
// countByStatus, so a status left out of a list is never counted and each listed one appears as a
// key even at 0.
const char* const kCountNodes = "SELECT count(*) FROM nodes WHERE status = $1";
const char* const kCountDeployments = "SELECT count(*) FROM deployments WHERE status = $1";
// Only running deployments are split by health; the results join the deployment counts under keys
// such as health_healthy.
const char* const kCountRunningByHealth = "SELECT count(*) FROM deployments WHERE status = 'running' AND health = $1";
const char* const kCountDatabases = "SELECT count(*) FROM databases WHERE status = $1";
const char* const kCountCaches = "SELECT count(*) FROM caches WHERE status = $1";
const char* const kCountBuckets = "SELECT count(*) FROM s3_buckets WHERE status = $1";
const char* const kCountSecretsPools = "SELECT count(*) FROM secrets_pools WHERE status = $1";
// Sealed is a flag apart from status, so this count sits beside the status keys as "sealed" and
// may overlap any of them.
const char* const kCountSealedSecretsPools = "SELECT count(*) FROM secrets_pools WHERE sealed";
const char* const kCountStoragePools = "SELECT count(*) FROM s3_pools WHERE status = $1";
const char* const kCountPendingTasks = "SELECT count(*) FROM tasks WHERE status = 'pending'";
// Reads the same rows as deployments.running, in its own statement, and is answered as
// running_vms.
const char* const kCountRunningDeployments = "SELECT count(*) FROM deployments WHERE status = 'running'";
// Deleted databases count too: their last backup is still the newest one
// taken here.
const char* const kSelectLastBackupAge =
    "SELECT extract(epoch FROM now() - max(last_backup_at))::float8 FROM databases";

constexpr const char* kNodeStatuses[] = {"ready", "draining", "dead"};
constexpr const char* kDeploymentStatuses[] = {"pending", "scheduled", "booting", "running",
                                               "stopping", "stopped", "failed"};
constexpr const char* kHealths[] = {"unknown", "healthy", "unhealthy"};
// Shared by databases, caches, secrets pools and storage pools; buckets use their own list with
// ready in place of running, and none of the lists counts deleted rows.
constexpr const char* kServiceStatuses[] = {"provisioning", "running", "degraded"};
constexpr const char* kBucketStatuses[] = {"provisioning", "ready", "degraded"};

// ---- lists: one statement each ----

// Every figure of a tenant comes from one grouped pass over its table,
// joined by tenant, so the answer costs the same few scans for any number
// of tenants. The limits are written as the base64 of their stored text
// (encode breaks lines every 76 characters; the answer holds one line).
const char* const kListTenants =
    "WITH app_counts AS (SELECT tenant_id, count(*) AS n FROM apps GROUP BY tenant_id),"
    " deployment_counts AS (SELECT tenant_id, count(*) AS n FROM deployments WHERE status = 'running'"
    "  GROUP BY tenant_id),"
    " database_counts AS (SELECT tenant_id, count(*) AS n FROM databases WHERE status = 'running'"
    "  GROUP BY tenant_id),"
    " cache_counts AS (SELECT tenant_id, count(*) AS n, sum(size_mb) AS mib FROM caches WHERE status = 'running'"
    "  GROUP BY tenant_id),"
    " cache_used AS (SELECT c.tenant_id, sum(m.used) AS mib FROM caches c"
    "  JOIN deployments d ON d.app_id = c.app_id"
    "  CROSS JOIN LATERAL (SELECT cache_used_memory_mib AS used FROM vm_metrics v"
    "   WHERE v.vm_id = d.vm_id AND v.cache_used_memory_mib IS NOT NULL ORDER BY v.ts DESC LIMIT 1) m"
    "  GROUP BY c.tenant_id),"
    " bucket_counts AS (SELECT tenant_id, count(*) FILTER (WHERE status = 'ready') AS ready,"
    "  sum(usage_bytes) FILTER (WHERE status <> 'deleted') AS used FROM s3_buckets GROUP BY tenant_id)"
    " SELECT t.id, t.name, t.slug, translate(encode(convert_to(t.limits::text, 'UTF8'), 'base64'), E'\\n', '')"
    " AS limits, t.created_at, coalesce(a.n, 0) AS apps, coalesce(dp.n, 0) AS deployments_running,"
    " coalesce(db.n, 0) AS databases_running, coalesce(c.n, 0) AS caches_running,"
    " coalesce(c.mib, 0) AS caches_memory_mib, coalesce(cu.mib, 0) AS caches_used_memory_mib,"
    " coalesce(b.ready, 0) AS buckets_running, div(coalesce(b.used, 0), 1048576) AS storage_used_mib"
    " FROM tenants t LEFT JOIN app_counts a ON a.tenant_id = t.id"
    " LEFT JOIN deployment_counts dp ON dp.tenant_id = t.id LEFT JOIN database_counts db ON db.tenant_id = t.id"
    " LEFT JOIN cache_counts c ON c.tenant_id = t.id LEFT JOIN cache_used cu ON cu.tenant_id = t.id"
    " LEFT JOIN bucket_counts b ON b.tenant_id = t.id"
    " ORDER BY t.created_at DESC, t.id";
// Each name matches an alias of kListTenants. storage_used_mib is whole MiB rounded down by div,
// so 3145727 bytes of usage read 2; buckets_running counts only ready buckets, while usage adds
// every bucket that is not deleted.
constexpr db::JSONField kTenantFields[] = {
    {"id", JSONForm::text},
    {"name", JSONForm::text},
    {"slug", JSONForm::text},
    {"limits", JSONForm::text},
    {"created_at", JSONForm::time},
    {"apps", JSONForm::integer},
    {"deployments_running", JSONForm::integer},
    {"databases_running", JSONForm::integer},
    {"caches_running", JSONForm::integer},
    {"caches_memory_mib", JSONForm::integer},
    {"caches_used_memory_mib", JSONForm::integer},
    {"buckets_running", JSONForm::integer},
    {"storage_used_mib", JSONForm::integer},
};

// The lateral join takes each app's newest deployment only; an app with none gets null status and
// health, which kAppFields leaves out. The 200 newest apps are listed, id breaking ties of
// created_at so rows with equal times keep a fixed order.
const char* const kListApps =
    "SELECT a.id, a.name, a.slug, a.image, a.port, a.memory_mib, a.vcpus, a.restart_policy, a.is_database,"
    " t.slug AS tenant_slug, a.created_at, d.status, d.health"
    " FROM apps a JOIN tenants t ON t.id = a.tenant_id"
    " LEFT JOIN LATERAL (SELECT status, health FROM deployments WHERE app_id = a.id"
    "  ORDER BY created_at DESC LIMIT 1) d ON true"
    " ORDER BY a.created_at DESC, a.id LIMIT 200";
constexpr db::JSONField kAppFields[] = {
    {"id", JSONForm::text},
    {"name", JSONForm::text},
    {"slug", JSONForm::text},
    {"image", JSONForm::text},
    {"port", JSONForm::integer},
    {"memory_mib", JSONForm::integer},
    {"vcpus", JSONForm::integer},
    {"restart_policy", JSONForm::text},
    {"is_database", JSONForm::boolean},
    {"tenant_slug", JSONForm::text},
    {"created_at", JSONForm::time},
    {"status", JSONForm::text, Omit::whenNull},
    {"health", JSONForm::text, Omit::whenNull},
};

// Inner joins to apps and tenants drop any deployment whose app or tenant row is missing; the 200
// newest are listed.
const char* const kListDeployments =
    "SELECT d.id, d.status, d.vm_id, d.vm_ip, d.attempts, d.error, d.health, a.slug AS app_slug,"
    " t.slug AS tenant_slug, d.created_at, d.updated_at"
    " FROM deployments d JOIN apps a ON a.id = d.app_id JOIN tenants t ON t.id = d.tenant_id"
    " ORDER BY d.created_at DESC, d.id LIMIT 200";
// health carries no Omit, unlike vm_id, vm_ip and error, which are left out when null.
constexpr db::JSONField kDeploymentFields[] = {
    {"id", JSONForm::text},
    {"status", JSONForm::text},
    {"vm_id", JSONForm::text, Omit::whenNull},
    {"vm_ip", JSONForm::text, Omit::whenNull},
    {"attempts", JSONForm::integer},
    {"error", JSONForm::text, Omit::whenNull},
    {"health", JSONForm::text},
    {"app_slug", JSONForm::text},
    {"tenant_slug", JSONForm::text},
    {"created_at", JSONForm::time},
    {"updated_at", JSONForm::time},
};

// The 100 newest tasks of every type, with no join, so tasks without a deployment are listed too
// and answer with deployment_id left out.
const char* const kListTasks =
    "SELECT id, deployment_id, node_id, type, status, attempt, error, created_at, finished_at"
    " FROM tasks ORDER BY created_at DESC, id LIMIT 100";
constexpr db::JSONField kTaskFields[] = {
    {"id", JSONForm::text},
    {"deployment_id", JSONForm::text, Omit::whenNull},
    {"node_id", JSONForm::text},
    {"type", JSONForm::text},
    {"status", JSONForm::text},
    {"attempt", JSONForm::integer},
    {"error", JSONForm::text, Omit::whenNull},
    {"created_at", JSONForm::time},
    {"finished_at", JSONForm::time, Omit::whenNull},
};

// Volumes come only with an app and tenant row to name them by slug; the 200 newest are listed.
const char* const kListVolumes =
    "SELECT v.id, v.size_mb, v.status, v.error, a.slug AS app_slug, t.slug AS tenant_slug,"
    " v.created_at"
    " FROM volumes v JOIN apps a ON a.id = v.app_id JOIN tenants t ON t.id = v.tenant_id"
    " ORDER BY v.created_at DESC, v.id LIMIT 200";
constexpr db::JSONField kVolumeFields[] = {
    {"id", JSONForm::text},
    {"size_mb", JSONForm::integer},
    {"status", JSONForm::text},
    {"error", JSONForm::text, Omit::whenNull},
    {"app_slug", JSONForm::text},
    {"tenant_slug", JSONForm::text},
    {"created_at", JSONForm::time},
};

// The order expression is the one of caches_attention_idx.
const char* const kListCaches =
    "SELECT c.id, c.slug, c.version, c.size_mb, c.status, c.port, c.vm_ip, c.error, c.last_backup_at,"
    " c.created_at, t.slug AS tenant_slug, d.node_id, d.vm_id"
    " FROM caches c JOIN tenants t ON t.id = c.tenant_id LEFT JOIN deployments d ON d.id = c.deployment_id"
    " ORDER BY (CASE c.status WHEN 'degraded' THEN 0 WHEN 'provisioning' THEN 1 ELSE 2 END), c.created_at DESC, c.id"
    " LIMIT 200";
// Split around "port", which is written as null when absent.
constexpr db::JSONField kCacheFieldsBeforePort[] = {
    {"id", JSONForm::text},
    {"slug", JSONForm::text},
    {"version", JSONForm::text},
    {"size_mb", JSONForm::integer},
    {"status", JSONForm::text},
};
// Written straight after port by writeCache; node_id and vm_id come from the left-joined
// deployment and are left out for a cache without one.
constexpr db::JSONField kCacheFieldsAfterPort[] = {
    {"vm_ip", JSONForm::text, Omit::whenNull},
    {"error", JSONForm::text, Omit::whenNull},
    {"last_backup_at", JSONForm::time, Omit::whenNull},
    {"created_at", JSONForm::time},
    {"tenant_slug", JSONForm::text},
    {"node_id", JSONForm::text, Omit::whenNull},
    {"vm_id", JSONForm::text, Omit::whenNull},
};

// The event types of the alerts view; the list matches the predicate of
// events_alert_idx, so the newest rows come from that index.
const char* const kListAlerts =
    "SELECT id, tenant_id, type, payload, created_at FROM events"
    " WHERE type IN ('database_degraded', 'cache_degraded', 'storage_high_usage', 'database_cpu_high',"
    " 'backup_stale', 'cache_failover', 'app_unhealthy', 'app_health_recovered', 'db_failover',"
    " 'secrets_pool_sealed', 'secrets_pool_unsealed', 's3_pool_degraded', 's3_pool_recovered',"
    " 'bucket_provision_failed')"
    " ORDER BY created_at DESC, id LIMIT 100";
// payload is written in its document form, and tenant_id is left out when the event row has none.
constexpr db::JSONField kAlertFields[] = {
    {"id", JSONForm::text},
    {"tenant_id", JSONForm::text, Omit::whenNull},
    {"type", JSONForm::text},
    {"payload", JSONForm::document},
    {"created_at", JSONForm::time},
};

// ---- metrics: $1 is the start of the retention window ----

const char* const kSelectTraffic =
    "SELECT floor(extract(epoch FROM ts) * 1000)::bigint, sum(requests)::bigint, sum(errors)::bigint"
    " FROM app_metrics WHERE ts >= $1::timestamptz GROUP BY ts ORDER BY ts";
// A VM is placed on a node through its deployment with a node; should two
// deployments name one VM, the newest decides, so no VM counts twice.
#define QUORVEL_PLACED_VMS                                                                    \
  "placed AS (SELECT DISTINCT ON (vm_id) vm_id, node_id FROM deployments"                     \
  " WHERE vm_id IS NOT NULL AND node_id IS NOT NULL ORDER BY vm_id, created_at DESC)"
// Each VM's newest sample within the window, summed or averaged per node of its placement. A VM
// with no sample since $1, or with no placed deployment, counts nowhere; cpu_pct and disk_used_pct
// are plain means over VMs, so a 1-vCPU VM at 90% and a 16-vCPU VM at 10% average 50.
const char* const kSelectNodeFigures =
    "WITH " QUORVEL_PLACED_VMS ","
    " newest AS (SELECT DISTINCT ON (vm_id) vm_id, vcpus, mem_mib, mem_used_mib, cpu_pct, disk_used_pct"
    "  FROM vm_metrics WHERE ts >= $1::timestamptz ORDER BY vm_id, ts DESC)"
    " SELECT p.node_id, count(DISTINCT n.vm_id) AS vms, sum(n.vcpus)::bigint AS vcpus,"
    " sum(n.mem_mib)::bigint AS mem_mib, sum(n.mem_used_mib)::bigint AS mem_used_mib, avg(n.cpu_pct) AS cpu_pct,"
    " avg(n.disk_used_pct) AS disk_used_pct"
    " FROM newest n JOIN placed p ON p.vm_id = n.vm_id GROUP BY p.node_id ORDER BY p.node_id";
// Every sample in the window, not only the newest, grouped by node and minute. The percentages are
// means times 100, truncated, so 12.345 becomes 1234; the memory figures sum every sample of the
// node's VMs within the minute.
const char* const kSelectNodeSeries =
    "WITH " QUORVEL_PLACED_VMS
    " SELECT p.node_id, floor(extract(epoch FROM date_trunc('minute', m.ts)) * 1000)::bigint AS minute,"
    " trunc(avg(m.cpu_pct) * 100)::bigint AS cpu_pct_x100, sum(m.mem_used_mib)::bigint AS mem_used_mib,"
    " sum(m.mem_mib)::bigint AS mem_mib, trunc(avg(m.disk_used_pct) * 100)::bigint AS disk_used_pct_x100"
    " FROM vm_metrics m JOIN placed p ON p.vm_id = m.vm_id WHERE m.ts >= $1::timestamptz"
    " GROUP BY p.node_id, minute ORDER BY p.node_id, minute";
#undef QUORVEL_PLACED_VMS

// The list of one statement's rows, each a record of the fields.
async::Task<void> answerRows(Server& s, Response& w, Request& r, const char* sql, std::span<const db::JSONField> fields) {
  // A failed read throws out of the handler, unlike the overview's counts, before any of the
  // answer is written.
  db::Result rows = co_await s.pool().exec(r.ctx, sql);
  co_await writeRowsJSON(w, r, 200, std::move(rows), fields);
}

// A single count; a failure reads 0, as the overview promises.
async::Task<long long> countOrZero(Server& s, const ctx::Ctx& c, const char* sql, const db::Params& params) {
  // An empty result also reads 0; the error itself is not logged, only which figure failed.
  try {
    db::Result rows = co_await s.pool().exec(c, sql, params);
    co_return rows.empty() ? 0 : rows.i64(0, 0);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "overview count");
    co_return 0;
  }
}

// Counts of one table by status, keys sorted (the overview's inner objects).
async::Task<std::map<std::string, long long>> countByStatus(Server& s, const ctx::Ctx& c, const char* sql,
                                                           std::span<const char* const> statuses,
                                                           std::string_view keyPrefix = {}) {
  // Each status is its own statement, awaited in turn, keyed by keyPrefix followed by the status;
  // the std::map keeps keys sorted, so "health_unknown" comes after "health_healthy".
  std::map<std::string, long long> counts;
  for (const char* status : statuses) {
    const db::Params params{status};
    counts[std::string(keyPrefix) + status] = co_await countOrZero(s, c, sql, params);
  }
  co_return counts;
}

// port is the number of the "port" column in the rows.
void writeCache(json::Writer& out, const db::Result& rows, int i, int port) {
  out.beginObject();
  db::writeFields(out, rows, i, kCacheFieldsBeforePort);
  out.key("port");
  // port is a column number from the caller, so this works only with rows of kListCaches; a null
  // port is written as null instead of being left out.
  if (rows.isNull(i, port)) {
    out.null();
  } else {
    out.number(rows.i64(i, port));
  }
  db::writeFields(out, rows, i, kCacheFieldsAfterPort);
  out.endObject();
}

// The three results of handleAdminMetrics, held by shared pointer so the stream's write function
// keeps them alive for as long as writing takes.
struct MetricsRows {
  db::Result traffic;
  db::Result nodes;
  db::Result series;
};

// Writes one object of traffic, nodes and node_series, flushing whenever the stream's buffer is
// full so a long window need not be held whole in memory.
async::Task<void> writeMetrics(http::JSONStream& out, std::shared_ptr<const MetricsRows> m) {
  json::Writer& j = out.json();
  j.beginObject();
  j.key("traffic").beginArray();
  for (int i = 0; i < m->traffic.rows(); ++i) {
    // Each traffic point is [epoch milliseconds, requests, errors], summed over all apps reporting
    // at that exact timestamp.
    j.beginArray().number(m->traffic.i64(i, 0)).number(m->traffic.i64(i, 1)).number(m->traffic.i64(i, 2)).endArray();
    if (out.full()) co_await out.flush();
  }
  j.endArray();
  j.key("nodes").beginObject();
  const db::Result& nodes = m->nodes;
  // Column numbers are looked up once, outside the loop, and the node id becomes the key of its
  // object.
  const int node = nodes.column("node_id");
  const int vms = nodes.column("vms");
  const int vcpus = nodes.column("vcpus");
  const int memMiB = nodes.column("mem_mib");
  const int memUsedMiB = nodes.column("mem_used_mib");
  const int cpuPct = nodes.column("cpu_pct");
  const int diskUsedPct = nodes.column("disk_used_pct");
  for (int i = 0; i < nodes.rows(); ++i) {
    j.key(nodes.view(i, node)).beginObject();
    j.key("vms").number(nodes.i64(i, vms));
    j.key("vcpus").number(nodes.i64(i, vcpus));
    j.key("mem_mib").number(nodes.i64(i, memMiB));
    j.key("mem_used_mib").number(nodes.i64(i, memUsedMiB));
    // The averages are read as floats; the sums as integers, since the statement casts them to
    // bigint.
    j.key("cpu_pct").number(nodes.f64(i, cpuPct));
    j.key("disk_used_pct").number(nodes.f64(i, diskUsedPct));
    j.endObject();
    if (out.full()) co_await out.flush();
  }
  j.endObject();
  // Rows come ordered by node, then minute: one array per run of a node.
  j.key("node_series").beginObject();
  const db::Result& series = m->series;
  const int seriesNode = series.column("node_id");
  // A point is [minute, cpu % x 100, memory used, memory, disk % x 100].
  const int point[] = {series.column("minute"), series.column("cpu_pct_x100"), series.column("mem_used_mib"),
                       series.column("mem_mib"), series.column("disk_used_pct_x100")};
  for (int i = 0; i < series.rows(); ++i) {
    // A new array opens whenever the node id differs from the row before, which holds together
    // only because the statement orders by node_id first; rows of one node out of order would
    // repeat its key.
    if (i == 0 || series.view(i, seriesNode) != series.view(i - 1, seriesNode)) {
      if (i > 0) j.endArray();
      j.key(series.view(i, seriesNode)).beginArray();
    }
    j.beginArray();
    for (const int col : point) j.number(series.i64(i, col));
    j.endArray();
    if (out.full()) co_await out.flush();
  }
  // With no rows no array was opened, so none is closed.
  if (series.rows() > 0) j.endArray();
  j.endObject();
  j.endObject();
}

}  // namespace

// Each figure is read in turn, and a failed count reads 0 rather than failing the answer;
// ordered_json keeps the top-level keys in the order written here.
async::Task<void> handleAdminOverview(Server& s, Response& w, Request& r) {
  const ctx::Ctx c = r.ctx;
  const db::Params none;
  nlohmann::ordered_json answer;
  answer["tenants"] = co_await countOrZero(s, c, kCountTenants, none);
  answer["nodes"] = co_await countByStatus(s, c, kCountNodes, kNodeStatuses);
  std::map<std::string, long long> deployments = co_await countByStatus(s, c, kCountDeployments, kDeploymentStatuses);
  std::map<std::string, long long> healths = co_await countByStatus(s, c, kCountRunningByHealth, kHealths, "health_");
  // The health_ prefix keeps these keys apart from the status names, so merge moves every one of
  // them.
  deployments.merge(healths);
  answer["deployments"] = deployments;
  answer["databases"] = co_await countByStatus(s, c, kCountDatabases, kServiceStatuses);
  answer["caches"] = co_await countByStatus(s, c, kCountCaches, kServiceStatuses);
  answer["s3"] = co_await countByStatus(s, c, kCountBuckets, kBucketStatuses);
  std::map<std::string, long long> secretsPools = co_await countByStatus(s, c, kCountSecretsPools, kServiceStatuses);
  // Added after the status counts, as the one key of secrets_pools not taken from
  // kServiceStatuses.
  secretsPools["sealed"] = co_await countOrZero(s, c, kCountSealedSecretsPools, none);
  answer["secrets_pools"] = secretsPools;
  answer["s3_pools"] = co_await countByStatus(s, c, kCountStoragePools, kServiceStatuses);
  answer["pending_tasks"] = co_await countOrZero(s, c, kCountPendingTasks, none);
  answer["running_vms"] = co_await countOrZero(s, c, kCountRunningDeployments, none);
  try {
    db::Result age = co_await s.pool().exec(c, kSelectLastBackupAge);
    // The age is null when no database has a backup time, since max over none is null; the key is
    // then left out.
    if (!age.empty() && !age.isNull(0, 0)) answer["last_backup_age_s"] = age.f64(0, 0);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "overview: last backup age");
    // No age is shown rather than a wrong one.
  }
  writeJSON(w, 200, answer);
}

async::Task<void> handleAdminTenants(Server& s, Response& w, Request& r) {
  co_await answerRows(s, w, r, kListTenants, kTenantFields);
}

async::Task<void> handleAdminApps(Server& s, Response& w, Request& r) {
  co_await answerRows(s, w, r, kListApps, kAppFields);
}

async::Task<void> handleAdminDeployments(Server& s, Response& w, Request& r) {
  co_await answerRows(s, w, r, kListDeployments, kDeploymentFields);
}

async::Task<void> handleAdminTasks(Server& s, Response& w, Request& r) {
  co_await answerRows(s, w, r, kListTasks, kTaskFields);
}

async::Task<void> handleAdminVolumes(Server& s, Response& w, Request& r) {
  co_await answerRows(s, w, r, kListVolumes, kVolumeFields);
}

async::Task<void> handleAdminCaches(Server& s, Response& w, Request& r) {
  // Caches come degraded first, then provisioning, then the rest, newest first within each, 200 at
  // most.
  db::Result rows = co_await s.pool().exec(r.ctx, kListCaches);
  const int port = rows.column("port");
  // The port column is looked up once, from the result before it moves, and captured by value for
  // every record.
  const RecordWrite record = [port](json::Writer& out, const db::Result& rows, int i) {
    writeCache(out, rows, i, port);
  };
  co_await writeRecordsJSON(w, r, 200, std::move(rows), record);
}

async::Task<void> handleAdminAlerts(Server& s, Response& w, Request& r) {
  co_await answerRows(s, w, r, kListAlerts, kAlertFields);
}

async::Task<void> handleAdminMetrics(Server& s, Response& w, Request& r) {
  // The window starts MetricsRetention before now, sent as UTC text and cast in each statement;
  // for a 24-hour retention at 12:00, samples from 12:00 the previous day on are read.
  const auto since = std::chrono::system_clock::now() -
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(s.cfg().MetricsRetention);
  const db::Params window{json::formatTimeUTC(since)};
  auto m = std::make_shared<MetricsRows>();
  // The three reads run one after another; any failure throws before any byte of the answer is
  // written.
  m->traffic = co_await s.pool().exec(r.ctx, kSelectTraffic, window);
  m->nodes = co_await s.pool().exec(r.ctx, kSelectNodeFigures, window);
  m->series = co_await s.pool().exec(r.ctx, kSelectNodeSeries, window);
  // Made const before capture so the writer only reads the results; copies of the lambda share one
  // MetricsRows.
  std::shared_ptr<const MetricsRows> rows = std::move(m);
  const JSONWrite write = [rows](http::JSONStream& out) { return writeMetrics(out, rows); };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::telemetry
