// The metrics collector's loop, cycle and steps.
#include "internal/api/telemetry/collector.h"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cfloat>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "internal/api/telemetry/scrape_formats.h"
#include "internal/db/advisory_locks.h"
#include "internal/db/array.h"
#include "internal/json/json.h"
#include "internal/text/ascii.h"
#include "internal/text/url_host.h"

namespace quorvel::api::telemetry {

namespace asio = boost::asio;

namespace {

// ---- SQL ----

const char* const kTryLock = "SELECT pg_try_advisory_lock($1)";
const char* const kUnlock = "SELECT pg_advisory_unlock($1)";

// $1: the route domain. The database flag alone keeps an application out:
// caches and the platform's service applications are served by the gateway
// under their host names like any tenant application.
const char* const kSelectAppHosts =
    "SELECT a.id, a.slug || '-' || t.slug || '.' || $1 FROM apps a JOIN tenants t ON t.id = a.tenant_id "
    "WHERE NOT a.is_database";
const char* const kSelectIssuedDomains = "SELECT domain, app_id FROM custom_domains WHERE status = 'issued'";

// One row per application, sent as arrays and applied as one statement. An
// application deleted since the host table was read is left out here, so it
// costs the others nothing; one deleted while the statement runs fails the
// reference check, and the statement goes once more.
const char* const kUpsertAppSamples =
    "INSERT INTO app_metrics (app_id, ts, requests, misses, errors, lat_sum_ms, lat_count) "
    "SELECT u.app_id, $1::timestamptz, u.requests, u.misses, u.errors, u.lat_sum_ms, u.lat_count "
    "FROM unnest($2::uuid[], $3::bigint[], $4::bigint[], $5::bigint[], $6::bigint[], $7::bigint[]) "
    "AS u(app_id, requests, misses, errors, lat_sum_ms, lat_count) "
    "WHERE EXISTS (SELECT 1 FROM apps a WHERE a.id = u.app_id) "
    "ON CONFLICT (app_id, ts) DO UPDATE SET requests = excluded.requests, misses = excluded.misses, "
    "errors = excluded.errors, lat_sum_ms = excluded.lat_sum_ms, lat_count = excluded.lat_count";

const char* const kSelectNodeIPs = "SELECT coalesce(ip, '') FROM nodes WHERE status IN ('ready', 'draining')";

const char* const kUpsertVMSamples =
    "INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, block_read, block_write, net_rx, net_tx, cpu_pct, "
    "mem_used_mib, disk_used_pct, cache_used_memory_mib, cache_maxmemory_mib, cache_evictions, cache_hit_ratio, "
    "s3_healthy) "
    "SELECT u.vm_id, $1::timestamptz, u.vcpus, u.mem_mib, u.block_read, u.block_write, u.net_rx, u.net_tx, "
    "u.cpu_pct, u.mem_used_mib, u.disk_used_pct, u.cache_used_memory_mib, u.cache_maxmemory_mib, "
    "u.cache_evictions, u.cache_hit_ratio, u.s3_healthy "
    "FROM unnest($2::text[], $3::int[], $4::int[], $5::bigint[], $6::bigint[], $7::bigint[], $8::bigint[], "
    "$9::float8[], $10::int[], $11::float8[], $12::int[], $13::int[], $14::bigint[], $15::real[], $16::int[]) "
    "AS u(vm_id, vcpus, mem_mib, block_read, block_write, net_rx, net_tx, cpu_pct, mem_used_mib, disk_used_pct, "
    "cache_used_memory_mib, cache_maxmemory_mib, cache_evictions, cache_hit_ratio, s3_healthy) "
    "ON CONFLICT (vm_id, ts) DO UPDATE SET vcpus = excluded.vcpus, mem_mib = excluded.mem_mib, "
    "block_read = excluded.block_read, block_write = excluded.block_write, net_rx = excluded.net_rx, "
    "net_tx = excluded.net_tx, cpu_pct = excluded.cpu_pct, mem_used_mib = excluded.mem_used_mib, "
    "disk_used_pct = excluded.disk_used_pct, cache_used_memory_mib = excluded.cache_used_memory_mib, "
    "cache_maxmemory_mib = excluded.cache_maxmemory_mib, cache_evictions = excluded.cache_evictions, "
    "cache_hit_ratio = excluded.cache_hit_ratio, s3_healthy = excluded.s3_healthy";

// The roll-up of one scope kind over the hours of $2 (UTC hours, whatever
// the session's time zone), each read by its time range. The hours are
// complete ones (ended before the current hour of the collector's clock,
// the clock its samples are stamped with) begun at or after the retention
// cut-off ($1), so all their samples are still there. A counter's growth
// within the hour is the sum of its increases between consecutive samples,
// where a drop (the gateway restarted) counts the new value; for a series
// that only grows that is its largest minus its smallest sample. Sums are taken as numeric and
// brought back into the column's range, so no figure of a peer can make the
// statement fail. A row is replaced only by a result over at least as many
// samples: an instance whose clock runs behind, still seeing an hour of
// which part was pruned, cannot overwrite the figure of the whole hour.
//
// Ordering the samples is what costs; counting them is far cheaper. So the
// growth is worked out only for the hours whose row would change: no row yet, more samples than the row was made of, or as many
// with one written after the row (an instance with a clock behind
// rewriting a second of its own). Every other hour would get back the row
// it has, or keep it because it now has fewer samples.
#define QUORVEL_ROLLUP_SQL(KIND, SCOPE, JOIN, WHERE)                                                            \
  "WITH per_app AS ("                                                                                          \
  " SELECT m.app_id, h.hour, count(*) AS samples, min(age(m.xmin)) AS youngest "                               \
  " FROM unnest($2::timestamptz[]) AS h(hour) "                                                                \
  " JOIN app_metrics m ON m.ts >= h.hour AND m.ts < h.hour + interval '1 hour' "                              \
  " WHERE h.hour >= $1::timestamptz "                                                                          \
  " GROUP BY 1, 2"                                                                                             \
  "), counts AS ("                                                                                             \
  " SELECT " SCOPE " AS scope_id, p.hour, sum(p.samples) AS samples, min(p.youngest) AS youngest "            \
  " FROM per_app p JOIN apps a ON a.id = p.app_id " JOIN " WHERE " WHERE " GROUP BY 1, 2"                       \
  "), stale AS ("                                                                                              \
  " SELECT c.scope_id, c.hour FROM counts c "                                                                 \
  " LEFT JOIN metric_rollups_hourly r ON r.scope_kind = '" KIND "' AND r.scope_id = c.scope_id "              \
  "  AND r.hour = c.hour "                                                                                     \
  " WHERE r.samples IS NULL OR c.samples > r.samples OR (c.samples = r.samples AND c.youngest < age(r.xmin))" \
  "), samples AS ("                                                                                            \
  " SELECT " SCOPE " AS scope_id, m.app_id, h.hour, "                                                         \
  "  m.requests::numeric AS requests, m.errors::numeric AS errors, m.lat_sum_ms::numeric AS lat_sum_ms, "      \
  "  m.lat_count::numeric AS lat_count, "                                                                      \
  "  lag(m.requests) OVER w AS prev_requests, lag(m.errors) OVER w AS prev_errors, "                          \
  "  lag(m.lat_sum_ms) OVER w AS prev_lat_sum_ms, lag(m.lat_count) OVER w AS prev_lat_count "                 \
  " FROM (SELECT DISTINCT hour FROM stale) h "                                                                 \
  " JOIN app_metrics m ON m.ts >= h.hour AND m.ts < h.hour + interval '1 hour' "                              \
  " JOIN apps a ON a.id = m.app_id " JOIN                                                                      \
  " JOIN stale s ON s.scope_id = " SCOPE " AND s.hour = h.hour "                                              \
  " WHERE " WHERE                                                                                              \
  " WINDOW w AS (PARTITION BY m.app_id, h.hour ORDER BY m.ts)"                                                 \
  "), sums AS ("                                                                                               \
  " SELECT scope_id, hour, "                                                                                   \
  "  sum(CASE WHEN prev_requests IS NULL THEN 0 WHEN requests >= prev_requests THEN requests - prev_requests "  \
  "      ELSE requests END) AS requests, "                                                                     \
  "  sum(CASE WHEN prev_errors IS NULL THEN 0 WHEN errors >= prev_errors THEN errors - prev_errors "            \
  "      ELSE errors END) AS errors, "                                                                         \
  "  sum(CASE WHEN prev_lat_sum_ms IS NULL THEN 0 WHEN lat_sum_ms >= prev_lat_sum_ms "                          \
  "      THEN lat_sum_ms - prev_lat_sum_ms ELSE lat_sum_ms END) AS lat_sum_ms, "                                \
  "  sum(CASE WHEN prev_lat_count IS NULL THEN 0 WHEN lat_count >= prev_lat_count "                             \
  "      THEN lat_count - prev_lat_count ELSE lat_count END) AS lat_count, "                                   \
  "  count(*) AS samples "                                                                                     \
  " FROM samples GROUP BY scope_id, hour"                                                                      \
  ") "                                                                                                         \
  "INSERT INTO metric_rollups_hourly (scope_kind, scope_id, hour, requests, errors, lat_sum_ms, lat_count, "    \
  "samples) "                                                                                                  \
  "SELECT '" KIND "', scope_id, hour, "                                                                        \
  " greatest(least(requests, 9223372036854775807), -9223372036854775808)::bigint, "                          \
  " greatest(least(errors, 9223372036854775807), -9223372036854775808)::bigint, "                              \
  " greatest(least(lat_sum_ms, 9223372036854775807), -9223372036854775808)::bigint, "                          \
  " greatest(least(lat_count, 9223372036854775807), -9223372036854775808)::bigint, "                          \
  " least(samples, 2147483647)::int "                                                                          \
  "FROM sums "                                                                                                 \
  "ON CONFLICT (scope_kind, scope_id, hour) DO UPDATE SET requests = excluded.requests, "                      \
  "errors = excluded.errors, lat_sum_ms = excluded.lat_sum_ms, lat_count = excluded.lat_count, "               \
  "samples = excluded.samples "                                                                                \
  "WHERE excluded.samples >= metric_rollups_hourly.samples"

// Scope datacenter: applications that belong to a cluster, by the cluster's
// datacenter. Scope cluster: applications whose cluster is set.
const char* const kRollupDatacenters =
    QUORVEL_ROLLUP_SQL("datacenter", "c.datacenter_id", "JOIN clusters c ON c.id = a.cluster_id",
                       "c.datacenter_id IS NOT NULL");
const char* const kRollupClusters = QUORVEL_ROLLUP_SQL("cluster", "a.cluster_id", "", "a.cluster_id IS NOT NULL");
#undef QUORVEL_ROLLUP_SQL

const char* const kPruneAppSamples = "DELETE FROM app_metrics WHERE ts < $1::timestamptz";
const char* const kPruneVMSamples = "DELETE FROM vm_metrics WHERE ts < $1::timestamptz";

// ---- log texts ----

constexpr const char* kLogCyclePanicked = "metrics collector cycle panicked";
constexpr const char* kLogAppHostsFailed = "metrics collector: app hosts query failed";
constexpr const char* kLogGatewayScrapeFailed = "metrics collector: gateway scrape failed";
constexpr const char* kLogAppBatchFailed = "metrics collector: app sample batch failed";
constexpr const char* kLogNodesFailed = "metrics collector: nodes query failed";
constexpr const char* kLogNodeScrapeFailed = "metrics collector: node scrape failed";
constexpr const char* kLogVMBatchFailed = "metrics collector: vm sample batch failed";
constexpr const char* kLogRollupFailed = "metrics collector: rollup failed";
constexpr const char* kLogPruneFailed = "metrics collector: prune failed";
constexpr const char* kLogLockFailed = "metrics collector: cycle lock failed";
constexpr const char* kLogUnlockFailed = "metrics collector: cycle unlock failed";

constexpr std::chrono::seconds kDefaultPeriod{10};
// How long a cycle waits for the connection that holds its lock: the lock
// is only a notice to others, so a busy pool costs the cycle no more.
constexpr std::chrono::seconds kLockConnectionWait{2};
// The unlock runs when the cycle is over, its context possibly ended (a
// shutdown): it gets a short budget of its own.
constexpr std::chrono::seconds kUnlockBudget{5};

const char* const kSqlStateForeignKey = "23503";

using Clock = std::chrono::system_clock;

std::string faultText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown fault";
  }
}

// The collection instant: the time cut to the whole second.
std::string collectionInstant(Clock::time_point at) {
  return json::formatTimeUTC(std::chrono::floor<std::chrono::seconds>(at));
}

Clock::time_point retentionCutoff(const config::Config& cfg, Clock::time_point at) {
  return at - std::chrono::duration_cast<Clock::duration>(cfg.MetricsRetention);
}

// a + b, held at the bounds of the type.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

void addInto(model::AppMetrics& sum, const model::AppMetrics& m) {
  sum.Requests = saturatingAdd(sum.Requests, m.Requests);
  sum.Misses = saturatingAdd(sum.Misses, m.Misses);
  sum.Errors = saturatingAdd(sum.Errors, m.Errors);
  sum.LatSumMs = saturatingAdd(sum.LatSumMs, m.LatSumMs);
  sum.LatCount = saturatingAdd(sum.LatCount, m.LatCount);
}

// Agents report 64-bit figures; columns of 32 bits take the nearest value
// they can hold, so one oversized figure does not cost the node its batch.
std::int64_t int32Column(std::int64_t v) {
  return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
}
double realColumn(double v) { return static_cast<double>(static_cast<float>(std::clamp(v, -double{FLT_MAX}, double{FLT_MAX}))); }

// The cache and storage columns hold NULL where the VM reported nothing,
// and a zero reads the same.
std::optional<std::int64_t> unlessZero(std::int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}
std::optional<double> unlessZero(double v) {
  if (v == 0) return std::nullopt;
  return v;
}

// The statement parameters of one node's samples, rows in VM id order (so
// that two writers of the same keys take their row locks in one order).
db::Params vmSampleParams(const std::string& instant, const std::map<std::string, model::VmMetrics>& vms) {
  db::ArrayText ids, vcpus, memMiB, blockRead, blockWrite, netRx, netTx, cpuPct, memUsed, diskUsed, cacheUsed,
      cacheMax, evictions, hitRatio, s3;
  for (const auto& [id, vm] : vms) {
    ids.add(std::string_view(id));
    vcpus.add(int32Column(vm.VCPUs));
    memMiB.add(int32Column(vm.MemMiB));
    blockRead.add(vm.BlockRead);
    blockWrite.add(vm.BlockWrite);
    netRx.add(vm.NetRx);
    netTx.add(vm.NetTx);
    cpuPct.add(vm.CpuPct);
    memUsed.add(int32Column(vm.MemUsedMiB));
    diskUsed.add(vm.DiskUsedPct);
    cacheUsed.add(unlessZero(int32Column(vm.CacheUsedMemoryMiB)));
    cacheMax.add(unlessZero(int32Column(vm.CacheMaxMemoryMiB)));
    evictions.add(unlessZero(vm.CacheEvictions));
    hitRatio.add(unlessZero(realColumn(vm.CacheHitRatio)));
    s3.add(unlessZero(int32Column(vm.S3Healthy)));
  }
  return {instant,         ids.param(),      vcpus.param(),    memMiB.param(),    blockRead.param(), blockWrite.param(),
          netRx.param(),   netTx.param(),    cpuPct.param(),   memUsed.param(),   diskUsed.param(),  cacheUsed.param(),
          cacheMax.param(), evictions.param(), hitRatio.param(), s3.param()};
}

}  // namespace

// ---- the VM step's shared state ----

// What the node tasks of one VM step share, all on the collector's own
// loop (one thread), so nothing here needs a lock: the count of tasks still
// running, the first fault among them, and the write slots. Node batches
// may hold at most half the pool's connections at once, so that requests
// are still served while a large fleet is written.
struct metricsCollector::NodeWrites {
  NodeWrites(const asio::any_io_executor& exec, int slots)
      : free(slots), joined(exec, asio::steady_timer::time_point::max()) {}

  // Waits for a write slot; handed over by release in arrival order.
  async::Task<void> acquire() {
    if (free > 0) {
      --free;
      co_return;
    }
    auto turn = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                     asio::steady_timer::time_point::max());
    waiting.push_back(turn);
    boost::system::error_code ignored;
    co_await turn->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  void release() {
    if (waiting.empty()) {
      ++free;
      return;
    }
    std::shared_ptr<asio::steady_timer> next = waiting.front();
    waiting.pop_front();
    next->cancel();
  }

  // A node task has ended, with its fault if it had one.
  void ended(std::exception_ptr e) {
    if (e && !fault) fault = e;
    if (--running == 0) joined.cancel();
  }

  int free;
  std::deque<std::shared_ptr<asio::steady_timer>> waiting;
  int running = 0;
  std::exception_ptr fault;
  asio::steady_timer joined;
};

namespace {

// Holds a write slot for a scope.
class WriteSlot {
 public:
  explicit WriteSlot(std::function<void()> release) : release_(std::move(release)) {}
  ~WriteSlot() { release_(); }
  WriteSlot(const WriteSlot&) = delete;
  WriteSlot& operator=(const WriteSlot&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

std::chrono::nanoseconds collectPeriod(const config::Config& cfg) {
  if (cfg.MetricsCollectInterval <= std::chrono::nanoseconds::zero()) return kDefaultPeriod;
  return cfg.MetricsCollectInterval;
}

std::string nodeMetricsURL(std::string_view address, int port) {
  const std::string host = text::urlHost(address);
  if (host.empty()) return "";
  return "http://" + host + ":" + std::to_string(port) + "/metrics";
}

metricsCollector::metricsCollector(config::Config cfg, db::PoolPtr pool, std::shared_ptr<log::Logger> logger,
                                   config::Outbound outbound)
    : cfg_(std::move(cfg)), outbound_(std::move(outbound)), pool_(std::move(pool)), logger_(std::move(logger)) {}

// ---- loop and cycle ----

async::Task<void> metricsCollector::run(ctx::Ctx c) {
  using Steady = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Steady::duration>(collectPeriod(cfg_));
  Steady::time_point tick = Steady::now() + period;
  co_await safeCollect(c);
  while (true) {
    const Steady::time_point now = Steady::now();
    if (tick > now) {
      if (!co_await async::sleepFor(c, tick - now)) co_return;
    } else if (c->done()) {
      co_return;
    }
    // Past this tick; ticks missed while the cycle ran are dropped.
    const Steady::time_point at = Steady::now();
    if (tick <= at) tick += period * ((at - tick) / period + 1);
    co_await safeCollect(c);
  }
}

async::Task<void> metricsCollector::safeCollect(ctx::Ctx c) {
  std::exception_ptr fault;
  try {
    co_await collectOnce(c);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) logger_->error(kLogCyclePanicked, {{"panic", faultText(fault)}});
}

async::Task<void> metricsCollector::collectOnce(ctx::Ctx c) {
  // A fault below leaves through the lock's destructor, which releases it.
  CycleLock lock = co_await advisoryLock(c);
  if (!c->done()) co_await collectAppTraffic(c);
  if (!c->done()) co_await collectVMResources(c);
  if (!c->done()) co_await rollupHourly(c);
  if (!c->done()) co_await prune(c);
  co_await lock.release();
}

// ---- advisory lock ----

metricsCollector::CycleLock::CycleLock(db::PoolPtr pool, db::Lease lease, asio::any_io_executor exec,
                                       std::shared_ptr<log::Logger> logger)
    : pool_(std::move(pool)), lease_(std::move(lease)), exec_(std::move(exec)), logger_(std::move(logger)) {}

namespace {

const db::Params& lockKeyParams() {
  static const db::Params params{static_cast<long long>(db::kMetricsCollectorLockKey)};
  return params;
}

// The unlock on the lock's own connection, then the connection's return.
// A failure leaves nothing behind: the pool closes a connection that broke,
// and with it the session that held the lock.
async::Task<void> unlockAndGiveBack(db::PoolPtr pool, db::Lease lease, std::shared_ptr<log::Logger> logger) {
  const ctx::Ctx budget = ctx::Context::withTimeout(ctx::Context::background(), kUnlockBudget);
  try {
    co_await lease->exec(budget, kUnlock, lockKeyParams());
  } catch (const std::exception& e) {
    logger->warn(kLogUnlockFailed, {{"err", e.what()}});
  }
  lease.release();
  (void)pool;  // kept alive until the lease is back
}

}  // namespace

metricsCollector::CycleLock::~CycleLock() {
  if (!lease_) return;
  asio::co_spawn(exec_, unlockAndGiveBack(pool_, std::move(lease_), logger_), asio::detached);
}

async::Task<void> metricsCollector::CycleLock::release() {
  if (!lease_) co_return;
  co_await unlockAndGiveBack(pool_, std::move(lease_), logger_);
}

async::Task<metricsCollector::CycleLock> metricsCollector::advisoryLock(ctx::Ctx c) {
  const asio::any_io_executor exec = co_await asio::this_coro::executor;
  db::Lease lease;
  try {
    const ctx::Ctx wait = ctx::Context::withTimeout(c, kLockConnectionWait);
    lease = co_await pool_->acquire(wait);
  } catch (const std::exception& e) {
    if (!c->done()) logger_->warn(kLogLockFailed, {{"err", e.what()}});
    co_return CycleLock();
  }
  bool taken = false;
  try {
    db::Result r = co_await lease->exec(c, kTryLock, lockKeyParams());
    taken = r.rows() == 1 && r.boolean(0, 0);
  } catch (const std::exception& e) {
    if (!c->done()) logger_->warn(kLogLockFailed, {{"err", e.what()}});
  }
  if (!taken) co_return CycleLock();  // the lease goes back with it
  co_return CycleLock(pool_, std::move(lease), exec, logger_);
}

// ---- app traffic ----

async::Task<std::unordered_map<std::string, std::string>> metricsCollector::allAppHosts(ctx::Ctx c) {
  std::unordered_map<std::string, std::string> hosts;
  const db::Params params{cfg_.RouteDomain};
  db::Result apps = co_await pool_->exec(c, kSelectAppHosts, params);
  db::Result domains = co_await pool_->exec(c, kSelectIssuedDomains);
  hosts.reserve(static_cast<std::size_t>(apps.rows() + domains.rows()));
  for (int i = 0; i < apps.rows(); ++i) hosts[text::asciiLower(apps.str(i, 1))] = apps.str(i, 0);
  for (int i = 0; i < domains.rows(); ++i) hosts[text::asciiLower(domains.str(i, 0))] = domains.str(i, 1);
  co_return hosts;
}

async::Task<void> metricsCollector::writeAppSamples(ctx::Ctx c, const db::Params& params) {
  for (int attempt = 0;; ++attempt) {
    try {
      co_await pool_->exec(c, kUpsertAppSamples, params);
      co_return;
    } catch (const db::Error& e) {
      if (attempt > 0 || e.sqlstate() != kSqlStateForeignKey) throw;
    }
  }
}

async::Task<void> metricsCollector::collectAppTraffic(ctx::Ctx c) {
  std::unordered_map<std::string, std::string> hostApps;
  try {
    hostApps = co_await allAppHosts(c);
  } catch (const std::exception& e) {
    if (!c->done()) logger_->warn(kLogAppHostsFailed, {{"err", e.what()}});
    co_return;
  }
  if (hostApps.empty()) co_return;

  httpclient::Result scrape = co_await fetchMetrics(c, outbound_.GatewayMetricsURL);
  if (!scrape.ok()) {
    if (!c->done()) logger_->warn(kLogGatewayScrapeFailed, {{"err", scrape.err}});
    co_return;
  }
  // An answer other than a success carries no counters: reading it would
  // store zeros into cumulative series, which every later reader would
  // take for a restart.
  if (scrape.response.status < 200 || scrape.response.status > 299) {
    logger_->warn(kLogGatewayScrapeFailed,
                  {{"err", "gateway answered " + scrape.response.statusLine()}});
    co_return;
  }
  const Clock::time_point at = now();
  const std::string instant = collectionInstant(at);

  std::vector<std::string> hosts;
  hosts.reserve(hostApps.size());
  for (const auto& [host, app] : hostApps) hosts.push_back(host);
  const std::unordered_map<std::string, model::AppMetrics> counters = parseGatewayHosts(scrape.response.body, hosts);
  // An application's row sums the counters of all its hosts (its host name
  // and its custom domains), each a series of its own at the gateway.
  std::map<std::string, model::AppMetrics> perApp;
  for (const auto& [host, app] : hostApps) addInto(perApp[app], counters.at(host));

  db::ArrayText ids, requests, misses, errors, latSum, latCount;
  for (const auto& [app, m] : perApp) {
    ids.add(std::string_view(app));
    requests.add(m.Requests);
    misses.add(m.Misses);
    errors.add(m.Errors);
    latSum.add(m.LatSumMs);
    latCount.add(m.LatCount);
  }
  const db::Params params{instant,        ids.param(),    requests.param(), misses.param(),
                          errors.param(), latSum.param(), latCount.param()};
  // Marked before the write: one whose outcome is in doubt may have landed.
  touchedHours_.insert(std::chrono::floor<std::chrono::hours>(at));
  try {
    co_await writeAppSamples(c, params);
  } catch (const std::exception& e) {
    if (!c->done()) logger_->warn(kLogAppBatchFailed, {{"err", e.what()}});
  }
}

// ---- VM resources ----

async::Task<std::vector<std::string>> metricsCollector::nodeIPs(ctx::Ctx c) {
  db::Result rows = co_await pool_->exec(c, kSelectNodeIPs);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.str(i, 0));
  co_return out;
}

async::Task<void> metricsCollector::collectVMResources(ctx::Ctx c) {
  std::vector<std::string> addresses;
  try {
    addresses = co_await nodeIPs(c);
  } catch (const std::exception& e) {
    if (!c->done()) logger_->warn(kLogNodesFailed, {{"err", e.what()}});
    co_return;
  }
  if (addresses.empty()) co_return;
  const std::string instant = collectionInstant(now());

  const asio::any_io_executor exec = co_await asio::this_coro::executor;
  auto writes = std::make_shared<NodeWrites>(exec, std::max(1, pool_->maxConns() / 2));
  writes->running = static_cast<int>(addresses.size());
  for (const std::string& address : addresses) {
    auto done = [writes](std::exception_ptr e) { writes->ended(e); };
    asio::co_spawn(exec, collectNode(c, address, instant, writes), done);
  }
  while (writes->running > 0) {
    boost::system::error_code ignored;
    co_await writes->joined.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (writes->fault) std::rethrow_exception(writes->fault);
}

async::Task<void> metricsCollector::collectNode(ctx::Ctx c, std::string address, std::string instant,
                                                std::shared_ptr<NodeWrites> writes) {
  const std::string url = nodeMetricsURL(address, outbound_.AgentMetricsPort);
  if (url.empty()) {
    logger_->warn(kLogNodeScrapeFailed, {{"node", address}, {"err", "invalid node address"}});
    co_return;
  }
  httpclient::Result scrape = co_await fetchMetrics(c, url);
  if (!scrape.ok()) {
    if (!c->done()) logger_->warn(kLogNodeScrapeFailed, {{"node", address}, {"err", scrape.err}});
    co_return;
  }
  const std::map<std::string, model::VmMetrics> vms = parseAgentVMs(scrape.response.body);
  if (vms.empty()) co_return;
  const db::Params params = vmSampleParams(instant, vms);
  co_await writes->acquire();
  WriteSlot slot([writes] { writes->release(); });
  try {
    co_await pool_->exec(c, kUpsertVMSamples, params);
  } catch (const std::exception& e) {
    if (!c->done()) logger_->warn(kLogVMBatchFailed, {{"node", address}, {"err", e.what()}});
  }
}

// ---- roll-up and prune ----

namespace {

// Two statements of a step, each run whether or not the other failed; a
// failure is logged under the step's message. True when both succeeded.
async::Task<bool> bothStatements(db::Pool& pool, log::Logger& logger, ctx::Ctx c,
                                 std::array<const char*, 2> statements, db::Params params, const char* failure) {
  bool ok = true;
  for (const char* sql : statements) {
    try {
      co_await pool.exec(c, sql, params);
    } catch (const std::exception& e) {
      ok = false;
      if (!c->done()) logger.warn(failure, {{"err", e.what()}});
    }
  }
  co_return ok;
}

}  // namespace

// An hour's figures change only while samples are written into it, and
// collectors stamp their samples with their own clock: each one rolls up
// the hours it wrote into once they are complete by that clock, after its
// last write into them. Whichever collector rolls an hour last has seen
// every sample of it, so the rows are those a roll-up of the whole window
// in every cycle would leave. What was written while no collector ran is
// covered by the first roll-up of a process, which takes the whole window.
async::Task<void> metricsCollector::rollupHourly(ctx::Ctx c) {
  static const std::array<const char*, 2> kStatements{kRollupDatacenters, kRollupClusters};
  using std::chrono::hours;
  const Clock::time_point at = now();
  const Clock::time_point cutoff = retentionCutoff(cfg_, at);
  const Clock::time_point current = std::chrono::floor<hours>(at);
  const Clock::time_point first = std::chrono::ceil<hours>(cutoff);
  touchedHours_.erase(touchedHours_.begin(), touchedHours_.lower_bound(first));

  std::vector<Clock::time_point> complete;
  if (!windowRolledUp_) {
    for (Clock::time_point h = first; h < current; h += hours(1)) complete.push_back(h);
  } else {
    for (auto it = touchedHours_.begin(); it != touchedHours_.end() && *it < current; ++it) complete.push_back(*it);
  }
  if (complete.empty()) {
    windowRolledUp_ = true;
    co_return;
  }
  db::ArrayText hourList;
  for (const Clock::time_point& h : complete) hourList.add(std::string_view(json::formatTimeUTC(h)));
  const db::Params params{json::formatTimeUTC(cutoff), hourList.param()};
  if (!co_await bothStatements(*pool_, *logger_, c, kStatements, params, kLogRollupFailed)) co_return;
  windowRolledUp_ = true;
  for (const Clock::time_point& h : complete) touchedHours_.erase(h);
}

async::Task<void> metricsCollector::prune(ctx::Ctx c) {
  static const std::array<const char*, 2> kStatements{kPruneAppSamples, kPruneVMSamples};
  const db::Params params{json::formatTimeUTC(retentionCutoff(cfg_, now()))};
  co_await bothStatements(*pool_, *logger_, c, kStatements, params, kLogPruneFailed);
}

std::chrono::system_clock::time_point metricsCollector::now() const { return Clock::now(); }

// ---- scrape ----

async::Task<httpclient::Result> metricsCollector::fetchMetrics(ctx::Ctx c, std::string url) {
  static const httpclient::Client client(
      httpclient::Options{std::chrono::duration_cast<std::chrono::milliseconds>(kScrapeTimeout), kMaxScrapeBody});
  httpclient::Request req;
  req.url = std::move(url);
  httpclient::Result res = co_await client.fetch(c, req);
  co_return res;
}

// ---- start ----

void StartMetricsCollector(ctx::Ctx c, config::Config cfg, db::PoolPtr pool, std::shared_ptr<log::Logger> logger,
                           config::Outbound outbound) {
  auto collector =
      std::make_shared<metricsCollector>(std::move(cfg), std::move(pool), std::move(logger), std::move(outbound));
  // A loop of its own, so the collector needs nothing of the listeners and
  // its scrapes and writes never hold up a request's thread.
  std::thread([collector, c] {
    asio::io_context loop(1);
    asio::co_spawn(loop, collector->run(c), asio::detached);
    loop.run();
  }).detach();
}

}  // namespace quorvel::api::telemetry
