// The metrics exposition page.
#include "internal/api/telemetry/metrics.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/counters.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/http/message.h"

namespace quorvel::api::telemetry {

namespace {

// The applications a tenant runs, as opposed to the hidden service
// applications behind managed databases, caches and pools.
#define QUORVEL_PLAIN_APP "NOT (a.is_database OR a.is_cache OR a.is_secrets OR a.is_s3_pool OR a.is_registry_pool)"

struct DatabaseFigure {
  std::string_view name;
  const char* sql;  // one row, one integer
};

// Asked in this order, one after another.
const DatabaseFigure kDatabaseFigures[] = {
    {"quorvel_nodes_ready", "SELECT count(*) FROM nodes WHERE status = 'ready'"},
    {"quorvel_nodes_dead", "SELECT count(*) FROM nodes WHERE status = 'dead'"},
    {"quorvel_deployments_pending", "SELECT count(*) FROM deployments WHERE status = 'pending'"},
    {"quorvel_deployments_unhealthy",
     "SELECT count(*) FROM deployments WHERE status = 'running' AND health = 'unhealthy'"},
    {"quorvel_deployments_by_status_unknown",
     "SELECT count(*) FROM deployments WHERE status = 'running' AND health = 'unknown'"},
    {"quorvel_heartbeat_age_seconds",
     "SELECT coalesce(round(extract(epoch FROM now() - max(last_seen_at))), 0)::bigint FROM nodes "
     "WHERE status IN ('ready', 'draining')"},
    {"quorvel_replicas_desired", "SELECT coalesce(sum(a.replicas), 0)::bigint FROM apps a WHERE " QUORVEL_PLAIN_APP},
    {"quorvel_replicas_serving",
     "SELECT count(*) FROM deployments d JOIN apps a ON a.id = d.app_id "
     "WHERE d.status = 'running' AND d.health <> 'unhealthy' AND " QUORVEL_PLAIN_APP},
    {"quorvel_oldest_pending_deployment_age_seconds",
     "SELECT coalesce(round(extract(epoch FROM now() - min(created_at))), 0)::bigint FROM deployments "
     "WHERE status = 'pending'"},
    {"quorvel_oldest_pending_task_age_seconds",
     "SELECT coalesce(round(extract(epoch FROM now() - min(created_at))), 0)::bigint FROM tasks "
     "WHERE status = 'pending'"},
    {"quorvel_s3_pools_degraded", "SELECT count(*) FROM s3_pools WHERE status = 'degraded'"},
    {"quorvel_databases_primary", "SELECT count(*) FROM databases WHERE status = 'running' AND replica_of IS NULL"},
    {"quorvel_databases_replica",
     "SELECT count(*) FROM databases WHERE status = 'running' AND replica_of IS NOT NULL"},
};
#undef QUORVEL_PLAIN_APP

// All database figures of one request share it.
constexpr std::chrono::seconds kQueryBudget{3};

constexpr const char* kContentType = "text/plain; version=0.0.4";

struct Gauge {
  std::string_view name;
  std::int64_t value;
};

std::int64_t load(const std::atomic<std::uint64_t>& counter) {
  return static_cast<std::int64_t>(counter.load(std::memory_order_relaxed));
}

// Every metric, the counters ending in _total included, is declared a
// gauge; no help lines, no timestamps.
std::string page(std::vector<Gauge> gauges) {
  std::sort(gauges.begin(), gauges.end(), [](const Gauge& a, const Gauge& b) { return a.name < b.name; });
  std::string out;
  out.reserve(gauges.size() * 96);
  for (const Gauge& g : gauges) {
    char value[24];
    auto [end, ec] = std::to_chars(value, value + sizeof value, g.value);
    (void)ec;
    out.append("# TYPE ").append(g.name).append(" gauge\n");
    out.append(g.name).append(" ").append(value, end).append("\n");
  }
  return out;
}

}  // namespace

async::Task<void> handleMetrics(Server& s, http::Response& w, http::Request& r) {
  std::vector<Gauge> gauges = {
      {"quorvel_deployments_created_total", load(counters::deploymentsCreatedTotal)},
      {"quorvel_deployments_failed_total", load(counters::deploymentsFailedTotal)},
      {"quorvel_deployments_running", load(counters::deploymentsRunning)},
      {"quorvel_tasks_claimed_total", load(counters::tasksClaimedTotal)},
      {"quorvel_tasks_failed_total", load(counters::tasksFailedTotal)},
      {"quorvel_heartbeats_total", load(counters::heartbeatsTotal)},
  };
  const ctx::Ctx budget =
      ctx::Context::withTimeout(r.ctx ? r.ctx : ctx::Context::background(), kQueryBudget);
  for (const DatabaseFigure& figure : kDatabaseFigures) {
    // A figure that cannot be had is left out: the page is read by
    // monitoring that notices a missing metric by itself. Its cause is
    // logged, for the one who then looks.
    try {
      db::Result row = co_await s.pool().exec(budget, figure.sql);
      if (row.rows() == 1 && !row.isNull(0, 0)) gauges.push_back({figure.name, row.i64(0, 0)});
    } catch (const std::exception&) {
      warnBestEffortFailed(s.logger(), "metrics page: database figure");
    }
  }
  w.headers.set("Content-Type", kContentType);
  w.status = 200;
  w.body = page(std::move(gauges));
}

}  // namespace quorvel::api::telemetry
