// Both views read their blocks one by one and answer with what they got: a
// block whose statement fails is empty, zero or null, and only a path that
// names no record refuses the request. Each block is one statement however
// many hosts the cluster has.
#include "internal/api/noc/views/detail.h"

#include <array>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/noc/host_telemetry.h"
#include "internal/api/noc/views/block_read.h"
#include "internal/api/noc/views/figures.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"

namespace quorvel::api::noc::views {

namespace {

using Clock = std::chrono::system_clock;

// Stored documents go out as the bytes of their text, base64 (PostgreSQL
// breaks base64 into lines, which the answer must not carry).
#define QUORVEL_BASE64_TEXT(doc) "translate(encode(convert_to(" doc "::text, 'UTF8'), 'base64'), E'\\n', '')"

// ---- datacenter ----

const char* const kSelectDatacenter = "SELECT slug, name, status FROM datacenters WHERE id = $1";
// Read with Rows::any, so a datacenter without a whitelabel row gives an empty result rather than
// a failure; writeDatacenter then writes empty strings and false.
const char* const kSelectWhitelabel =
    "SELECT brand_name, domain, verified FROM whitelabels WHERE datacenter_id = $1";
// The LEFT JOIN keeps clusters that have no nodes: count(n.id) gives 0 for them, COALESCE turns
// their null sums into 0, and last_seen_at is null. Active alerts are counted in a subquery per
// cluster, because counting them through the node join would multiply each alert by the cluster's
// node count.
const char* const kDatacenterClusters =
    "SELECT c.id, c.slug, c.region, c.status, count(n.id) FILTER (WHERE n.status = 'ready') AS nodes_ready, "
    "count(n.id) AS nodes_total, COALESCE(sum(n.vms_count), 0) AS vms, "
    "COALESCE(sum((n.capacity->>'max_vms')::bigint), 0) AS capacity_vms, max(n.last_seen_at) AS last_seen_at, "
    "(SELECT count(*) FROM alerts a WHERE a.cluster_id = c.id AND a.state = 'active') AS active_alerts "
    "FROM clusters c LEFT JOIN nodes n ON n.cluster_id = c.id WHERE c.datacenter_id = $1 "
    "GROUP BY c.id ORDER BY c.slug";
// Three scalar subqueries in a SELECT without FROM always yield exactly one row, so under
// Rows::one this block fails only on a real error; $1 is the single datacenter id, used three
// times.
const char* const kDatacenterCounts =
    "SELECT (SELECT count(*) FROM tenants WHERE datacenter_id = $1) AS tenants, "
    "(SELECT count(*) FROM apps a JOIN clusters c ON c.id = a.cluster_id WHERE c.datacenter_id = $1) AS apps, "
    "(SELECT count(*) FROM deployments d JOIN clusters c ON c.id = d.cluster_id "
    " WHERE c.datacenter_id = $1 AND d.status = 'running') AS deployments_running";
// An aggregate without GROUP BY always returns one row: pending is 0 and oldest_at is null when no
// task is pending, which writeDatacenter checks with isNull.
const char* const kDatacenterQueue =
    "SELECT count(*) AS pending, min(t.created_at) AS oldest_at FROM tasks t JOIN clusters c ON c.id = t.cluster_id "
    "WHERE c.datacenter_id = $1 AND t.status = 'pending'";
// The 20 newest events of the datacenter's tenants, each payload sent as the base64 of its text.
const char* const kDatacenterEvents =
    "SELECT e.type, " QUORVEL_BASE64_TEXT("e.payload") " AS payload, e.created_at AS at "
    "FROM events e JOIN tenants t ON t.id = e.tenant_id WHERE t.datacenter_id = $1 "
    "ORDER BY e.created_at DESC LIMIT 20";
// The five rollouts of this datacenter updated most recently, each with its release's component
// and version.
const char* const kDatacenterRollouts =
    "SELECT r.id, rel.component, rel.version, r.state, r.updated_at AS at "
    "FROM rollouts r JOIN releases rel ON rel.id = r.release_id WHERE r.datacenter_id = $1 "
    "ORDER BY r.updated_at DESC LIMIT 5";

// Passed to writeLabelledRows before kDatacenterClusterAlerts. last_seen_at is not listed here; it
// is passed to writeLabelledRows by name, together with the view's instant and the node TTL.
constexpr db::JSONField kDatacenterClusterHead[] = {
    {"id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"region", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"nodes_ready", db::JSONForm::integer},
    {"nodes_total", db::JSONForm::integer},
    {"vms", db::JSONForm::integer},
    {"capacity_vms", db::JSONForm::integer},
};
constexpr db::JSONField kDatacenterClusterAlerts[] = {{"active_alerts", db::JSONForm::integer}};
// The payload is written as plain text because the statement has already turned it into base64.
constexpr db::JSONField kEventFields[] = {
    {"type", db::JSONForm::text}, {"payload", db::JSONForm::text}, {"at", db::JSONForm::time}};
constexpr db::JSONField kRolloutFields[] = {
    {"id", db::JSONForm::text},    {"component", db::JSONForm::text}, {"version", db::JSONForm::text},
    {"state", db::JSONForm::text}, {"at", db::JSONForm::time},
};

// ---- cluster ----

const char* const kSelectCluster =
    "SELECT c.slug, c.name, c.region, c.failure_domain, c.status, d.id AS datacenter_id, d.slug AS datacenter_slug "
    "FROM clusters c JOIN datacenters d ON d.id = c.datacenter_id WHERE c.id = $1";
// capacity is sent as base64 text; last_seen_at may be null, so kHostFields reads it as
// timeOrNull.
const char* const kClusterHosts =
    "SELECT id, hostname, ip, role, status, maintenance, vms_count, " QUORVEL_BASE64_TEXT("capacity") " AS capacity, "
    "version_desired, version_observed, last_seen_at FROM nodes WHERE cluster_id = $1 ORDER BY hostname";
// A pool holds 4-address blocks: 2^(30 - prefix) of them for IPv4. A longer
// prefix holds no whole block, and IPv6 pools are not carved into them.
const char* const kClusterAddressPools =
    "SELECT pool::text, count(*) AS used_blocks, "
    "CASE WHEN family(pool) = 4 AND masklen(pool) <= 30 THEN 1::bigint << (30 - masklen(pool)) ELSE 0 END "
    "AS capacity_blocks "
    "FROM vm_network_allocations WHERE cluster_id = $1 GROUP BY pool ORDER BY pool";
// One row always, as in every aggregate without GROUP BY; deleted volumes are left out of both the
// count and the size.
const char* const kClusterVolumeTotals =
    "SELECT count(*) AS count, COALESCE(sum(size_mb), 0) AS size_mb FROM volumes "
    "WHERE cluster_id = $1 AND status <> 'deleted'";
// Unlike the totals, this grouping keeps deleted volumes, so they appear under their own status
// key in by_status.
const char* const kClusterVolumesByStatus =
    "SELECT status, count(*) FROM volumes WHERE cluster_id = $1 GROUP BY status ORDER BY status";
// Each service block yields slug, status, has_vm, replica.
const char* const kClusterDatabases =
    "SELECT s.slug, s.status, COALESCE(s.vm_ip, '') <> '' AS has_vm, s.replica_of IS NOT NULL AS replica "
    "FROM databases s JOIN apps a ON a.id = s.app_id WHERE a.cluster_id = $1 AND s.status <> 'deleted' "
    "ORDER BY s.slug LIMIT 100";
// Has the same four columns as the database block, so kServiceFields writes every service kind.
const char* const kClusterCaches =
    "SELECT s.slug, s.status, COALESCE(s.vm_ip, '') <> '' AS has_vm, s.replica_of IS NOT NULL AS replica "
    "FROM caches s JOIN apps a ON a.id = s.app_id WHERE a.cluster_id = $1 AND s.status <> 'deleted' "
    "ORDER BY s.slug LIMIT 100";
// Secrets pools have no replicas here: replica is the constant false. At most 20 are listed.
const char* const kClusterSecretsPools =
    "SELECT p.slug, p.status, COALESCE(p.vm_ip, '') <> '' AS has_vm, false AS replica "
    "FROM secrets_pools p JOIN deployments d ON d.id = p.deployment_id WHERE d.cluster_id = $1 "
    "ORDER BY p.slug LIMIT 20";
// slug is the literal 'pool' for every row and replica is always false; at most 5 rows are listed.
const char* const kClusterStoragePools =
    "SELECT 'pool' AS slug, p.status, COALESCE(p.vm_ip, '') <> '' AS has_vm, false AS replica "
    "FROM s3_pools p JOIN deployments d ON d.id = p.deployment_id WHERE d.cluster_id = $1 LIMIT 5";
// A route is a running deployment with an address, of an application the
// gateway routes to: managed databases, caches and secrets pools are reached
// by their clients directly.
#define QUORVEL_ROUTED                                                                \
  "WHERE d.cluster_id = $1 AND d.status = 'running' AND COALESCE(d.vm_ip, '') <> '' " \
  "AND NOT (a.is_database OR a.is_cache OR a.is_secrets)"
// Uses the same QUORVEL_ROUTED conditions as kClusterRoutes but has no LIMIT, so the count can
// exceed the 200 entries of routes_list.
const char* const kClusterRouteCount =
    "SELECT count(*) AS routes FROM deployments d JOIN apps a ON a.id = d.app_id " QUORVEL_ROUTED;
// host is built from the app slug, '-', the tenant slug, '.', and $2, the route domain: app "web",
// tenant "acme" and domain "example.net" give "web-acme.example.net". upstream is vm_ip:port.
// COLLATE "C" sorts by bytes, whatever the database locale is.
const char* const kClusterRoutes =
    "SELECT a.slug || '-' || t.slug || '.' || $2::text AS host, d.vm_ip || ':' || a.port AS upstream "
    "FROM deployments d JOIN apps a ON a.id = d.app_id JOIN tenants t ON t.id = d.tenant_id " QUORVEL_ROUTED
    " ORDER BY (a.slug || '-' || t.slug || '.' || $2::text) COLLATE \"C\" LIMIT 200";
#undef QUORVEL_ROUTED
// Counts the tasks created in the last 24 hours, per status; writeCountsByKey turns these rows
// into an object keyed by status.
const char* const kClusterTasks24h =
    "SELECT status, count(*) FROM tasks WHERE cluster_id = $1 AND created_at > now() - interval '24 hours' "
    "GROUP BY status ORDER BY status";
// The ten deployments updated most recently, in any status; written as records of kind
// "deployment".
const char* const kClusterActivity =
    "SELECT id, status, updated_at AS at FROM deployments WHERE cluster_id = $1 ORDER BY updated_at DESC LIMIT 10";
// The LEFT JOIN makes node null for an unplaced deployment, and vm_ip can be null too, hence
// textOrNull for both.
const char* const kClusterDeployments =
    "SELECT d.id, a.slug AS app, d.status, d.vm_ip, n.hostname AS node "
    "FROM deployments d JOIN apps a ON a.id = d.app_id "
    "LEFT JOIN nodes n ON n.id = d.node_id WHERE d.cluster_id = $1 AND d.status NOT IN ('stopped', 'deleted') "
    "ORDER BY d.updated_at DESC LIMIT 100";
// Per node in one statement each: what its placed deployments reserve, and
// what their VMs used over the last 15 minutes.
const char* const kClusterReservations =
    "SELECT d.node_id, sum(COALESCE(d.memory_mib, a.memory_mib, 0)) AS memory_mib, "
    "sum(COALESCE(d.vcpus, a.vcpus, 0)) AS vcpus "
    "FROM deployments d LEFT JOIN apps a ON a.id = d.app_id "
    "WHERE d.cluster_id = $1 AND d.node_id IS NOT NULL AND d.status IN ('scheduled', 'booting', 'running') "
    "GROUP BY d.node_id";
// avg runs over every joined sample row of the node, so each sample weighs the same, whichever VM
// it came from. A node whose VMs sent no sample in 15 minutes has no row here.
const char* const kClusterUsage15m =
    "SELECT d.node_id, avg(m.cpu_pct)::float8 AS cpu_pct, avg(m.mem_used_mib)::float8 AS mem_used_mib "
    "FROM deployments d JOIN vm_metrics m ON m.vm_id = d.vm_id "
    "WHERE d.cluster_id = $1 AND d.node_id IS NOT NULL AND m.ts > now() - interval '15 minutes' "
    "GROUP BY d.node_id";
// age_s is the seconds since creation. The oldest unfinished tasks come first, up to 100, and node
// is null when no node is assigned.
const char* const kClusterPendingTasks =
    "SELECT t.id, t.type, t.status, extract(epoch FROM now() - t.created_at)::float8 AS age_s, n.hostname AS node "
    "FROM tasks t LEFT JOIN nodes n ON n.id = t.node_id "
    "WHERE t.cluster_id = $1 AND t.status IN ('pending', 'claimed', 'running') ORDER BY t.created_at LIMIT 100";

#undef QUORVEL_BASE64_TEXT

// Row fields of a host in column order; capacity is base64 text and last_seen_at may be null.
constexpr db::JSONField kHostFields[] = {
    {"id", db::JSONForm::text},
    {"hostname", db::JSONForm::text},
    {"ip", db::JSONForm::text},
    {"role", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"maintenance", db::JSONForm::boolean},
    {"vms_count", db::JSONForm::integer},
    {"capacity", db::JSONForm::text},
    {"version_desired", db::JSONForm::text},
    {"version_observed", db::JSONForm::text},
    {"last_seen_at", db::JSONForm::timeOrNull},
};
// used_blocks counts the allocation rows of the pool; capacity_blocks is 0 where the pool is not
// carved into 4-address blocks.
constexpr db::JSONField kPoolFields[] = {
    {"pool", db::JSONForm::text},
    {"used_blocks", db::JSONForm::integer},
    {"capacity_blocks", db::JSONForm::integer},
};
// The columns shared by all four service statements; writeKindRecords puts the service's kind in
// front of them.
constexpr db::JSONField kServiceFields[] = {
    {"slug", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"has_vm", db::JSONForm::boolean},
    {"replica", db::JSONForm::boolean},
};
// vm_ip and node are nullable, which is why they use textOrNull.
constexpr db::JSONField kDeploymentFields[] = {
    {"id", db::JSONForm::text},          {"app", db::JSONForm::text},        {"status", db::JSONForm::text},
    {"vm_ip", db::JSONForm::textOrNull}, {"node", db::JSONForm::textOrNull},
};
constexpr db::JSONField kRouteFields[] = {{"host", db::JSONForm::text}, {"upstream", db::JSONForm::text}};
// age_s is a real number of seconds, so it uses number rather than integer.
constexpr db::JSONField kPendingTaskFields[] = {
    {"id", db::JSONForm::text},      {"type", db::JSONForm::text},       {"status", db::JSONForm::text},
    {"age_s", db::JSONForm::number}, {"node", db::JSONForm::textOrNull},
};
// The kind member written before these comes from writeKindRecords.
constexpr db::JSONField kActivityFields[] = {
    {"id", db::JSONForm::text}, {"status", db::JSONForm::text}, {"at", db::JSONForm::time}};

// Pairs the kind label written into each service record with the statement that reads that kind.
struct ServiceBlock {
  const char* kind;
  const char* sql;
};
// The answer lists the services in this order.
const ServiceBlock kServiceBlocks[] = {
    {"database", kClusterDatabases},
    {"cache", kClusterCaches},
    {"secrets", kClusterSecretsPools},
    {"s3", kClusterStoragePools},
};
// Sizes ClusterView::services, so services[k] always holds the rows of kServiceBlocks[k].
constexpr std::size_t kServiceKinds = std::size(kServiceBlocks);

// ---- what both views share ----

// The traffic figures of one datacenter or cluster.
struct Signals {
  // nullopt when trafficRate found no application with a long enough sample span, or when its
  // statement failed.
  std::optional<double> rate;
  // nullopt when no request was counted in the window, or when the statement failed.
  std::optional<double> latency;
  // nullopt only when the series statement failed; seriesJSON writes that as null and an empty
  // vector as [].
  std::optional<std::vector<FigurePoint>> lastHour, lastDay;
};

// Converted by secondsInterval into "900 seconds" for the rate and latency statements.
constexpr std::chrono::minutes kSignalWindow{15};

// The figures in the views' order: rate and latency over 15 minutes, then
// the minute series of the last hour and the hourly one of the last day.
async::Task<Signals> readSignals(Server& s, ctx::Ctx c, std::optional<std::string> datacenterID,
                                 std::optional<std::string> clusterID, std::string seriesDatacenterID,
                                 std::string scopeKind, std::string scopeID) {
  // The four figures are awaited one after another on the same context; a figure that fails only
  // leaves its member empty.
  Signals out;
  out.rate = co_await trafficRate(s, c, datacenterID, clusterID, kSignalWindow);
  out.latency = co_await avgLatency(s, c, datacenterID, clusterID, kSignalWindow);
  // The series always needs a datacenter, so it takes seriesDatacenterID rather than datacenterID;
  // with a cluster it runs with both restrictions.
  out.lastHour = co_await trafficSeries(s, c, seriesDatacenterID, clusterID, 60);
  // Reads the hourly rollups stored for the scope kind and id, not the raw samples.
  out.lastDay = co_await rollupSeries(s, c, scopeKind, scopeID, 24);
  co_return out;
}

// A record of the fields after a "kind" member for each row, into an array
// already open: lists that gather rows of several kinds.
void writeKindRecords(json::Writer& j, const db::Result& rows, const char* kind,
                      std::span<const db::JSONField> fields) {
  // An empty result writes nothing, so a failed block leaves the caller's array as it was.
  for (int i = 0; i < rows.rows(); ++i) {
    j.beginObject();
    j.key("kind").string(kind);
    db::writeFields(j, rows, i, fields);
    j.endObject();
  }
}

// Each series is null when its statement failed.
void writeSeries(json::Writer& j, const Signals& figures) {
  j.key("traffic_series_60m").value(seriesJSON(figures.lastHour));
  j.key("traffic_series_24h").value(seriesJSON(figures.lastDay));
}

void writeRateAndLatency(json::Writer& j, const Signals& figures) {
  // An unknown rate is written as 0, and has_traffic tells it apart from a measured rate.
  j.key("req_per_s_15m").number(figures.rate.value_or(0));
  j.key("has_traffic").boolean(figures.rate.has_value());
  j.key("avg_lat_ms_15m");
  // Latency has no fallback number: an unknown latency is written as null.
  if (figures.latency) {
    j.number(*figures.latency);
  } else {
    j.null();
  }
}

// What both views begin with: the record the path names and the instant
// the hosts' telemetry is judged at.
struct ViewHead {
  // The UUID from the path; every later block of the view uses it as $1.
  std::string id;
  // Read under Rows::one, so it holds exactly one row and writers read row 0 without checking.
  db::Result record;
  // Taken once after the record is read, so every host and cluster row is judged against the same
  // instant.
  Clock::time_point now;
  std::chrono::nanoseconds nodeTTL{};
};

// Fills the head from the path, or refuses: 400 for a path value that is no
// id, 404 when the record cannot be read, whatever the reason.
async::Task<void> openView(Server& s, const Request& r, ViewHead& head, const char* sql, std::string_view badID,
                           std::string_view notFound) {
  // Throws before any statement runs when the path value is no UUID.
  head.id = requirePathUUID(r, "id", badID);
  // A named lvalue, because readBlock keeps a reference to the parameters while it is awaited.
  const db::Params params{head.id};
  const BlockRead record = co_await readBlock(s, r.ctx, sql, params, Rows::one);
  // Rows::one turns a missing row into an error as well, so an unknown id and a failed read both
  // end in 404.
  if (!record.ok()) throw ClientError(404, std::string(notFound));
  head.record = record.rows;
  head.now = Clock::now();
  head.nodeTTL = s.cfg().NodeTTL;
}

struct DatacenterView : ViewHead {
  // Each block holds its own rows or error, and the writer inspects each one on its own.
  BlockRead whitelabel, clusters, counts, queue, events, rollouts;
  Signals signals;
};

struct ClusterView : ViewHead {
  BlockRead hosts, pools, volumeTotals, volumesByStatus, routeCount, tasks24h, activity, deployments, reservations,
      usage, routes, pendingTasks;
  // Indexed in the same order as kServiceBlocks.
  std::array<BlockRead, kServiceKinds> services;
  Signals signals;
};

// Taking the view by shared_ptr gives the coroutine frame its own reference, so the view lives as
// long as the writing does.
async::Task<void> writeDatacenter(http::JSONStream& out, std::shared_ptr<const DatacenterView> view) {
  const DatacenterView& v = *view;
  json::Writer& j = out.json();
  j.beginObject();
  j.key("id").string(v.id);
  j.key("slug").string(v.record.str(0, "slug"));
  j.key("name").string(v.record.str(0, "name"));
  j.key("status").string(v.record.str(0, "status"));
  // A failed read and a missing row both give empty strings and false.
  const bool branded = v.whitelabel.ok() && !v.whitelabel.rows.empty();
  j.key("whitelabel").beginObject();
  j.key("brand_name").string(branded ? v.whitelabel.rows.str(0, "brand_name") : "");
  j.key("domain").string(branded ? v.whitelabel.rows.str(0, "domain") : "");
  j.key("verified").boolean(branded && v.whitelabel.rows.boolean(0, "verified"));
  j.endObject();
  j.key("clusters");
  // okRows gives an empty result for a failed block, so the clusters array is empty, not an error.
  co_await writeLabelledRows(out, okRows(v.clusters), "last_seen_at", v.now, v.nodeTTL,
                             kDatacenterClusterHead, kDatacenterClusterAlerts);

  // Both statements are aggregates without GROUP BY, so when they succeed row 0 exists; when they
  // fail every figure they supply is written as 0.
  const bool counted = v.counts.ok(), queued = v.queue.ok();
  j.key("signals").beginObject();
  writeRateAndLatency(j, v.signals);
  j.key("tenants").number(counted ? v.counts.rows.i64(0, "tenants") : 0);
  j.key("apps").number(counted ? v.counts.rows.i64(0, "apps") : 0);
  j.key("deployments_running").number(counted ? v.counts.rows.i64(0, "deployments_running") : 0);
  j.key("queue_pending").number(queued ? v.queue.rows.i64(0, "pending") : 0);
  j.key("queue_oldest_at");
  // oldest_at is null when no task is pending, and the view writes null then.
  if (queued && !v.queue.rows.isNull(0, "oldest_at")) {
    db::writeTime(j, v.queue.rows.str(0, "oldest_at"));
  } else {
    j.null();
  }
  writeSeries(j, v.signals);
  j.endObject();

  j.key("recent_events");
  co_await writeRowsArray(out, okRows(v.events), kEventFields);
  j.key("recent_rollouts");
  co_await writeRowsArray(out, okRows(v.rollouts), kRolloutFields);
  j.endObject();
}

// What a node's deployments reserve and what their VMs used; a member is
// written only when its statement had a row for the node.
struct NodeResources {
  std::optional<long long> memMiB, vcpus;
  bool sampled = false;
  std::optional<double> cpuPct, memUsedMiB;
};

void writeHostResources(json::Writer& j, const ClusterView& v) {
  // std::less<> allows lookups without building a string. The map is ordered by node id, so the
  // keys come out sorted. It holds each node that appears in either statement.
  std::map<std::string, NodeResources, std::less<>> byNode;
  if (v.reservations.ok() && !v.reservations.rows.empty()) {
    const db::Result& rows = v.reservations.rows;
    const int nodeCol = rows.column("node_id"), memCol = rows.column("memory_mib"), cpuCol = rows.column("vcpus");
    for (int i = 0; i < rows.rows(); ++i) {
      NodeResources& node = byNode[rows.str(i, nodeCol)];
      // Both values are set together and come from sums of COALESCE'd values, never null in a
      // non-empty group; that is why vcpus is dereferenced whenever memMiB is set.
      node.memMiB = rows.i64(i, memCol);
      node.vcpus = rows.i64(i, cpuCol);
    }
  }
  if (v.usage.ok() && !v.usage.rows.empty()) {
    const db::Result& rows = v.usage.rows;
    const int nodeCol = rows.column("node_id"), cpuCol = rows.column("cpu_pct"), memCol = rows.column("mem_used_mib");
    for (int i = 0; i < rows.rows(); ++i) {
      NodeResources& node = byNode[rows.str(i, nodeCol)];
      // Set even when both averages are null, so the keys are then written with null values.
      node.sampled = true;
      if (!rows.isNull(i, cpuCol)) node.cpuPct = rows.f64(i, cpuCol);
      if (!rows.isNull(i, memCol)) node.memUsedMiB = rows.f64(i, memCol);
    }
  }
  auto realOrNull = [&j](const std::optional<double>& value) {
    if (value) {
      j.number(*value);
    } else {
      j.null();
    }
  };
  j.beginObject();
  for (const auto& [node, resources] : byNode) {
    // A node with reservations but no sample in the last 15 minutes gets only reserved_mem_mib and
    // reserved_vcpus; a node with samples only gets only the two usage keys.
    j.key(node).beginObject();
    if (resources.memMiB) {
      j.key("reserved_mem_mib").number(*resources.memMiB);
      j.key("reserved_vcpus").number(*resources.vcpus);
    }
    if (resources.sampled) {
      j.key("cpu_pct_15m");
      realOrNull(resources.cpuPct);
      j.key("mem_used_mib_15m");
      realOrNull(resources.memUsedMiB);
    }
    j.endObject();
  }
  j.endObject();
}

async::Task<void> writeCluster(http::JSONStream& out, std::shared_ptr<const ClusterView> view) {
  const ClusterView& v = *view;
  json::Writer& j = out.json();
  j.beginObject();
  j.key("id").string(v.id);
  j.key("slug").string(v.record.str(0, "slug"));
  j.key("name").string(v.record.str(0, "name"));
  j.key("region").string(v.record.str(0, "region"));
  j.key("failure_domain").string(v.record.str(0, "failure_domain"));
  j.key("status").string(v.record.str(0, "status"));
  j.key("datacenter").beginObject();
  j.key("id").string(v.record.str(0, "datacenter_id"));
  j.key("slug").string(v.record.str(0, "datacenter_slug"));
  j.endObject();
  j.key("hosts");
  co_await writeLabelledRows(out, okRows(v.hosts), "last_seen_at", v.now, v.nodeTTL, kHostFields);
  j.key("host_resources");
  writeHostResources(j, v);
  j.key("ipam");
  co_await writeRowsArray(out, okRows(v.pools), kPoolFields);
  // Flushes between sections once the stream reports it is full, so the buffered answer stays
  // bounded.
  if (out.full()) co_await out.flush();

  const bool totalled = v.volumeTotals.ok();
  j.key("volumes").beginObject();
  // Failed totals are written as zeros; by_status is still written as an object, empty if its own
  // block failed.
  j.key("count").number(totalled ? v.volumeTotals.rows.i64(0, "count") : 0);
  j.key("size_mb").number(totalled ? v.volumeTotals.rows.i64(0, "size_mb") : 0);
  j.key("by_status");
  writeCountsByKey(j, v.volumesByStatus);
  j.endObject();

  j.key("services").beginArray();
  // One flat array of all the kinds in kServiceBlocks order; each record carries its kind.
  for (std::size_t k = 0; k < kServiceKinds; ++k) {
    writeKindRecords(j, okRows(v.services[k]), kServiceBlocks[k].kind, kServiceFields);
  }
  j.endArray();

  j.key("deployments");
  co_await writeRowsArray(out, okRows(v.deployments), kDeploymentFields);
  // The full count of routes, not the length of routes_list, which stops at 200.
  j.key("routes").number(v.routeCount.ok() ? v.routeCount.rows.i64(0, "routes") : 0);
  j.key("routes_list");
  co_await writeRowsArray(out, okRows(v.routes), kRouteFields);
  if (out.full()) co_await out.flush();
  j.key("tasks_24h");
  writeCountsByKey(j, v.tasks24h);
  j.key("pending_tasks");
  co_await writeRowsArray(out, okRows(v.pendingTasks), kPendingTaskFields);

  j.key("recent_activity").beginArray();
  // Records of kind "deployment" only, in the order of their last update.
  writeKindRecords(j, okRows(v.activity), "deployment", kActivityFields);
  j.endArray();

  j.key("signals").beginObject();
  writeRateAndLatency(j, v.signals);
  writeSeries(j, v.signals);
  j.endObject();
  j.endObject();
}

}  // namespace

// openView throws a ClientError before any block is read. Then each block is awaited in turn with
// the same parameters, and only after that does the answer start streaming.
async::Task<void> handleNocDatacenter(Server& s, Response& w, Request& r) {
  auto v = std::make_shared<DatacenterView>();
  co_await openView(s, r, *v, kSelectDatacenter, "bad datacenter id", "datacenter not found");
  const db::Params params{v->id};

  v->whitelabel = co_await readBlock(s, r.ctx, kSelectWhitelabel, params);
  v->clusters = co_await readBlock(s, r.ctx, kDatacenterClusters, params);
  v->counts = co_await readBlock(s, r.ctx, kDatacenterCounts, params, Rows::one);
  v->queue = co_await readBlock(s, r.ctx, kDatacenterQueue, params, Rows::one);
  v->events = co_await readBlock(s, r.ctx, kDatacenterEvents, params);
  v->rollouts = co_await readBlock(s, r.ctx, kDatacenterRollouts, params);
  // Datacenter set and cluster empty: rate, latency and the minute series all run under the
  // datacenter-only scope.
  const std::optional<std::string> datacenter = v->id, anyCluster;
  const std::string scope = "datacenter";
  v->signals = co_await readSignals(s, r.ctx, datacenter, anyCluster, v->id, scope, v->id);

  // The lambda copies the shared_ptr, so the view outlives this frame for as long as the stream
  // needs it.
  const JSONWrite write = [v](http::JSONStream& out) { return writeDatacenter(out, v); };
  co_await writeJSONStream(w, r, 200, write);
}

async::Task<void> handleNocCluster(Server& s, Response& w, Request& r) {
  auto v = std::make_shared<ClusterView>();
  co_await openView(s, r, *v, kSelectCluster, "bad cluster id", "cluster not found");
  const db::Params params{v->id};

  v->hosts = co_await readBlock(s, r.ctx, kClusterHosts, params);
  v->pools = co_await readBlock(s, r.ctx, kClusterAddressPools, params);
  v->volumeTotals = co_await readBlock(s, r.ctx, kClusterVolumeTotals, params, Rows::one);
  v->volumesByStatus = co_await readBlock(s, r.ctx, kClusterVolumesByStatus, params);
  for (std::size_t k = 0; k < kServiceKinds; ++k) {
    v->services[k] = co_await readBlock(s, r.ctx, kServiceBlocks[k].sql, params);
  }
  v->routeCount = co_await readBlock(s, r.ctx, kClusterRouteCount, params, Rows::one);
  v->tasks24h = co_await readBlock(s, r.ctx, kClusterTasks24h, params);
  v->activity = co_await readBlock(s, r.ctx, kClusterActivity, params);
  v->deployments = co_await readBlock(s, r.ctx, kClusterDeployments, params);
  v->reservations = co_await readBlock(s, r.ctx, kClusterReservations, params);
  v->usage = co_await readBlock(s, r.ctx, kClusterUsage15m, params);
  // Only the routes statement takes a second parameter, the configured route domain, used to build
  // each host name.
  const db::Params routeParams{v->id, s.cfg().RouteDomain};
  v->routes = co_await readBlock(s, r.ctx, kClusterRoutes, routeParams);
  v->pendingTasks = co_await readBlock(s, r.ctx, kClusterPendingTasks, params);
  const std::optional<std::string> anyDatacenter, cluster = v->id;
  // The minute series needs a datacenter, so it gets the cluster's own datacenter from the record
  // and runs under both restrictions; rate and latency are restricted to the cluster only.
  const std::string clusterDatacenter = v->record.str(0, "datacenter_id");
  const std::string scope = "cluster";
  v->signals = co_await readSignals(s, r.ctx, anyDatacenter, cluster, clusterDatacenter, scope, v->id);

  const JSONWrite write = [v](http::JSONStream& out) { return writeCluster(out, v); };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::noc::views
