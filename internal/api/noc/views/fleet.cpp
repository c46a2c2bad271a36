/*
 * Builds the operator console's fleet view: one JSON answer with a card per datacenter, the items
 * that need attention, the database role of the control plane, the top applications, the rollouts
 * in flight and the active silences. handleNocFleet reads the datacenter list, which is the only
 * read whose failure fails the request. Unless the request is itself a fan-out, it asks remote
 * control planes through fetchRemoteFleets. Each datacenter then gets the remote's cards, an
 * unreachable card, or a card gathered from the local database, and every other block is read on
 * its own and left empty or null when it fails. All of it is collected into a shared FleetAnswer
 * before writeFleet streams it, flushing whenever the stream fills.
 */
#include "internal/api/noc/views/fleet.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/noc/host_telemetry.h"
#include "internal/api/noc/remote/fleet_fanout.h"
#include "internal/api/noc/views/block_read.h"
#include "internal/api/noc/views/figures.h"
#include "internal/api/respond.h"
#include "internal/api/row_stream.h"
#include "internal/api/server.h"
#include "internal/api/values.h"
#include "internal/db/json_cells.h"
#include "internal/http/json_stream.h"
#include "internal/json/json.h"

namespace quorvel::api::noc::views {

using remote::fetchRemoteFleets;
using remote::RemoteFleets;
using remote::remoteFleetResult;

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// Caps the merged attention list after local and remote items are sorted together. The LIMIT 25 in
// kSelectAttention bounds only the local rows.
constexpr std::size_t kAttentionLimit = 25;
// Falls inside topApps' accepted range of 1..20, so it is used unchanged.
constexpr int kTopAppsShown = 5;

// Cards come out in this slug order, because handleNocFleet fills them while walking this list.
constexpr const char* kSelectDatacenters = "SELECT id, slug, name, status FROM datacenters ORDER BY slug";

// The nine figures of a card. Nodes, deployments and tasks belong to the
// datacenter through their cluster; a capacity without a numeric max_vms
// adds nothing.
constexpr const char* kSelectCardFigures =
    "SELECT (SELECT count(*) FROM clusters WHERE datacenter_id = $1) AS clusters, n.ready, n.total, n.vms, "
    "n.capacity, "
    "(SELECT count(*) FROM deployments d JOIN clusters c ON c.id = d.cluster_id "
    "WHERE c.datacenter_id = $1 AND d.status = 'running') AS deployments_running, "
    "(SELECT count(*) FROM alerts WHERE datacenter_id = $1 AND state = 'active' AND severity = 'critical') "
    "AS critical, "
    "(SELECT count(*) FROM alerts WHERE datacenter_id = $1 AND state = 'active' AND severity = 'warning') "
    "AS warning, "
    "(SELECT count(*) FROM incidents WHERE datacenter_id = $1 AND state IN ('open', 'acknowledged')) "
    "AS open_incidents "
    "FROM (SELECT count(*) FILTER (WHERE nd.status = 'ready') AS ready, count(*) AS total, "
    "coalesce(sum(nd.vms_count), 0) AS vms, "
    "coalesce(sum(CASE WHEN jsonb_typeof(nd.capacity->'max_vms') = 'number' "
    "THEN (nd.capacity->>'max_vms')::numeric END), 0)::bigint AS capacity "
    "FROM nodes nd JOIN clusters c ON c.id = nd.cluster_id WHERE c.datacenter_id = $1) n";

// The figures' columns, in the order of card's counters.
constexpr const char* kCardFigureColumns[] = {"clusters", "ready",    "total",   "vms",           "capacity",
                                              "deployments_running", "critical", "warning", "open_incidents"};

// count(*) always yields one row. With nothing pending, min(created_at) is null, so oldest_age_s
// is null and localCard leaves OldestPendingS empty. The age is taken against the database's
// now(), not the server's clock.
constexpr const char* kSelectPendingTasks =
    "SELECT count(*) AS pending, extract(epoch FROM now() - min(t.created_at))::float8 AS oldest_age_s "
    "FROM tasks t JOIN clusters c ON c.id = t.cluster_id WHERE c.datacenter_id = $1 AND t.status = 'pending'";

// With no nodes in the datacenter, max() is null, so localCard hands hostTelemetry no last-seen
// time.
constexpr const char* kSelectNewestHeartbeat =
    "SELECT max(nd.last_seen_at) AS last_seen_at FROM nodes nd JOIN clusters c ON c.id = nd.cluster_id WHERE c.datacenter_id = $1";

// Active alerts of every datacenter and open incidents, most severe first,
// newest first within a severity.
constexpr const char* kSelectAttention =
    "SELECT kind, id, title, severity, state, datacenter, cluster, at FROM ("
    "SELECT 'alert' AS kind, a.fingerprint AS id, a.title, a.severity, a.state, coalesce(d.slug, '') AS datacenter, "
    "coalesce(c.slug, '') AS cluster, a.last_seen_at AS at, "
    "CASE a.severity WHEN 'critical' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END AS rank "
    "FROM alerts a LEFT JOIN datacenters d ON d.id = a.datacenter_id LEFT JOIN clusters c ON c.id = a.cluster_id "
    "WHERE a.state = 'active' "
    "UNION ALL "
    "SELECT 'incident', i.id::text, i.title, "
    "CASE WHEN i.severity IN ('critical', 'warning') THEN i.severity ELSE 'info' END, i.state, "
    "coalesce(d.slug, ''), coalesce(c.slug, ''), i.updated_at, "
    "CASE i.severity WHEN 'critical' THEN 0 WHEN 'warning' THEN 1 ELSE 2 END "
    "FROM incidents i LEFT JOIN datacenters d ON d.id = i.datacenter_id LEFT JOIN clusters c ON c.id = i.cluster_id "
    "WHERE i.state IN ('open', 'acknowledged')"
    ") items ORDER BY rank, at DESC LIMIT 25";

// True on a standby. controlPlane asks for replication lag only when this is false.
constexpr const char* kSelectInRecovery = "SELECT pg_is_in_recovery() AS in_recovery";
// count(*) separates "no standbys" from a lag of 0: max() over no rows is null, and a standby
// whose replay_lag is null counts as 0.
constexpr const char* kSelectReplicationLag =
    "SELECT count(*) AS standbys, max(coalesce(extract(epoch FROM replay_lag), 0))::float8 AS lag_s "
    "FROM pg_stat_replication";

// Growth of each application's counters over the last 24 hours, added up
// per application, cluster and datacenter slug.
constexpr const char* kSelectTopApps =
    "SELECT a.slug AS app, d.slug AS datacenter, c.slug AS cluster, sum(g.req)::bigint AS requests_24h, "
    "sum(g.err)::bigint AS errors_24h "
    "FROM (SELECT app_id, max(requests) - min(requests) AS req, max(errors) - min(errors) AS err "
    "FROM app_metrics WHERE ts > now() - interval '24 hours' GROUP BY app_id) g "
    "JOIN apps a ON a.id = g.app_id JOIN clusters c ON c.id = a.cluster_id "
    "JOIN datacenters d ON d.id = c.datacenter_id "
    "GROUP BY a.slug, c.slug, d.slug ORDER BY requests_24h DESC, a.slug, d.slug, c.slug LIMIT $1";

// tasks_outstanding is a subquery that is not tied to the rollout. It counts open update_component
// tasks across the whole database, so every row carries the same number.
constexpr const char* kSelectRolloutsInFlight =
    "SELECT ro.id, rl.component, rl.version, ro.state, coalesce(d.slug, '') AS datacenter, "
    "(SELECT count(*) FROM tasks WHERE type = 'update_component' AND status IN ('pending', 'claimed', 'running')) "
    "AS tasks_outstanding "
    "FROM rollouts ro JOIN releases rl ON rl.id = ro.release_id LEFT JOIN datacenters d ON d.id = ro.datacenter_id "
    "WHERE ro.state NOT IN ('succeeded', 'cancelled', 'rolled_back') ORDER BY ro.updated_at DESC LIMIT 20";

// Compared with the database clock, so a silence vanishes from the view at its expires_at. The
// number of rows is not limited.
constexpr const char* kSelectSilences =
    "SELECT s.id, s.datacenter_id, s.cluster_id, s.fingerprint, s.expires_at, s.reason, "
    "coalesce(d.slug, '') AS datacenter, coalesce(c.slug, '') AS cluster FROM alert_silences s LEFT JOIN datacenters d ON d.id = s.datacenter_id "
    "LEFT JOIN clusters c ON c.id = s.cluster_id WHERE s.expires_at > now()";

// Each field list names the columns written for a row and the JSON form of each.
constexpr db::JSONField kTopAppFields[] = {
    {"app", db::JSONForm::text},
    {"datacenter", db::JSONForm::text},
    {"cluster", db::JSONForm::text},
    {"requests_24h", db::JSONForm::integer},
    {"errors_24h", db::JSONForm::integer},
};
constexpr db::JSONField kRolloutFields[] = {
    {"id", db::JSONForm::text},    {"component", db::JSONForm::text},  {"version", db::JSONForm::text},
    {"state", db::JSONForm::text}, {"datacenter", db::JSONForm::text}, {"tasks_outstanding", db::JSONForm::integer},
};
// The silence ids come from LEFT JOINed rows and may be null, so they use textOrNull. The slugs
// were already coalesced to '' and stay plain text.
constexpr db::JSONField kSilenceFields[] = {
    {"id", db::JSONForm::text},
    {"datacenter_id", db::JSONForm::textOrNull},
    {"cluster_id", db::JSONForm::textOrNull},
    {"fingerprint", db::JSONForm::text},
    {"expires_at", db::JSONForm::time},
    {"reason", db::JSONForm::text},
    {"datacenter", db::JSONForm::text},
    {"cluster", db::JSONForm::text},
};

// One row of kSelectDatacenters, copied into the card built for it.
struct Datacenter {
  std::string id, slug, name, status;
};

// A local datacenter's card as it is gathered, before it is written.
struct card {
  Datacenter DC;
  // Filled by localCard in the order of kCardFigureColumns. All nine stay 0 when the figures
  // statement fails or returns no row.
  long long Clusters = 0, NodesReady = 0, NodesTotal = 0, VMs = 0, CapacityVMs = 0, DeploymentsRunning = 0,
            Critical = 0, Warning = 0, OpenIncidents = 0;
  // ReqPerS and AvgLatMs cover the 15 minutes back from the database's now and are written as null
  // when absent.
  std::optional<double> ReqPerS;
  // Stays "unknown" when the heartbeat read fails. Otherwise hostTelemetry sets it.
  std::string Telemetry = "unknown";
  // A queue of 0 and no oldest age mean either nothing is pending or the read failed.
  long long QueuePending = 0;
  std::optional<double> OldestPendingS;
  std::optional<double> AvgLatMs;
  // Comes from dcUptime30d as a share between 0 and 1, or none.
  std::optional<double> Uptime30d;
};

// Keeps every key present in the card: an absent figure becomes JSON null.
json::Json orNull(const std::optional<double>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

// What every card begins with, reachable or not.
json::Json cardHead(const Datacenter& dc) {
  json::Json out = json::Json::object();
  out["id"] = dc.id;
  out["slug"] = dc.slug;
  out["name"] = dc.name;
  out["status"] = dc.status;
  return out;
}

// The _15m suffixes match the 15-minute window that localCard passes to trafficRate and
// avgLatency.
json::Json cardJSON(const card& c) {
  json::Json out = cardHead(c.DC);
  out["clusters"] = c.Clusters;
  out["nodes_ready"] = c.NodesReady;
  out["nodes_total"] = c.NodesTotal;
  out["vms"] = c.VMs;
  out["capacity_vms"] = c.CapacityVMs;
  out["deployments_running"] = c.DeploymentsRunning;
  out["active_critical"] = c.Critical;
  out["active_warning"] = c.Warning;
  out["open_incidents"] = c.OpenIncidents;
  out["req_per_s_15m"] = orNull(c.ReqPerS);
  out["telemetry"] = c.Telemetry;
  out["queue_pending"] = c.QueuePending;
  out["oldest_pending_s"] = orNull(c.OldestPendingS);
  out["avg_lat_ms_15m"] = orNull(c.AvgLatMs);
  out["uptime_30d"] = orNull(c.Uptime30d);
  return out;
}

// Carries none of the counters, so a datacenter whose remote failed never shows figures of 0 that
// look like real readings.
json::Json unreachableCard(const Datacenter& dc) {
  json::Json out = cardHead(dc);
  out["source"] = dc.slug;
  out["telemetry"] = "unreachable";
  out["note"] = "control plane unreachable";
  return out;
}

// Every block shares one message and is told apart by the "block" field.
BlockWarning blockWarning(const char* block) { return BlockWarning{"fleet view block unavailable", "block", block}; }

// A block of the view that could not be read: it stays empty, zero or null,
// and the rest of the answer goes on.
void degraded(Server& s, const char* block, const std::exception& e) {
  // Only logs. The caller has already left the block's values at their defaults.
  warnBlockFailed(s, blockWarning(block), e.what());
}

// A statement of the view read on its own: its rows, or none when it failed.
async::Task<std::optional<db::Result>> blockOrNone(Server& s, const ctx::Ctx& c, const char* block, const char* sql,
                                                   const db::Params& params) {
  const BlockWarning warning = blockWarning(block);
  co_return co_await rowsOrNone(s, c, sql, params, warning);
}

// Runs three reads, each in its own try, then the three figures from figures.h, which report
// failure as none. All six are awaited one after another.
async::Task<card> localCard(Server& s, const ctx::Ctx& c, const Datacenter& dc) {
  card out;
  out.DC = dc;
  const db::Params params{dc.id};
  try {
    db::Result figures = co_await s.pool().exec(c, kSelectCardFigures, params);
    if (!figures.empty()) {
      // Read whole before any is kept: a row that fails leaves all nine at 0.
      std::array<long long, 9> read{};
      for (std::size_t i = 0; i < read.size(); ++i) read[i] = figures.i64(0, kCardFigureColumns[i]);
      long long* const kept[] = {&out.Clusters,           &out.NodesReady, &out.NodesTotal,
                                 &out.VMs,                &out.CapacityVMs, &out.DeploymentsRunning,
                                 &out.Critical,           &out.Warning,    &out.OpenIncidents};
      for (std::size_t i = 0; i < read.size(); ++i) *kept[i] = read[i];
    }
  } catch (const std::exception& e) {
    degraded(s, "card figures", e);
  }
  try {
    db::Result pending = co_await s.pool().exec(c, kSelectPendingTasks, params);
    if (!pending.empty()) {
      // Count and age are both read before either is stored, so a throw from f64 leaves the pair
      // at its defaults and never half set.
      const long long count = pending.i64(0, "pending");
      const std::optional<double> age =
          pending.isNull(0, "oldest_age_s") ? std::nullopt : std::optional<double>(pending.f64(0, "oldest_age_s"));
      out.QueuePending = count;
      out.OldestPendingS = age;
    }
  } catch (const std::exception& e) {
    degraded(s, "pending tasks", e);
  }
  const std::optional<db::Result> heartbeat =
      co_await blockOrNone(s, c, "newest heartbeat", kSelectNewestHeartbeat, params);
  if (heartbeat) {
    std::optional<Clock::time_point> lastSeen;
    if (!heartbeat->empty() && !heartbeat->isNull(0, "last_seen_at")) {
      lastSeen = db::parseTimestamp(heartbeat->str(0, "last_seen_at"));
    }
    // No nodes, or a null newest heartbeat, passes no time, which hostTelemetry judges against
    // NodeTTL like any other reading.
    out.Telemetry = std::string(hostTelemetry(lastSeen, Clock::now(), s.cfg().NodeTTL, StaleFrom::limitExceeded));
  }
  // Scopes both figures to the whole datacenter: a datacenter id and no cluster.
  const std::optional<std::string> datacenter = dc.id;
  const std::optional<std::string> noCluster;
  out.ReqPerS = co_await trafficRate(s, c, datacenter, noCluster, 15min);
  out.AvgLatMs = co_await avgLatency(s, c, datacenter, noCluster, 15min);
  out.Uptime30d = co_await dcUptime30d(s, c, dc.id);
  co_return out;
}

// Returns an empty list, not null, when the read fails, so "attention" is always an array. Rows
// whose time cannot be parsed are dropped, and the rest keep the statement's order.
async::Task<std::vector<json::Json>> localAttention(Server& s, const ctx::Ctx& c) {
  std::vector<json::Json> items;
  const db::Params none;
  const std::optional<db::Result> read = co_await blockOrNone(s, c, "attention", kSelectAttention, none);
  if (!read) co_return items;
  const db::Result& rows = *read;
  items.reserve(rows.rows());
  // Column positions are looked up once rather than per row.
  const int kindCol = rows.column("kind"), idCol = rows.column("id"), titleCol = rows.column("title"),
            severityCol = rows.column("severity"), stateCol = rows.column("state"),
            datacenterCol = rows.column("datacenter"), clusterCol = rows.column("cluster"), atCol = rows.column("at");
  for (int i = 0; i < rows.rows(); ++i) {
    const std::optional<Clock::time_point> at = db::parseTimestamp(rows.view(i, atCol));
    if (!at) continue;  // unreadable: skipped
    json::Json item = json::Json::object();
    item["kind"] = rows.str(i, kindCol);
    item["id"] = rows.str(i, idCol);
    item["title"] = rows.str(i, titleCol);
    item["severity"] = rows.str(i, severityCol);
    item["state"] = rows.str(i, stateCol);
    item["datacenter"] = rows.str(i, datacenterCol);
    item["cluster"] = rows.str(i, clusterCol);
    item["at"] = json::jsonTime(*at);
    items.push_back(std::move(item));
  }
  co_return items;
}

// db_role stays "unknown" when the recovery read fails or returns no row. A standby gets no
// replication_lag_s key at all. A primary always has that key: null when there are no standbys,
// when the lag is null or when the read fails.
async::Task<json::Json> controlPlane(Server& s, const ctx::Ctx& c) {
  json::Json out = json::Json::object();
  out["db_role"] = "unknown";
  bool inRecovery = false;
  try {
    db::Result recovery = co_await s.pool().exec(c, kSelectInRecovery);
    if (recovery.empty()) co_return out;
    inRecovery = recovery.boolean(0, "in_recovery");
  } catch (const std::exception& e) {
    degraded(s, "recovery state", e);
    co_return out;
  }
  if (inRecovery) {
    out["db_role"] = "standby";
    co_return out;
  }
  out["db_role"] = "primary";
  out["replication_lag_s"] = nullptr;
  try {
    db::Result lag = co_await s.pool().exec(c, kSelectReplicationLag);
    if (!lag.empty() && lag.i64(0, "standbys") > 0 && !lag.isNull(0, "lag_s")) {
      out["replication_lag_s"] = lag.f64(0, "lag_s");
    }
  } catch (const std::exception& e) {
    degraded(s, "replication lag", e);
  }
  co_return out;
}

// Everything the answer holds, read before it is written. What the remotes
// reported is shared with every view of the same fan-out: the lists point
// into it rather than copy it.
struct FleetAnswer {
  // The request's start time, floored to whole seconds.
  Clock::time_point at;
  std::string health;
  json::Json controlPlane;
  // Stays null for a fan-out request, which reads everything locally.
  std::shared_ptr<const RemoteFleets> remote;
  std::vector<json::Json> localCards;  // reserved whole, so pointers into it hold
  // Points into localCards or into remote's cards. remote is held here by shared_ptr, so those
  // pointers stay valid while the answer streams.
  std::vector<const json::Json*> cards;
  std::vector<json::Json> localAttention;
  std::vector<const json::Json*> attention;
  // An empty optional here, and in rollouts and silences, means the block's read failed, and it is
  // written as null.
  std::optional<db::Result> topApps;
  std::optional<db::Result> rollouts;
  std::vector<const json::Json*> receivedRollouts;
  std::optional<db::Result> silences;
};

// Writes null for a failed block and an array of its rows otherwise, so an empty result still
// shows as [].
async::Task<void> writeRows(http::JSONStream& out, const std::optional<db::Result>& rows,
                            std::span<const db::JSONField> fields) {
  json::Writer& j = out.json();
  if (!rows) {
    j.null();
    co_return;
  }
  co_await writeRowsArray(out, *rows, fields);
}

// Flushes whenever the stream reports it is full, so a long list is sent in pieces instead of
// being buffered whole.
async::Task<void> writeValues(http::JSONStream& out, const std::vector<const json::Json*>& values) {
  json::Writer& j = out.json();
  j.beginArray();
  for (const json::Json* v : values) {
    j.value(*v);
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

// Takes the answer by shared_ptr so the lists and pointers stay alive across every suspension
// while writing.
async::Task<void> writeFleet(http::JSONStream& out, std::shared_ptr<const FleetAnswer> a) {
  json::Writer& j = out.json();
  j.beginObject();
  j.key("at").value(json::jsonTime(a->at));
  j.key("health").string(a->health);
  j.key("control_plane").value(a->controlPlane);
  j.key("datacenters");
  co_await writeValues(out, a->cards);
  j.key("attention");
  co_await writeValues(out, a->attention);
  j.key("top_apps");
  co_await writeRows(out, a->topApps, kTopAppFields);
  j.key("rollouts_in_flight");
  // Null only when the local read failed and no remote sent rollouts. Otherwise local rows come
  // first, followed by the received ones.
  if (!a->rollouts && a->receivedRollouts.empty()) {
    j.null();
  } else {
    j.beginArray();
    if (a->rollouts) {
      // No flush check inside this loop. The statement's LIMIT keeps it to at most 20 rows.
      for (int i = 0; i < a->rollouts->rows(); ++i) {
        j.beginObject();
        db::writeFields(j, *a->rollouts, i, kRolloutFields);
        j.endObject();
      }
    }
    for (const json::Json* v : a->receivedRollouts) {
      j.value(*v);
      if (out.full()) co_await out.flush();
    }
    j.endArray();
  }
  j.key("silenced_fingerprints");
  co_await writeRows(out, a->silences, kSilenceFields);
  j.endObject();
}

}  // namespace

// Any limit outside 1..20 becomes 5: both 0 and 50 yield 5.
async::Task<std::optional<db::Result>> topApps(Server& s, ctx::Ctx c, int limit) {
  if (limit < 1 || limit > 20) limit = 5;
  const db::Params params{limit};
  co_return co_await blockOrNone(s, c, "top applications", kSelectTopApps, params);
}

async::Task<std::optional<db::Result>> rolloutsInFlight(Server& s, ctx::Ctx c) {
  const db::Params none;
  co_return co_await blockOrNone(s, c, "rollouts in flight", kSelectRolloutsInFlight, none);
}

async::Task<std::optional<db::Result>> silencedFingerprints(Server& s, ctx::Ctx c) {
  const db::Params none;
  co_return co_await blockOrNone(s, c, "silences", kSelectSilences, none);
}

// The datacenter read comes first, because a failure there fails the whole request. Every later
// read degrades its own block instead.
async::Task<void> handleNocFleet(Server& s, Response& w, Request& r) {
  auto answer = std::make_shared<FleetAnswer>();
  answer->at = std::chrono::floor<std::chrono::seconds>(Clock::now());

  // Only this read fails the request.
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectDatacenters);
  std::vector<Datacenter> datacenters;
  std::vector<std::string> ids, slugs;
  datacenters.reserve(rows.rows());
  const int idCol = rows.column("id"), slugCol = rows.column("slug"), nameCol = rows.column("name"),
            statusCol = rows.column("status");
  // ids and slugs run parallel to datacenters and are what fetchRemoteFleets is asked about.
  for (int i = 0; i < rows.rows(); ++i) {
    datacenters.push_back(
        Datacenter{rows.str(i, idCol), rows.str(i, slugCol), rows.str(i, nameCol), rows.str(i, statusCol)});
    ids.push_back(datacenters.back().id);
    slugs.push_back(datacenters.back().slug);
  }

  // A hub's fan-out call answers from this database alone: two control
  // planes connected to each other would otherwise ask each other back
  // until their deadlines ran out.
  if (r.headers.get("X-Noc-Fanout").empty()) answer->remote = co_await fetchRemoteFleets(s, r, ids, slugs);
  // Without a fan-out, this empty set makes find() miss for every datacenter, so each one is read
  // locally.
  const RemoteFleets none;
  const RemoteFleets& remote = answer->remote ? *answer->remote : none;

  // Health only ever rises, healthy to attention to critical, and nothing in the loop lowers it.
  // For example, local warnings followed by a remote reporting critical end as critical.
  std::string health = "healthy";
  std::vector<const json::Json*> receivedAttention;
  answer->localCards.reserve(datacenters.size());
  for (const Datacenter& dc : datacenters) {
    auto fetched = remote.find(dc.id);
    // A remote entry with an error yields an unreachable card. An entry without an error
    // contributes whatever cards it holds, which may be any number. A datacenter with no entry is
    // read locally.
    if (fetched != remote.end() && !fetched->second.Err.empty()) {
      // localCards was reserved to the datacenter count, and each datacenter adds at most one
      // local card, so emplace_back never reallocates and earlier pointers stay valid.
      answer->cards.push_back(&answer->localCards.emplace_back(unreachableCard(dc)));
      if (health == "healthy") health = "attention";
    } else if (fetched != remote.end()) {
      const remoteFleetResult& got = fetched->second;
      // These point into the RemoteFleets that answer->remote keeps alive.
      for (const json::Json& card : got.Cards) answer->cards.push_back(&card);
      for (const json::Json& item : got.Attention) receivedAttention.push_back(&item);
      for (const json::Json& rollout : got.Rollouts) answer->receivedRollouts.push_back(&rollout);
      if (got.Health == "critical") {
        health = "critical";
      } else if ((got.Health == "attention" || got.Health == "unknown") && health == "healthy") {
        health = "attention";
      }
    } else {
      // Datacenters are read one at a time, each awaiting its own six statements.
      const card local = co_await localCard(s, r.ctx, dc);
      answer->cards.push_back(&answer->localCards.emplace_back(cardJSON(local)));
      if (local.Critical > 0) {
        health = "critical";
      } else if (health != "critical" && (local.Warning > 0 || local.OpenIncidents > 0)) {
        health = "attention";
      }
    }
  }

  answer->localAttention = co_await localAttention(s, r.ctx);
  answer->controlPlane = co_await controlPlane(s, r.ctx);
  // Local items go first, then remote ones, and the stable sort groups them only by severity.
  // Within one rank, local items therefore keep the newest-first order and stay ahead of remote
  // items. With 20 local and 10 remote items, 30 are sorted and the first 25 kept.
  for (const json::Json& item : answer->localAttention) answer->attention.push_back(&item);
  answer->attention.insert(answer->attention.end(), receivedAttention.begin(), receivedAttention.end());
  sortAttention(answer->attention);
  if (answer->attention.size() > kAttentionLimit) answer->attention.resize(kAttentionLimit);

  answer->rollouts = co_await rolloutsInFlight(s, r.ctx);
  // "unknown" when there is no card at all: either no datacenters exist, or the remotes sent no
  // cards.
  if (answer->cards.empty()) health = "unknown";
  answer->health = health;
  answer->topApps = co_await topApps(s, r.ctx, kTopAppsShown);
  answer->silences = co_await silencedFingerprints(s, r.ctx);

  // The const shared_ptr captured by the write callback keeps the answer alive for as long as the
  // stream runs.
  std::shared_ptr<const FleetAnswer> done = std::move(answer);
  const JSONWrite write = [done](http::JSONStream& out) { return writeFleet(out, done); };
  // Always status 200, even when blocks were degraded to null or empty.
  co_await writeJSONStream(w, r, 200, write);
}

// Items that are not objects, that lack a string severity, or whose severity is not in
// severityRank get rank 3 and sort after the known severities. stable_sort keeps the incoming
// order among equal ranks.
void sortAttention(std::vector<const json::Json*>& items) {
  auto rank = [](const json::Json& item) {
    if (!item.is_object()) return 3;
    auto severity = item.find("severity");
    if (severity == item.end() || !severity->is_string()) return 3;
    auto it = severityRank.find(severity->get_ref<const std::string&>());
    return it == severityRank.end() ? 3 : it->second;
  };
  std::stable_sort(items.begin(), items.end(),
                   [&](const json::Json* a, const json::Json* b) { return rank(*a) < rank(*b); });
}

}  // namespace quorvel::api::noc::views
