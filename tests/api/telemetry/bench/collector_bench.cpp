// Times the metrics collector's steps on a database of its own, beside the
// peers it scrapes, all on this machine:
//   1. one cycle's app, VM, roll-up and prune steps with 5,000 applications
//      (the gateway's body at the 1 MiB cap) and 200 node agents of 10 VMs
//      each, on 127.0.1.1 … 127.0.1.200;
//   2. the roll-up over 24 hours of samples (one every 10 s) of 500
//      applications: a process's first run, which takes the whole window,
//      a cycle's run within the hour, and the run of the cycle at which the
//      hour it wrote into has completed.
// Sourced through scripts/bench.d/metrics.sh:
//   metrics_collector_bench "<conninfo of an admin database>"
// The database it makes is dropped at the end; the fixed gateway port is
// waited for while something else holds it.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/telemetry/collector.h"
#include "internal/async/async.h"
#include "internal/db/db.h"
#include "tests/api/telemetry/metrics_peers.h"
#include "tests/support/bench_database.h"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using quorvel::testing::FakeAnswer;
using quorvel::testing::FakeHttpServer;

constexpr int kTenants = 50;
constexpr int kAppsPerTenant = 100;
constexpr int kNodes = 200;
constexpr int kVMsPerNode = 10;
constexpr int kRollupApps = 500;
constexpr int kRuns = 5;
constexpr const char* kRouteDomain = "bench.example";

void exec(db::Pool& pool, const std::string& sql) { async::runBlocking(pool.exec(ctx::Context::background(), sql)); }

std::string scalar(db::Pool& pool, const std::string& sql) {
  db::Result r = async::runBlocking(pool.exec(ctx::Context::background(), sql));
  return r.rows() ? r.str(0, 0) : "";
}

// A peer answering every request with the body, on the address and port.
std::unique_ptr<FakeHttpServer> listen(const std::string& body, const std::string& address, int port) {
  return std::make_unique<FakeHttpServer>(
      [body](const quorvel::testing::ReceivedRequest&) { return FakeAnswer::of(200, body, "text/plain"); }, address, port);
}

// Runs the step `runs` times and prints min, median and max in ms.
template <class F>
void timeStep(const char* name, int runs, F step) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  std::printf("  %-34s min %8.1f  median %8.1f  max %8.1f ms  (runs:", name, sorted.front(), sorted[sorted.size() / 2],
              sorted.back());
  for (double v : ms) std::printf(" %.1f", v);
  std::printf(")\n");
}

std::string gatewayBody() {
  std::string body;
  static const char* families[] = {"requests", "route_misses", "upstream_errors", "latency_ms_sum", "latency_count"};
  for (int t = 1; t <= kTenants; ++t) {
    for (int a = 1; a <= kAppsPerTenant; ++a) {
      const std::string host = "app-" + std::to_string(a) + "-bt-" + std::to_string(t) + "." + kRouteDomain;
      for (const char* f : families) {
        body += std::string("quorvel_gateway_") + f + "_by_host_total{host=\"" + host + "\",code=\"200\"} " +
                std::to_string(1000 + a * t) + "\n";
      }
    }
  }
  // The gateway's page is larger than the collector reads: it reads 1 MiB.
  if (body.size() > (1u << 20)) body.resize(1u << 20);
  return body;
}

std::string agentBody(int node) {
  std::string body;
  static const char* families[] = {
      "quorvel_vm_vcpus",           "quorvel_vm_mem_mib",           "quorvel_vm_mem_used_mib",
      "quorvel_vm_cpu_pct",         "quorvel_vm_disk_used_pct",     "quorvel_vm_block_read_bytes_total",
      "quorvel_vm_block_write_bytes_total", "quorvel_vm_net_rx_bytes_total", "quorvel_vm_net_tx_bytes_total",
      "quorvel_cache_used_memory_bytes", "quorvel_cache_maxmemory_bytes", "quorvel_cache_evicted_keys_total",
      "quorvel_cache_hit_ratio",    "quorvel_s3_healthy"};
  for (int v = 1; v <= kVMsPerNode; ++v) {
    const std::string vm = "vm-" + std::to_string(node) + "-" + std::to_string(v);
    for (const char* f : families) body += std::string(f) + "{vm=\"" + vm + "\"} " + std::to_string(v * 7) + ".5\n";
  }
  return body;
}

// The collector with a clock the bench sets, to reach the cycle at which an
// hour it wrote into has just completed.
class ClockedCollector : public api::telemetry::metricsCollector {
 public:
  using metricsCollector::metricsCollector;
  std::chrono::system_clock::time_point at = std::chrono::system_clock::now();
  std::chrono::system_clock::time_point now() const override { return at; }
};

}  // namespace

int main(int argc, char** argv) {
  return testsupport::runOnBenchDatabase(argc, argv, "metrics bench", [](const db::PoolPtr& pool) {

    // ---- 1. one cycle's steps ------------------------------------------
    exec(*pool,
         "INSERT INTO tenants (id, name, slug, api_key_hash) SELECT gen_random_uuid(), 'bt-' || t, 'bt-' || t, '\\x00' "
         "FROM generate_series(1, " + std::to_string(kTenants) + ") t");
    exec(*pool,
         "INSERT INTO apps (id, tenant_id, name, slug, image) SELECT gen_random_uuid(), t.id, 'app-' || a, 'app-' || a, "
         "'nginx:1.27' FROM tenants t CROSS JOIN generate_series(1, " + std::to_string(kAppsPerTenant) + ") a "
         "WHERE t.slug LIKE 'bt-%'");
    exec(*pool,
         "INSERT INTO nodes (id, hostname, ip, status) SELECT gen_random_uuid(), 'bench-metrics-' || n, '127.0.1.' || n, "
         "'ready' FROM generate_series(1, " + std::to_string(kNodes) + ") n");
    exec(*pool, "ANALYZE");

    const std::string body = gatewayBody();
    const testtelemetry::PeerPorts peers;
    auto gateway = listen(body, "127.0.0.1", peers.gateway);
    std::vector<std::unique_ptr<FakeHttpServer>> agents;
    for (int n = 1; n <= kNodes; ++n) {
      agents.push_back(listen(agentBody(n), "127.0.1." + std::to_string(n), peers.agent));
    }

    std::mutex mu;
    std::vector<std::string> warnings;
    auto logger = std::make_shared<log::Logger>([&](std::string_view line) {
      std::lock_guard lock(mu);
      warnings.emplace_back(line);
    });
    config::Config cfg = config::FromEnv([](const std::string& k) -> std::optional<std::string> {
      if (k == "ROUTE_DOMAIN") return std::string(kRouteDomain);
      return std::nullopt;
    });
    auto collector = std::make_shared<api::telemetry::metricsCollector>(cfg, pool, logger, peers.outbound());
    const ctx::Ctx bg = ctx::Context::background();

    std::printf("metrics collector, one cycle's steps: %d applications (gateway body %zu bytes), %d nodes of %d VMs; "
                "pool of %d connections\n",
                kTenants * kAppsPerTenant, body.size(), kNodes, kVMsPerNode, pool->maxConns());
    // Each run in a second of its own would add rows; the same second
    // replaces them. Either way the statement does the same work.
    timeStep("app traffic step", kRuns, [&] { async::runBlocking(collector->collectAppTraffic(bg)); });
    timeStep("VM resources step", kRuns, [&] { async::runBlocking(collector->collectVMResources(bg)); });
    timeStep("hourly roll-up step (no complete hour)", kRuns, [&] { async::runBlocking(collector->rollupHourly(bg)); });
    timeStep("prune step", kRuns, [&] { async::runBlocking(collector->prune(bg)); });
    std::printf("  rows: app_metrics %s (apps with a line in the 1 MiB: %s), vm_metrics %s; warnings logged: %zu\n",
                scalar(*pool, "SELECT count(*) FROM app_metrics").c_str(),
                scalar(*pool, "SELECT count(DISTINCT app_id) FROM app_metrics WHERE requests > 0").c_str(),
                scalar(*pool, "SELECT count(*) FROM vm_metrics").c_str(), warnings.size());
    for (std::size_t i = 0; i < warnings.size() && i < 3; ++i) std::printf("    %s", warnings[i].c_str());
    agents.clear();

    // ---- 2. the roll-up over 24 hours -----------------------------------
    exec(*pool, "DELETE FROM app_metrics");
    exec(*pool, "DELETE FROM nodes WHERE hostname LIKE 'bench-metrics-%'");
    const auto seeded = Clock::now();
    exec(*pool,
         "INSERT INTO app_metrics (app_id, ts, requests, errors, lat_sum_ms, lat_count) "
         "SELECT a.id, date_trunc('second', now()) - make_interval(secs => s * 10), 100000 - s * 3, 1000 - s / 10, "
         "5000000 - s * 40, 100000 - s * 3 "
         "FROM (SELECT id FROM apps ORDER BY id LIMIT " + std::to_string(kRollupApps) + ") a "
         "CROSS JOIN generate_series(0, 8639) s "
         // In the order the collector writes them: every application's sample
         // of one instant, instant after instant.
         "ORDER BY s DESC");
    exec(*pool, "ANALYZE app_metrics");
    std::printf("\nmetrics roll-up: %d applications, 24 h of samples every 10 s (%s samples, seeded in %.1f s)\n",
                kRollupApps, scalar(*pool, "SELECT count(*) FROM app_metrics").c_str(),
                std::chrono::duration<double>(Clock::now() - seeded).count());
    // A process's first roll-up takes the whole window; the cycles after it
    // only the hours they wrote into, once those are complete.
    auto rolling = std::make_shared<ClockedCollector>(cfg, pool, logger);
    timeStep("first roll-up (the whole window)", 1, [&] { async::runBlocking(rolling->rollupHourly(bg)); });
    // The gateway's applications get a sample in the current hour, as a
    // cycle writes them.
    async::runBlocking(rolling->collectAppTraffic(bg));
    timeStep("a cycle's roll-up within the hour", kRuns, [&] { async::runBlocking(rolling->rollupHourly(bg)); });
    // The cycle at which that hour has just completed: the hour holds the
    // samples seeded into it so far and the cycle's.
    rolling->at += std::chrono::hours(1);
    timeStep("the roll-up of the hour completed", 1, [&] { async::runBlocking(rolling->rollupHourly(bg)); });
    gateway.reset();
    std::printf("  rows: metric_rollups_hourly %s; warnings logged: %zu\n",
                scalar(*pool, "SELECT count(*) FROM metric_rollups_hourly").c_str(), warnings.size());
  });
}
