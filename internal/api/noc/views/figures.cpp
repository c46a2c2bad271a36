/*
 * Computes the operator views' traffic figures from stored application metrics: request rate and
 * mean latency over a window, a per-minute series built from counter differences, an hourly series
 * from rollups, and a 30-day uptime built from critical alert spans. The rate, latency and series
 * statements are assembled once at static initialization from a head, the shared sample source, a
 * scope clause and a tail. This gives one text per combination of datacenter and cluster
 * restriction, and scopeOf picks the text and appends the matching parameters. A failed statement
 * is logged as "figure unavailable" under the figure's name and yields nullopt rather than an
 * exception. A row that cannot be read is skipped.
 */
#include "internal/api/noc/views/figures.h"

#include <array>
#include <exception>

#include "internal/api/noc/views/block_read.h"
#include "internal/db/db.h"

namespace quorvel::api::noc::views {

namespace {

using Clock = std::chrono::system_clock;

// The samples of one window, joined to their application's cluster. An
// application without a cluster drops out of the join. $1 is the window.
constexpr const char* kWindowSamples =
    "FROM app_metrics m JOIN apps a ON a.id = m.app_id JOIN clusters c ON c.id = a.cluster_id "
    "WHERE m.ts > now() - $1::interval";

// Per application: how far its requests counter grew and over how long.
constexpr const char* kRateHead =
    "SELECT sum(growth / span) AS rate, count(*) AS apps FROM ("
    "SELECT (max(m.requests) - min(m.requests))::float8 AS growth, "
    "extract(epoch FROM max(m.ts) - min(m.ts))::float8 AS span ";
// Only applications whose samples span at least 60 seconds count. Rate is the sum of each one's
// growth over its span: a counter that went from 1000 to 1600 over 300 s adds 2 req/s. With no
// such application the sum is null and apps is 0.
constexpr const char* kRateTail = " GROUP BY m.app_id) per WHERE span >= 60";

// coalesce keeps the outer row at 0 and 0 when no application has samples, so avgLatency sees a
// count of 0 and returns nullopt. Latency is the total growth of latency milliseconds over the
// total growth of the request count, so busier applications weigh more.
constexpr const char* kLatencyHead =
    "SELECT coalesce(sum(lat_sum), 0)::float8 AS lat_sum, coalesce(sum(lat_ct), 0)::float8 AS lat_ct FROM ("
    "SELECT max(m.lat_sum_ms) - min(m.lat_sum_ms) AS lat_sum, max(m.lat_count) - min(m.lat_count) AS lat_ct ";
constexpr const char* kLatencyTail = " GROUP BY m.app_id) per";

// Each application's largest counters within each minute, added up per
// minute. $2 is the datacenter, $3 (when present) the cluster.
constexpr const char* kSeriesHead =
    "SELECT extract(epoch FROM minute)::bigint AS t, sum(req) AS req, sum(err) AS err, sum(lat_sum) AS lat_sum, "
    "sum(lat_ct) AS lat_ct FROM ("
    "SELECT date_trunc('minute', m.ts) AS minute, max(m.requests) AS req, max(m.errors) AS err, "
    "max(m.lat_sum_ms) AS lat_sum, max(m.lat_count) AS lat_ct ";
// GROUP BY 1 is the minute: the inner query takes each application's largest counters per minute,
// and the outer query adds them up across applications per minute.
constexpr const char* kSeriesTail = " GROUP BY 1, m.app_id) per GROUP BY minute ORDER BY minute";

// $3 is an interval text such as "24 hours", built by rollupSeries.
constexpr const char* kSelectRollups =
    "SELECT extract(epoch FROM hour)::bigint AS t, requests, errors, lat_sum_ms, lat_count "
    "FROM metric_rollups_hourly WHERE scope_kind = $1 AND scope_id = $2 AND hour > now() - $3::interval "
    "ORDER BY hour";

// A span runs from first_seen_at to resolved_at, or to now while the alert is unresolved. The
// ordering by start is what uptimeOf's merging relies on.
constexpr const char* kSelectCriticalSpans =
    "SELECT extract(epoch FROM first_seen_at)::float8 AS from_s, "
    "extract(epoch FROM coalesce(resolved_at, now()))::float8 AS to_s "
    "FROM alerts WHERE datacenter_id = $1 AND severity = 'critical' "
    "AND first_seen_at > now() - interval '30 days' ORDER BY first_seen_at";

// Which of the two restrictions a statement carries. The texts differ per
// case, rather than testing parameters for null in one text, so each keeps
// the plan that walks the scope's applications by index.
enum Scope { kAll = 0, kDatacenter = 1, kCluster = 2, kBoth = 3 };
// The index equals the Scope bits, so both restrictions are 1|2 = 3. In that case the cluster is
// $3, because scopeOf appends the datacenter first.
constexpr std::array<const char*, 4> kScopeClause = {
    "",
    " AND c.datacenter_id = $2",
    " AND a.cluster_id = $2",
    " AND c.datacenter_id = $2 AND a.cluster_id = $3",
};

// Built once at static initialization; byScope[i] is the text for the Scope with value i.
struct ScopedTexts {
  std::array<std::string, 4> byScope;
  ScopedTexts(const char* head, const char* tail) {
    for (std::size_t i = 0; i < byScope.size(); ++i)
      byScope[i] = std::string(head) + kWindowSamples + kScopeClause[i] + tail;
  }
};
const ScopedTexts kRate(kRateHead, kRateTail);
const ScopedTexts kLatency(kLatencyHead, kLatencyTail);
const ScopedTexts kSeries(kSeriesHead, kSeriesTail);

// Truncates to whole seconds: 15 minutes gives "900 seconds", and less than one second gives "0
// seconds".
std::string secondsInterval(std::chrono::nanoseconds window) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window).count()) + " seconds";
}

// The statement's text for the restrictions given, and its parameters
// after the window.
Scope scopeOf(const std::optional<std::string>& datacenterID, const std::optional<std::string>& clusterID,
              db::Params& params) {
  // The order matters: the datacenter before the cluster matches $2 and $3 of the text that
  // carries both restrictions.
  if (datacenterID) params.emplace_back(*datacenterID);
  if (clusterID) params.emplace_back(*clusterID);
  // For example, both ids present gives 1|2 = kBoth, and neither gives kAll.
  return static_cast<Scope>((datacenterID ? kDatacenter : 0) | (clusterID ? kCluster : 0));
}

// Logged under the name key "figure", naming which figure failed.
BlockWarning figureWarning(const char* figure) { return BlockWarning{"figure unavailable", "figure", figure}; }

void unavailable(Server& s, const char* figure, const std::exception& e) {
  warnBlockFailed(s, figureWarning(figure), e.what());
}

// nullopt when no request was counted, or when the latency sum fell (a counter reset). For
// example, 4500 ms over 90 requests gives 50 ms.
std::optional<double> latencyOf(long long latSum, long long latCt) {
  if (latCt <= 0 || latSum < 0) return std::nullopt;
  return static_cast<double>(latSum) / static_cast<double>(latCt);
}

// The rows of a figure's statement, or none when it fails.
async::Task<std::optional<db::Result>> figureRows(Server& s, const ctx::Ctx& c, const char* figure, const char* sql,
                                                  const db::Params& params) {
  // Only the warning's text differs from a view block; the statement's failure becomes nullopt.
  const BlockWarning warning = figureWarning(figure);
  co_return co_await rowsOrNone(s, c, sql, params, warning);
}

// Whole seconds since the epoch, as the statements extract them.
Clock::time_point fromEpoch(long long seconds) { return Clock::time_point(std::chrono::seconds(seconds)); }

}  // namespace

// nullopt becomes JSON null and an empty vector becomes []. avg_lat_ms is null for a point without
// latency.
json::Json seriesJSON(const std::optional<std::vector<FigurePoint>>& series) {
  if (!series) return nullptr;
  json::Json out = json::Json::array();
  for (const FigurePoint& p : *series) {
    json::Json point = json::Json::object();
    point["t"] = json::jsonTime(p.t);
    point["req_per_s"] = p.reqPerS;
    point["err_per_s"] = p.errPerS;
    point["avg_lat_ms"] = p.avgLatMs ? json::Json(*p.avgLatMs) : json::Json(nullptr);
    out.push_back(std::move(point));
  }
  return out;
}

async::Task<std::optional<double>> trafficRate(Server& s, ctx::Ctx c, std::optional<std::string> datacenterID,
                                               std::optional<std::string> clusterID,
                                               std::chrono::nanoseconds window) {
  db::Params params{secondsInterval(window)};
  const Scope scope = scopeOf(datacenterID, clusterID, params);
  try {
    db::Result res = co_await s.pool().exec(c, kRate.byScope[scope], params);
    // No row, a null rate or no qualifying application all give nullopt, which the views show as
    // has_traffic false.
    if (res.empty() || res.isNull(0, "rate") || res.i64(0, "apps") == 0) co_return std::nullopt;
    co_return res.f64(0, "rate");
  } catch (const std::exception& e) {
    // The failure is logged and control falls through to return nullopt.
    unavailable(s, "trafficRate", e);
  }
  co_return std::nullopt;
}

async::Task<std::optional<double>> avgLatency(Server& s, ctx::Ctx c, std::optional<std::string> datacenterID,
                                              std::optional<std::string> clusterID,
                                              std::chrono::nanoseconds window) {
  db::Params params{secondsInterval(window)};
  const Scope scope = scopeOf(datacenterID, clusterID, params);
  try {
    db::Result res = co_await s.pool().exec(c, kLatency.byScope[scope], params);
    if (res.empty()) co_return std::nullopt;
    // Both columns are coalesced to float8, so f64 reads them even when no application had
    // samples.
    const double sum = res.f64(0, "lat_sum"), count = res.f64(0, "lat_ct");
    if (count <= 0 || sum < 0) co_return std::nullopt;
    co_return sum / count;
  } catch (const std::exception& e) {
    unavailable(s, "avgLatency", e);
  }
  co_return std::nullopt;
}

// n minutes give at most n - 1 points, because the first minute only serves as a base. gap comes
// from the timestamps, so over a missing minute the growth is divided by 120 s. For example, req
// 600 then 720 one minute later gives 2 req/s.
std::vector<FigurePoint> minuteRates(const std::vector<MinuteCounters>& minutes) {
  std::vector<FigurePoint> out;
  for (std::size_t i = 1; i < minutes.size(); ++i) {
    const MinuteCounters& prev = minutes[i - 1];
    const MinuteCounters& cur = minutes[i];
    const double gap = std::chrono::duration<double>(cur.t - prev.t).count();
    // Equal or out-of-order timestamps are skipped rather than divided by zero or a negative gap.
    if (gap <= 0) continue;
    // A counter that fell means the gateway restarted: no rate, not a negative one.
    auto rate = [gap](long long grown) { return grown < 0 ? 0.0 : static_cast<double>(grown) / gap; };
    FigurePoint p;
    p.t = cur.t;
    p.reqPerS = rate(cur.req - prev.req);
    p.errPerS = rate(cur.err - prev.err);
    // A latency sum or count that fell gives a negative delta; latencyOf turns that into no
    // latency rather than a value.
    p.avgLatMs = latencyOf(cur.latSum - prev.latSum, cur.latCt - prev.latCt);
    out.push_back(p);
  }
  return out;
}

async::Task<std::optional<std::vector<FigurePoint>>> trafficSeries(Server& s, ctx::Ctx c, std::string datacenterID,
                                                                   std::optional<std::string> clusterID,
                                                                   int minutes) {
  // A request outside 1..180 minutes falls back to 60, not to the nearest bound.
  if (minutes < 1 || minutes > 180) minutes = 60;
  db::Params params{std::to_string(minutes) + " minutes"};
  // The datacenter is always present here, so the scope is kDatacenter or kBoth.
  const std::optional<std::string> datacenter = datacenterID;
  const Scope scope = scopeOf(datacenter, clusterID, params);
  const std::optional<db::Result> read =
      co_await figureRows(s, c, "trafficSeries", kSeries.byScope[scope].c_str(), params);
  if (!read) co_return std::nullopt;
  const db::Result& res = *read;
  std::vector<MinuteCounters> counters;
  counters.reserve(res.rows());
  const int tCol = res.column("t"), reqCol = res.column("req"), errCol = res.column("err"),
            latSumCol = res.column("lat_sum"), latCtCol = res.column("lat_ct");
  for (int i = 0; i < res.rows(); ++i) {
    try {
      counters.push_back(MinuteCounters{fromEpoch(res.i64(i, tCol)), res.i64(i, reqCol), res.i64(i, errCol),
                                        res.i64(i, latSumCol), res.i64(i, latCtCol)});
    } catch (const std::exception&) {
      // An unreadable minute is left out; its neighbours still make points.
    }
  }
  // A failed statement gives nullopt, while fewer than two readable minutes give an empty series.
  co_return minuteRates(counters);
}

async::Task<std::optional<std::vector<FigurePoint>>> rollupSeries(Server& s, ctx::Ctx c, std::string scopeKind,
                                                                  std::string scopeID, int hours) {
  // Out of 1..168 hours falls back to 24.
  if (hours < 1 || hours > 168) hours = 24;
  const db::Params params{scopeKind, scopeID, std::to_string(hours) + " hours"};
  const std::optional<db::Result> read = co_await figureRows(s, c, "rollupSeries", kSelectRollups, params);
  if (!read) co_return std::nullopt;
  const db::Result& res = *read;
  std::vector<FigurePoint> out;
  out.reserve(res.rows());
  const int tCol = res.column("t"), requestsCol = res.column("requests"), errorsCol = res.column("errors"),
            latSumCol = res.column("lat_sum_ms"), latCountCol = res.column("lat_count");
  for (int i = 0; i < res.rows(); ++i) {
    try {
      FigurePoint p;
      p.t = fromEpoch(res.i64(i, tCol));
      // A rollup holds counts for a whole hour, so they are divided by 3600: 7200 requests in an
      // hour give 2 req/s.
      p.reqPerS = static_cast<double>(res.i64(i, requestsCol)) / 3600.0;
      p.errPerS = static_cast<double>(res.i64(i, errorsCol)) / 3600.0;
      p.avgLatMs = latencyOf(res.i64(i, latSumCol), res.i64(i, latCountCol));
      out.push_back(p);
    } catch (const std::exception&) {
      // An unreadable hour is left out of the series.
    }
  }
  co_return out;
}

// Merges overlapping spans and relies on the spans being sorted by start. Spans [0,600], [300,900]
// and [1200,1500] merge into 900 s plus 300 s, which is 20 minutes, so uptime is 1 - 20/43200.
double uptimeOf(const std::vector<AlertSpan>& spans) {
  // 30 days × 24 hours × 60 minutes.
  constexpr double kMinutesOf30Days = 43200;
  double totalSeconds = 0;
  bool open = false;
  AlertSpan current;
  for (const AlertSpan& span : spans) {
    // Empty or reversed spans add nothing.
    if (!(span.to > span.from)) continue;
    if (!open) {
      current = span;
      open = true;
    } else if (span.from > current.to) {
      totalSeconds += current.to - current.from;
      current = span;
    } else if (span.to > current.to) {
      current.to = span.to;
    }
  }
  if (open) totalSeconds += current.to - current.from;
  // Clamped at 0, since spans that reach up to now can total more than 30 days.
  const double uptime = 1 - (totalSeconds / 60) / kMinutesOf30Days;
  return uptime < 0 ? 0 : uptime;
}

// nullopt only when the statement fails; a datacenter with no critical alert gets 1.
async::Task<std::optional<double>> dcUptime30d(Server& s, ctx::Ctx c, std::string datacenterID) {
  const db::Params params{datacenterID};
  const std::optional<db::Result> read = co_await figureRows(s, c, "dcUptime30d", kSelectCriticalSpans, params);
  if (!read) co_return std::nullopt;
  const db::Result& res = *read;
  std::vector<AlertSpan> spans;
  spans.reserve(res.rows());
  const int fromCol = res.column("from_s"), toCol = res.column("to_s");
  for (int i = 0; i < res.rows(); ++i) {
    try {
      spans.push_back(AlertSpan{res.f64(i, fromCol), res.f64(i, toCol)});
    } catch (const std::exception&) {
      // An unreadable alert counts for nothing.
    }
  }
  co_return uptimeOf(spans);
}

}  // namespace quorvel::api::noc::views
