// Operations on the local datacenter. Every list is one statement whose
// filters are bound as they were sent: a malformed id filter fails its cast
// in the database, which the lists answer as any other failure.
#include "internal/api/noc/ops.h"

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "internal/api/audit.h"
#include "internal/api/noc/acting.h"
#include "internal/api/noc/host_telemetry.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/auth/tokens.h"
#include "internal/config/go_parse.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/json/json.h"
#include "internal/text/go_text.h"

namespace quorvel::api::noc {

namespace {

using Clock = std::chrono::system_clock;

// ---- inventory ----

const char* const kListDatacenters =
    "SELECT d.id, d.slug, d.name, d.status, "
    "(SELECT count(*) FROM clusters c WHERE c.datacenter_id = d.id) AS clusters, "
    "(SELECT count(*) FROM nodes n JOIN clusters c ON c.id = n.cluster_id "
    " WHERE c.datacenter_id = d.id AND n.status = 'ready') AS nodes_ready "
    "FROM datacenters d ORDER BY d.slug";

// Nodes are joined to clusters, so a cluster without nodes is listed with
// zeros. The console's cluster cards also show the running deployments.
const char* const kListClusters =
    "SELECT c.id, c.datacenter_id, c.slug, c.name, c.region, c.failure_domain, c.status, "
    "count(n.id) FILTER (WHERE n.status = 'ready') AS nodes_ready, "
    "count(n.id) FILTER (WHERE n.status = 'draining') AS nodes_draining, "
    "count(n.id) FILTER (WHERE n.status NOT IN ('ready', 'draining')) AS nodes_other, "
    "COALESCE(sum(n.vms_count) FILTER (WHERE n.status = 'ready'), 0) AS vms, "
    "COALESCE(sum((n.capacity->>'max_vms')::bigint) FILTER (WHERE n.status = 'ready'), 0) AS capacity_vms, "
    "max(n.last_seen_at) AS last_seen, "
    "(SELECT count(*) FROM deployments d WHERE d.cluster_id = c.id AND d.status = 'running') AS deployments_running "
    "FROM clusters c LEFT JOIN nodes n ON n.cluster_id = c.id "
    "WHERE ($1::text = '' OR c.datacenter_id = NULLIF($1::text, '')::uuid) "
    "GROUP BY c.id ORDER BY c.slug";

// At most 500 hosts, ordered by hostname. An empty cluster_id lists hosts of every cluster, and
// hosts without a cluster as well.
const char* const kListHosts =
    "SELECT id, hostname, ip, role, status, maintenance, vms_count, cluster_id, version_observed, last_seen_at "
    "FROM nodes WHERE ($1::text = '' OR cluster_id = NULLIF($1::text, '')::uuid) "
    "ORDER BY hostname LIMIT 500";

// The capacity goes out as the bytes of its stored text, base64 (PostgreSQL
// breaks base64 into lines, which the answer must not carry).
const char* const kSelectHost =
    "SELECT id, hostname, ip, region, role, status, maintenance, vms_count, "
    "translate(encode(convert_to(capacity::text, 'UTF8'), 'base64'), E'\\n', '') AS capacity, "
    "cluster_id, version_desired, version_observed, last_seen_at, created_at FROM nodes WHERE id = $1";
// Only tasks still pending, claimed or running, oldest first; finished tasks are not shown.
const char* const kSelectActiveTasks =
    "SELECT id, type, status, attempt, created_at, deployment_id FROM tasks "
    "WHERE node_id = $1 AND status IN ('pending', 'claimed', 'running') ORDER BY created_at";

constexpr db::JSONField kDatacenterFields[] = {
    {"id", db::JSONForm::text},     {"slug", db::JSONForm::text},        {"name", db::JSONForm::text},
    {"status", db::JSONForm::text}, {"clusters", db::JSONForm::integer}, {"nodes_ready", db::JSONForm::integer},
};

// last_seen is the newest heartbeat of any node in the cluster, null when the cluster has no node
// or none has reported.
constexpr db::JSONField kClusterFields[] = {
    {"id", db::JSONForm::text},
    {"datacenter_id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"name", db::JSONForm::text},
    {"region", db::JSONForm::text},
    {"failure_domain", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"nodes_ready", db::JSONForm::integer},
    {"nodes_draining", db::JSONForm::integer},
    {"nodes_other", db::JSONForm::integer},
    {"vms", db::JSONForm::integer},
    {"capacity_vms", db::JSONForm::integer},
    {"last_seen", db::JSONForm::timeOrNull},
    {"deployments_running", db::JSONForm::integer},
};

// writeHosts appends the telemetry member after these.
constexpr db::JSONField kHostListFields[] = {
    {"id", db::JSONForm::text},
    {"hostname", db::JSONForm::text},
    {"ip", db::JSONForm::text},
    {"role", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"maintenance", db::JSONForm::boolean},
    {"vms_count", db::JSONForm::integer},
    {"cluster_id", db::JSONForm::textOrNull},
    {"version_observed", db::JSONForm::text},
    {"last_seen_at", db::JSONForm::timeOrNull},
};

// capacity arrives already base64-encoded by kSelectHost, so it goes out as plain text.
constexpr db::JSONField kHostFields[] = {
    {"id", db::JSONForm::text},
    {"hostname", db::JSONForm::text},
    {"ip", db::JSONForm::text},
    {"region", db::JSONForm::text},
    {"role", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"maintenance", db::JSONForm::boolean},
    {"vms_count", db::JSONForm::integer},
    {"capacity", db::JSONForm::text},
    {"cluster_id", db::JSONForm::textOrNull},
    {"version_desired", db::JSONForm::text},
    {"version_observed", db::JSONForm::text},
    {"last_seen_at", db::JSONForm::timeOrNull},
    {"created_at", db::JSONForm::time},
};

constexpr db::JSONField kTaskFields[] = {
    {"id", db::JSONForm::text},         {"type", db::JSONForm::text},       {"status", db::JSONForm::text},
    {"attempt", db::JSONForm::integer}, {"created_at", db::JSONForm::time}, {"deployment_id", db::JSONForm::textOrNull},
};

// The rows come by value: the coroutine's frame holds what it writes.
async::Task<void> writeHosts(http::JSONStream& out, db::Result rows, Clock::time_point now,
                             std::chrono::nanoseconds nodeTTL) {
  // Each row must have a readable heartbeat or none at all; one unreadable time ends the stream
  // with an error instead of dropping the host.
  json::Writer& j = out.json();
  j.beginArray();
  // id is needed only for that error message.
  const int idCol = rows.column("id"), lastSeenCol = rows.column("last_seen_at");
  for (int i = 0; i < rows.rows(); ++i) {
    std::optional<Clock::time_point> lastSeen;
    if (!rows.isNull(i, lastSeenCol)) {
      lastSeen = db::parseTimestamp(rows.view(i, lastSeenCol));
      if (!lastSeen) throw std::runtime_error("unreadable last_seen_at of host " + rows.str(i, idCol));
    }
    j.beginObject();
    db::writeFields(j, rows, i, kHostListFields);
    // The host list's side of the boundary: a host whose heartbeat is exactly the limit old
    // already counts as stale.
    j.key("telemetry").string(hostTelemetry(lastSeen, now, nodeTTL, StaleFrom::limitReached));
    j.endObject();
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

async::Task<void> writeHost(http::JSONStream& out, db::Result host, db::Result tasks) {
  json::Writer& j = out.json();
  j.beginObject();
  // Row 0 is the host; handleNocHost reaches this only after queryRow has returned.
  db::writeFields(j, host, 0, kHostFields);
  j.key("active_tasks");
  // The tasks form a nested array under the key just written, through the same stream, so the host
  // object stays open until they are done.
  co_await writeRowsArray(out, tasks, kTaskFields);
  j.endObject();
}

// ---- incidents ----

const char* const kListIncidents =
    "SELECT id, datacenter_id, cluster_id, severity, state, title, assignee, started_at, updated_at, "
    "acknowledged_at, resolved_at FROM incidents "
    "WHERE ($1::text = '' OR state = $1::text) AND ($2::text = '' OR severity = $2::text) "
    "AND ($3::text = '' OR datacenter_id = NULLIF($3::text, '')::uuid) "
    "AND ($4::text = '' OR cluster_id = NULLIF($4::text, '')::uuid) "
    "ORDER BY started_at DESC LIMIT 200";
// Evidence is sent as JSON text and cast to jsonb; the datacenter and the cluster may be bound as
// null.
const char* const kInsertIncident =
    "INSERT INTO incidents (id, datacenter_id, cluster_id, severity, title, evidence) "
    "VALUES ($1, $2, $3, $4, $5, $6::jsonb)";
// The state each transition leaves is part of its condition, so of two
// concurrent transitions of one incident only one finds its row.
const char* const kAcknowledgeIncident =
    "UPDATE incidents SET state = 'acknowledged', assignee = $2, acknowledged_at = now(), updated_at = now() "
    "WHERE id = $1 AND state = 'open'";
// Resolving works from open or acknowledged; an incident that is already resolved matches no row.
const char* const kResolveIncident =
    "UPDATE incidents SET state = 'resolved', resolved_at = now(), updated_at = now() "
    "WHERE id = $1 AND state IN ('open', 'acknowledged')";

constexpr db::JSONField kIncidentFields[] = {
    {"id", db::JSONForm::text},
    {"datacenter_id", db::JSONForm::textOrNull},
    {"cluster_id", db::JSONForm::textOrNull},
    {"severity", db::JSONForm::text},
    {"state", db::JSONForm::text},
    {"title", db::JSONForm::text},
    {"assignee", db::JSONForm::textOrNull},
    {"started_at", db::JSONForm::time},
    {"updated_at", db::JSONForm::time},
    {"acknowledged_at", db::JSONForm::timeOrNull},
    {"resolved_at", db::JSONForm::timeOrNull},
};

// Any target other than acknowledged takes the resolve statement; the two handlers below pass only
// these two values.
async::Task<void> transitionIncident(Server& s, Response& w, Request& r, std::string target) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string id = requirePathUUID(r, "id", "bad incident id");
  const bool acknowledging = target == "acknowledged";
  // Only an acknowledgement records an assignee, taken from recordedOperator for this request.
  const db::Params params = acknowledging ? db::Params{id, recordedOperator(r, caller)} : db::Params{id};
  db::Result changed = co_await s.pool().exec(r.ctx, acknowledging ? kAcknowledgeIncident : kResolveIncident, params);
  // No changed row means an unknown id or a state that forbids the move; both answer 409.
  if (changed.affected() == 0) throw ClientError(409, "incident not in a transitionable state");
  // The audit action carries the target: noc.incident.acknowledged or noc.incident.resolved.
  co_await audit(s, r, "operator", caller.ID, "noc.incident." + target, "incident", id, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"state", target}});
}

// ---- host actions ----

const char* const kCordonHost = "UPDATE nodes SET maintenance = true WHERE id = $1";
// The host and the nodes of its cluster, in id order so two drains in one
// cluster queue rather than deadlock: a drain decides on peers no other
// drain can take out of service before it commits.
const char* const kLockClusterNodes =
    "SELECT id FROM nodes WHERE id = $1 OR cluster_id = (SELECT cluster_id FROM nodes WHERE id = $1) "
    "ORDER BY id FOR UPDATE";
// One row for the host: its cluster, its status, its deployments still scheduled, booting or
// running, and its ready volumes.
const char* const kSelectDrainCounts =
    "SELECT n.cluster_id, n.status, "
    "(SELECT count(*) FROM deployments d WHERE d.node_id = n.id AND d.status IN ('scheduled', 'booting', 'running')) "
    "AS running_vms, "
    "(SELECT count(*) FROM volumes v WHERE v.node_id = n.id AND v.status = 'ready') AS pinned_volumes "
    "FROM nodes n WHERE n.id = $1";
// $3: the node TTL in microseconds. A host without a cluster has no peer.
const char* const kCountSchedulablePeers =
    "SELECT count(*) AS peers FROM nodes WHERE cluster_id = $1 AND id <> $2 AND status = 'ready' AND NOT maintenance "
    "AND last_seen_at > now() - ($3::bigint * interval '1 microsecond') "
    "AND vms_count < COALESCE((capacity->>'max_vms')::int, 150)";
// Hosts that are already draining match the condition too; drainHost refuses those before this
// runs.
const char* const kMarkDraining =
    "UPDATE nodes SET maintenance = true, status = 'draining', last_seen_at = now() "
    "WHERE id = $1 AND status IN ('new', 'ready', 'draining')";
// Also returns a draining host to service and stamps last_seen_at, so the host labels fresh
// straight after.
const char* const kUndrainHost =
    "UPDATE nodes SET maintenance = false, status = 'ready', last_seen_at = now() "
    "WHERE id = $1 AND status IN ('new', 'ready', 'draining')";

// Shared by the host detail, cordon, drain and undrain handlers.
constexpr const char* kErrBadHostID = "bad host id";
constexpr const char* kErrHostNotFound = "host not found";
// Sent back in every successful drain answer.
constexpr const char* kDrainNote = "volumes stay pinned without fencing; volume-bound replacements keep landing here";

// What a drain found on the host, for the audit detail and the answer.
struct DrainCounts {
  long long runningVMs = 0;
  long long pinnedVolumes = 0;
};

// The drain's read, checks and update in one transaction over the locked
// nodes of the host's cluster.
async::Task<DrainCounts> drainHost(Server& s, const ctx::Ctx& c, std::string id) {
  // The TTL reaches the peer count in microseconds: a 30 s TTL binds 30000000.
  const long long ttl = std::chrono::duration_cast<std::chrono::microseconds>(s.cfg().NodeTTL).count();
  // Every refusal below throws before the commit, so none of them marks the host.
  db::Tx tx = co_await s.pool().begin(c);
  const db::Params host{id};
  db::Result counts;
  try {
    // The locks are taken first, so the status and counts read next cannot change under the checks
    // before the commit.
    co_await tx.exec(kLockClusterNodes, host);
    counts = co_await tx.queryRow(kSelectDrainCounts, host);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "host drain: host lookup");
    throw ClientError(404, kErrHostNotFound);
  }
  // A second drain of the same host is refused rather than repeated.
  if (counts.str(0, "status") == "draining") throw ClientError(409, "host already draining");
  const DrainCounts found{counts.i64(0, "running_vms"), counts.i64(0, "pinned_volumes")};
  // Volumes stay where they are whatever happens, so only running VMs need
  // somewhere else to go.
  if (found.runningVMs > 0) {
    // cluster_id is bound as it is: null for a host without a cluster.
    const db::Params peers{counts.opt(0, "cluster_id"), id, ttl};
    db::Result schedulable = co_await tx.queryRow(kCountSchedulablePeers, peers);
    // Example: a host with 3 running VMs whose cluster has no other fresh, ready, unmaintained
    // node below its VM cap is refused; a host with 0 running VMs drains even when it is alone.
    if (schedulable.i64(0, "peers") == 0) {
      throw ClientError(409, "drain refused: no other schedulable node in the cluster and this host still runs workloads");
    }
  }
  // The status was read under the lock, and this update runs in the same transaction.
  co_await tx.exec(kMarkDraining, host);
  // The commit releases the cluster's node locks for any drain that is waiting on them.
  co_await tx.commit();
  co_return found;
}

// ---- backups, certificates, audit ----

// One list in three groups, each capped on its own. Secrets pools are listed
// by the cluster of their deployment, deleted ones too while it exists.
const char* const kListBackups =
    "SELECT kind, id, slug, status, last_backup_at FROM ("
    "(SELECT 1 AS grp, 'database' AS kind, id, slug, status, last_backup_at FROM databases "
    " WHERE status <> 'deleted' AND ($1::text = '' OR cluster_id = NULLIF($1::text, '')::uuid) "
    " ORDER BY slug LIMIT 200) "
    "UNION ALL "
    "(SELECT 2, 'cache', id, slug, status, last_backup_at FROM caches "
    " WHERE status <> 'deleted' AND ($1::text = '' OR cluster_id = NULLIF($1::text, '')::uuid) "
    " ORDER BY slug LIMIT 200) "
    "UNION ALL "
    "(SELECT 3, 'secrets', p.id, p.slug, p.status, p.last_backup_at FROM secrets_pools p "
    " JOIN deployments d ON d.id = p.deployment_id "
    " WHERE ($1::text = '' OR d.cluster_id = NULLIF($1::text, '')::uuid) "
    " ORDER BY p.slug LIMIT 50)) b ORDER BY grp, slug";
// Every custom domain, whatever its cluster, at most 500 ordered by domain.
const char* const kListCertificates =
    "SELECT domain, status, error, updated_at FROM custom_domains ORDER BY domain LIMIT 500";
// The action filter is a prefix in LIKE's own terms: "%" and "_" in it match
// as wildcards. The detail goes out as the bytes of its stored text, base64.
const char* const kListAudit =
    "SELECT id, at, actor_kind, actor_id, action, target_kind, target_id, datacenter_id, cluster_id, result, "
    "translate(encode(convert_to(detail::text, 'UTF8'), 'base64'), E'\\n', '') AS detail, correlation_id "
    "FROM audit_log "
    "WHERE ($1::text = '' OR actor_id = $1::text OR actor_kind = $1::text) "
    "AND ($2::text = '' OR action = $2::text OR action LIKE $2::text || '%') "
    "AND ($3::text = '' OR target_id = $3::text OR target_kind = $3::text) "
    "AND ($4::text = '' OR datacenter_id = NULLIF($4::text, '')::uuid) "
    "AND ($5::text = '' OR cluster_id = NULLIF($5::text, '')::uuid) "
    "ORDER BY at DESC LIMIT $6";

// writeBackups appends an age member after these.
constexpr db::JSONField kBackupFields[] = {
    {"kind", db::JSONForm::text},
    {"id", db::JSONForm::text},
    {"slug", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"last_backup_at", db::JSONForm::timeOrNull},
};

constexpr db::JSONField kCertificateFields[] = {
    {"domain", db::JSONForm::text},
    {"status", db::JSONForm::text},
    {"error", db::JSONForm::textOrNull},
    {"updated_at", db::JSONForm::time},
};

// detail arrives base64-encoded from kListAudit and goes out as text.
constexpr db::JSONField kAuditFields[] = {
    {"id", db::JSONForm::text},
    {"at", db::JSONForm::time},
    {"actor_kind", db::JSONForm::text},
    {"actor_id", db::JSONForm::text},
    {"action", db::JSONForm::text},
    {"target_kind", db::JSONForm::text},
    {"target_id", db::JSONForm::text},
    {"datacenter_id", db::JSONForm::textOrNull},
    {"cluster_id", db::JSONForm::textOrNull},
    {"result", db::JSONForm::text},
    {"detail", db::JSONForm::text},
    {"correlation_id", db::JSONForm::text},
};

// Fixed text sent as the wildcard member of the certificate view.
constexpr const char* kWildcardCertificates = "manual DNS-01 TXT (see runbook); HTTP-01 timers cover panel/API/base";
// Default and cap for the audit list; auditLimit enforces both.
constexpr int64_t kDefaultAuditLimit = 100;
constexpr int64_t kMaxAuditLimit = 500;

// An unusable limit is never an error: it falls back to the default.
long long auditLimit(const Request& r) {
  // Example: limit=250 gives 250, while 0, 501, or an empty or non-numeric value all give 100.
  std::optional<int64_t> n = config::parseGoInt(r.query("limit"));
  if (!n || *n < 1 || *n > kMaxAuditLimit) return kDefaultAuditLimit;
  return *n;
}

// The age of each backup as of now; a row whose time cannot be read is left
// out rather than failing the view.
async::Task<void> writeBackups(http::JSONStream& out, db::Result rows, Clock::time_point now) {
  json::Writer& j = out.json();
  j.beginArray();
  // A list that could not be read has no columns to look up.
  const int lastBackup = rows.empty() ? 0 : rows.column("last_backup_at");
  for (int i = 0; i < rows.rows(); ++i) {
    // A null last_backup_at reads as never.
    std::string age = "never";
    if (!rows.isNull(i, lastBackup)) {
      std::optional<Clock::time_point> at = db::parseTimestamp(rows.view(i, lastBackup));
      if (!at) continue;
      // The age of a readable time, measured from the single instant the handler took for the
      // whole list.
      age = text::goDurationText(now - *at);
    }
    j.beginObject();
    db::writeFields(j, rows, i, kBackupFields);
    j.key("age").string(age);
    j.endObject();
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

// An object holding the custom domains as an array, followed by the fixed wildcard note.
async::Task<void> writeCertificates(http::JSONStream& out, db::Result rows) {
  json::Writer& j = out.json();
  j.beginObject();
  j.key("custom_domains");
  co_await writeRowsArray(out, rows, kCertificateFields);
  j.key("wildcard").string(kWildcardCertificates);
  j.endObject();
}

}  // namespace

// ---- inventory ----

async::Task<void> handleNocDatacenters(Server& s, Response& w, Request& r) {
  // No filter: every datacenter, ordered by slug.
  db::Result rows = co_await s.pool().exec(r.ctx, kListDatacenters);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kDatacenterFields);
}

async::Task<void> handleNocClusters(Server& s, Response& w, Request& r) {
  const db::Params params{r.query("datacenter_id")};
  db::Result rows = co_await s.pool().exec(r.ctx, kListClusters, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kClusterFields);
}

async::Task<void> handleNocHosts(Server& s, Response& w, Request& r) {
  const db::Params params{r.query("cluster_id")};
  db::Result rows = co_await s.pool().exec(r.ctx, kListHosts, params);
  // Taken once, so every host is labelled against the same instant.
  const Clock::time_point now = Clock::now();
  const std::chrono::nanoseconds nodeTTL = s.cfg().NodeTTL;
  // The lambda holds the rows, and writeHosts receives its own copy by value.
  const JSONWrite write = [rows, now, nodeTTL](http::JSONStream& out) { return writeHosts(out, rows, now, nodeTTL); };
  co_await writeJSONStream(w, r, 200, write);
}

async::Task<void> handleNocHost(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", kErrBadHostID);
  const db::Params params{id};
  db::Result host;
  // Any failure of this lookup answers 404 after a warning, whatever its cause.
  try {
    host = co_await s.pool().queryRow(r.ctx, kSelectHost, params);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "host detail: host lookup");
    throw ClientError(404, kErrHostNotFound);
  }
  // Runs only after the host was found; a failure here is not turned into a 404.
  db::Result tasks = co_await s.pool().exec(r.ctx, kSelectActiveTasks, params);
  const JSONWrite write = [host, tasks](http::JSONStream& out) { return writeHost(out, host, tasks); };
  co_await writeJSONStream(w, r, 200, write);
}

// ---- incidents ----

async::Task<void> handleNocIncidents(Server& s, Response& w, Request& r) {
  // Bound in the order $1 to $4 of kListIncidents; an empty value applies no filter.
  const db::Params params{r.query("state"), r.query("severity"), r.query("datacenter_id"), r.query("cluster_id")};
  db::Result rows = co_await s.pool().exec(r.ctx, kListIncidents, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kIncidentFields);
}

async::Task<void> handleNocCreateIncident(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  std::string datacenter, cluster, severity, title;
  // Stored as JSON null when the body has none.
  nlohmann::ordered_json evidence;
  JsonRecord body;
  body.field("datacenter_id", &datacenter)
      .field("cluster_id", &cluster)
      .field("severity", &severity)
      .field("title", &title)
      .custom("evidence", [&evidence](const nlohmann::ordered_json& value) {
        // Only an object or null is accepted; any other JSON type fails the body.
        if (!value.is_object() && !value.is_null()) return false;
        evidence = value;
        return true;
      });
  co_await requireJSON(r, body);
  if (severity != "critical" && severity != "warning" && severity != "info") {
    throw ClientError(400, "severity must be critical|warning|info");
  }
  // Severity is checked before the title, and both before the ids.
  if (text::goTrimSpace(title).empty()) throw ClientError(400, "title required");
  const std::optional<std::string> datacenterID = optionalUUID(datacenter, "bad datacenter_id");
  // Each id is optional and is checked by optionalUUID, which fails with the message given.
  const std::optional<std::string> clusterID = optionalUUID(cluster, "bad cluster_id");
  const std::string id = auth::newUUID();
  // A datacenter or cluster that does not exist fails the reference: 500.
  const db::Params params{id, datacenterID, clusterID, severity, title, json::dumpText(evidence)};
  co_await s.pool().exec(r.ctx, kInsertIncident, params);
  nlohmann::json detail{{"severity", severity}, {"title", title}};
  co_await audit(s, r, "operator", caller.ID, "noc.incident.open", "incident", id, "ok", std::move(detail));
  writeJSON(w, 201, nlohmann::ordered_json{{"id", id}});
}

async::Task<void> handleNocIncidentAck(Server& s, Response& w, Request& r) {
  co_await transitionIncident(s, w, r, "acknowledged");
}

async::Task<void> handleNocIncidentResolve(Server& s, Response& w, Request& r) {
  co_await transitionIncident(s, w, r, "resolved");
}

// ---- host actions ----

async::Task<void> handleNocCordon(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string id = requirePathUUID(r, "id", kErrBadHostID);
  const db::Params params{id};
  // Cordoning a host that is already cordoned still matches its row, so a repeat answers 200; only
  // an unknown id gives 404.
  if ((co_await s.pool().exec(r.ctx, kCordonHost, params)).affected() == 0) {
    throw ClientError(404, kErrHostNotFound);
  }
  co_await audit(s, r, "operator", caller.ID, "noc.host.cordon", "host", id, "ok");
  // A string, as the console reads it.
  writeJSON(w, 200, nlohmann::ordered_json{{"maintenance", "true"}});
}

// The audit and the answer follow only a committed drain.
async::Task<void> handleNocDrain(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string id = requirePathUUID(r, "id", kErrBadHostID);
  // drainHost does every check and the update; an exception from it skips the audit below.
  const DrainCounts counts = co_await drainHost(s, r.ctx, id);
  nlohmann::json detail{{"running_vms", counts.runningVMs}, {"pinned_volumes", counts.pinnedVolumes}};
  co_await audit(s, r, "operator", caller.ID, "noc.host.drain", "host", id, "ok", std::move(detail));
  writeJSON(w, 200,
            nlohmann::ordered_json{{"status", "draining"},
                                   {"running_vms", counts.runningVMs},
                                   {"pinned_volumes", counts.pinnedVolumes},
                                   {"note", kDrainNote}});
}

// Undrain makes no peer check: it only clears maintenance and sets the host ready.
async::Task<void> handleNocUndrain(Server& s, Response& w, Request& r) {
  const model::operatorIdentity caller = actingOperator(r);
  const std::string id = requirePathUUID(r, "id", kErrBadHostID);
  const db::Params params{id};
  // No row means no such host, or a status outside new, ready and draining.
  if ((co_await s.pool().exec(r.ctx, kUndrainHost, params)).affected() == 0) {
    throw ClientError(404, "host not found or not active");
  }
  co_await audit(s, r, "operator", caller.ID, "noc.host.undrain", "host", id, "ok");
  writeJSON(w, 200, nlohmann::ordered_json{{"status", "ready"}});
}

// ---- backups, certificates, audit ----

async::Task<void> handleNocBackups(Server& s, Response& w, Request& r) {
  const db::Params params{r.query("cluster_id")};
  db::Result rows;
  // The view always answers: what cannot be read is simply not listed.
  auto list = [&]() -> async::Task<void> { rows = co_await s.pool().exec(r.ctx, kListBackups, params); };
  // On failure the logger records it and rows stays empty, so the answer is an empty array.
  co_await bestEffort(s.logger(), "list backups", list);
  const Clock::time_point now = Clock::now();
  const JSONWrite write = [rows, now](http::JSONStream& out) { return writeBackups(out, rows, now); };
  co_await writeJSONStream(w, r, 200, write);
}

async::Task<void> handleNocCertificates(Server& s, Response& w, Request& r) {
  // Unlike the backups view, a failure here fails the request.
  db::Result rows = co_await s.pool().exec(r.ctx, kListCertificates);
  const JSONWrite write = [rows](http::JSONStream& out) { return writeCertificates(out, rows); };
  co_await writeJSONStream(w, r, 200, write);
}

async::Task<void> handleNocAudit(Server& s, Response& w, Request& r) {
  // The limit binds as $6; the other five are text filters, and an empty one is ignored.
  const db::Params params{r.query("actor"),         r.query("action"),     r.query("target"),
                          r.query("datacenter_id"), r.query("cluster_id"), auditLimit(r)};
  db::Result rows = co_await s.pool().exec(r.ctx, kListAudit, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), kAuditFields);
}

}  // namespace quorvel::api::noc
