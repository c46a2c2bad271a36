#pragma once
// The metrics collector: the background task that turns the edge gateway's
// per-host traffic counters and the node agents' per-VM samples into the
// time series of app_metrics and vm_metrics, folds complete hours of
// traffic into metric_rollups_hourly per datacenter and per cluster, and
// deletes samples older than the retention.
//
// It runs on an event loop of its own, one cycle at once and then one per
// collection period, until its context ends. A cycle's steps run one after
// another, except the node scrapes of the VM step, which run side by side
// and are joined before the roll-up. No step's failure stops the cycle, and
// no cycle's failure stops the loop.
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "internal/async/async.h"
#include "internal/config/config.h"
#include "internal/config/outbound.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/httpclient/client.h"
#include "internal/log/logger.h"

namespace quorvel::api::telemetry {

// A scrape's whole exchange, and the part of a body that is read.
inline constexpr std::chrono::seconds kScrapeTimeout{3};
inline constexpr std::size_t kMaxScrapeBody = std::size_t{1} << 20;

// MetricsCollectInterval, or 10 seconds when it is zero or negative.
std::chrono::nanoseconds collectPeriod(const config::Config& cfg);

// The URL of a node agent's samples on the agents' port, or "" when the
// node's address is no URL host (text::urlHost): nothing is then sent.
std::string nodeMetricsURL(std::string_view address, int port = config::Outbound{}.AgentMetricsPort);

class metricsCollector : public std::enable_shared_from_this<metricsCollector> {
 public:
  // outbound: where the gateway and the node agents serve their samples.
  metricsCollector(config::Config cfg, db::PoolPtr pool, std::shared_ptr<log::Logger> logger,
                   config::Outbound outbound = {});
  virtual ~metricsCollector() = default;
  metricsCollector(const metricsCollector&) = delete;
  metricsCollector& operator=(const metricsCollector&) = delete;

  // One cycle at once, then one per tick of a fixed-rate ticker of the
  // collection period until c ends. Ticks that fall while a cycle runs are
  // not queued up: a cycle that outlasts the period is followed at once by
  // one more, then the ticks resume.
  async::Task<void> run(ctx::Ctx c);
  // One cycle; a fault that escapes it is logged ("metrics collector cycle
  // panicked") and goes no further.
  async::Task<void> safeCollect(ctx::Ctx c);
  // The lock, the four steps in order, the lock's release. Once c has
  // ended, the steps left are skipped.
  async::Task<void> collectOnce(ctx::Ctx c);

  // The cycle's hold on the advisory lock: empty when the lock was not
  // taken (no connection, a failed query, or another session holds it).
  // The cycle runs in full either way; the lock only tells others that a
  // cycle runs.
  class CycleLock {
   public:
    CycleLock() = default;
    CycleLock(db::PoolPtr pool, db::Lease lease, boost::asio::any_io_executor exec,
              std::shared_ptr<log::Logger> logger);
    CycleLock(CycleLock&&) = default;
    CycleLock& operator=(CycleLock&&) = delete;
    // On a way out that skipped release() (a fault), the unlock and the
    // connection's return run in the background on the cycle's loop.
    ~CycleLock();
    bool held() const { return static_cast<bool>(lease_); }
    // Unlocks the key on the same connection (a failure only logged) and
    // gives the connection back.
    async::Task<void> release();

   private:
    db::PoolPtr pool_;
    db::Lease lease_;
    boost::asio::any_io_executor exec_;
    std::shared_ptr<log::Logger> logger_;
  };
  async::Task<CycleLock> advisoryLock(ctx::Ctx c);

  // The steps. Virtual so that a test can put a fault into a cycle.
  virtual async::Task<void> collectAppTraffic(ctx::Ctx c);
  virtual async::Task<void> collectVMResources(ctx::Ctx c);
  virtual async::Task<void> rollupHourly(ctx::Ctx c);
  virtual async::Task<void> prune(ctx::Ctx c);

  // Host name (lower case) → application id: the application host name of
  // every application that is not a managed database, then every issued
  // custom domain (taking over an equal application host name). Throws the
  // database's error.
  async::Task<std::unordered_map<std::string, std::string>> allAppHosts(ctx::Ctx c);
  // The addresses of the nodes that are ready or draining.
  async::Task<std::vector<std::string>> nodeIPs(ctx::Ctx c);
  // One GET of the URL: at most kScrapeTimeout for the whole exchange, the
  // first kMaxScrapeBody bytes of the body (the rest dropped), any status.
  async::Task<httpclient::Result> fetchMetrics(ctx::Ctx c, std::string url);
  // The collector's clock: it stamps the samples, and tells the complete
  // hours and the retention's cut-off. Virtual so that a test can move it.
  virtual std::chrono::system_clock::time_point now() const;

 protected:
  log::Logger& logger() { return *logger_; }
  db::Pool& pool() { return *pool_; }

 private:
  // One node of the VM step: scrape, read, write its batch.
  struct NodeWrites;
  async::Task<void> collectNode(ctx::Ctx c, std::string address, std::string instant,
                                std::shared_ptr<NodeWrites> writes);
  async::Task<void> writeAppSamples(ctx::Ctx c, const db::Params& params);

  const config::Config cfg_;
  const config::Outbound outbound_;
  db::PoolPtr pool_;
  std::shared_ptr<log::Logger> logger_;
  // The roll-up's own state, used by the collector's one loop only: the UTC
  // hours this collector wrote samples into and has not rolled up since
  // they were complete, and whether the whole window was rolled up once.
  std::set<std::chrono::system_clock::time_point> touchedHours_;
  bool windowRolledUp_ = false;
};

// Builds the collector with its own copy of the configuration, starts its
// loop on a thread of its own, and returns at once. The collector stops only
// when c ends; nothing waits for it.
void StartMetricsCollector(ctx::Ctx c, config::Config cfg, db::PoolPtr pool, std::shared_ptr<log::Logger> logger,
                           config::Outbound outbound = {});

}  // namespace quorvel::api::telemetry
