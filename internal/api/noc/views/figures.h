#pragma once
// Traffic and availability figures of the operator views, read from the
// gateway's cumulative samples (app_metrics), the hourly roll-ups and the
// critical alerts. Each figure is one aggregating statement; a figure that
// cannot be read is absent, never an error: a view shows it as null and
// goes on with the rest of its answer.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/ctx/context.h"
#include "internal/json/json.h"

namespace quorvel::api::noc::views {

// One point of a traffic series: the minute's or hour's start and its rates.
struct FigurePoint {
  std::chrono::system_clock::time_point t;
  double reqPerS = 0;
  double errPerS = 0;
  std::optional<double> avgLatMs;  // none when no request was timed in it
};

// {"t","req_per_s","err_per_s","avg_lat_ms"} for each point, in order; null
// for a series that could not be read.
json::Json seriesJSON(const std::optional<std::vector<FigurePoint>>& series);

// Requests per second over the window back from the database's now: per
// application in scope whose samples span at least 60 s, the growth of its
// requests counter over that span, added up. A datacenter id limits the
// scope to applications of its clusters, a cluster id to that cluster's;
// none to all applications that have a cluster. None without any such
// application, or when the statement fails.
async::Task<std::optional<double>> trafficRate(Server& s, ctx::Ctx c, std::optional<std::string> datacenterID,
                                               std::optional<std::string> clusterID,
                                               std::chrono::nanoseconds window);

// Mean latency in milliseconds over the window: the growth of lat_sum_ms
// over the growth of lat_count, added up over the applications in scope
// (scope as trafficRate). None when nothing was timed or the statement fails.
async::Task<std::optional<double>> avgLatency(Server& s, ctx::Ctx c, std::optional<std::string> datacenterID,
                                              std::optional<std::string> clusterID,
                                              std::chrono::nanoseconds window);

// Per-minute rates over the last `minutes` (1..180, else 60) of the
// applications of the datacenter's clusters, or of one of its clusters: each
// sampled minute against the sampled minute before it. None when the
// statement fails.
async::Task<std::optional<std::vector<FigurePoint>>> trafficSeries(Server& s, ctx::Ctx c, std::string datacenterID,
                                                                   std::optional<std::string> clusterID,
                                                                   int minutes);

// One point per hourly roll-up row of the scope ("datacenter" or
// "cluster") over the last `hours` (1..168, else 24). None when the
// statement fails.
async::Task<std::optional<std::vector<FigurePoint>>> rollupSeries(Server& s, ctx::Ctx c, std::string scopeKind,
                                                                  std::string scopeID, int hours);

// The share of the last 30 days without an open critical alert in the
// datacenter, counting the alerts first seen within those days. None when
// the statement fails.
async::Task<std::optional<double>> dcUptime30d(Server& s, ctx::Ctx c, std::string datacenterID);

// ---- the pure steps, apart for their tests ----

// Cumulative counters of one sampled minute, summed over the applications.
struct MinuteCounters {
  std::chrono::system_clock::time_point t;
  long long req = 0, err = 0, latSum = 0, latCt = 0;
};
// Each minute after the first against the one before it in the list.
std::vector<FigurePoint> minuteRates(const std::vector<MinuteCounters>& minutes);

// An interval during which a critical alert was open, in seconds since the
// epoch.
struct AlertSpan {
  double from = 0, to = 0;
};
// 1 − (minutes covered by the spans, merged) / 43200, never below 0. The
// spans come ordered by their start.
double uptimeOf(const std::vector<AlertSpan>& spans);

}  // namespace quorvel::api::noc::views
