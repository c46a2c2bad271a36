// The metrics collector's cycle against a real database, a fake edge
// gateway on 127.0.0.1 and fake node agents on loopback addresses of their
// own, on ports of the test's own that the collector is told of: what lands in app_metrics, vm_metrics and
// metric_rollups_hourly, what is logged, and what a fault or a concurrent
// holder of the advisory lock changes.
//
// The pool's sessions run in a time zone whose offset is not whole hours,
// so an hour that the database cut in the session's zone would show.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/telemetry/collector.h"
#include "internal/async/async.h"
#include "internal/json/json.h"
#include "tests/api/telemetry/metrics_peers.h"
#include "tests/support/deploy_fixtures.h"
#include "tests/support/pg.h"
#include "tests/support/sql.h"

namespace quorvel::api::telemetry {
namespace {

using namespace std::chrono_literals;
using testsupport::AppSpec;
using testsupport::Sql;
using testtelemetry::agentLine;
using testtelemetry::FakeAnswer;
using testtelemetry::gatewayLine;
using testtelemetry::MetricsPeer;
using Json = nlohmann::json;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kLockKey = "1366455916";

class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = tdb_.url() + " options='-c TimeZone=Asia/Kolkata'";
    pool_ = db::Connect(ctx::Context::background(), url_);
    sql_ = std::make_unique<Sql>(url_);
    tenant_ = sql_->value(
        "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES (gen_random_uuid(), 'Acme', 'acme', '\\x00') "
        "RETURNING id");
  }
  void TearDown() override { pool_->close(); }

  // A collector with the settings of env, logging into logs_.
  template <class T = metricsCollector>
  std::shared_ptr<T> collector(std::map<std::string, std::string> env = {}) {
    config::Config cfg = config::FromEnv([env](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    auto logger = std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.push_back(Json::parse(line, nullptr, false));
    });
    return std::make_shared<T>(cfg, pool_, logger, peers_.outbound());
  }

  void cycle(metricsCollector& c) { async::runBlocking(c.safeCollect(ctx::Context::background())); }

  std::vector<Json> logsWith(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const Json& rec : logs_) {
      if (rec.is_object() && rec.value("msg", "") == msg) out.push_back(rec);
    }
    return out;
  }

  std::string app(const std::string& slug, const std::string& flag = "") {
    return testsupport::insertApp(*sql_, tenant_, AppSpec{.slug = slug, .flag = flag});
  }
  void customDomain(const std::string& appID, const std::string& domain, const std::string& status) {
    sql_->rows("INSERT INTO custom_domains (id, tenant_id, app_id, domain, status) VALUES (gen_random_uuid(), $1, $2, $3, $4)",
               {tenant_, appID, domain, status});
  }
  std::string node(const std::string& ip, const std::string& status = "ready") {
    const std::string id = testsupport::insertNode(*sql_, ip);
    sql_->rows("UPDATE nodes SET status = $2 WHERE id = $1", {id, status});
    return id;
  }

  // app_metrics as app slug → "requests/misses/errors/lat_sum_ms/lat_count".
  std::map<std::string, std::string> appSamples() {
    std::map<std::string, std::string> out;
    for (const auto& r : sql_->rows(
             "SELECT a.slug, m.requests || '/' || m.misses || '/' || m.errors || '/' || m.lat_sum_ms || '/' || "
             "m.lat_count FROM app_metrics m JOIN apps a ON a.id = m.app_id")) {
      out[r[0]] = r[1];
    }
    return out;
  }

  // Sessions holding the key in this test's database (other tests' servers
  // take it in theirs), the fixture's own session left out on request.
  std::string lockHolders(bool withoutFixture) {
    return sql_->value(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = " + std::string(kLockKey) +
        " AND granted AND database = (SELECT oid FROM pg_database WHERE datname = current_database())" +
        (withoutFixture ? " AND pid <> pg_backend_pid()" : ""));
  }
  std::string otherLockHolders() { return lockHolders(true); }

  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  testtelemetry::PeerPorts peers_;
  std::string url_;
  db::PoolPtr pool_;
  std::unique_ptr<Sql> sql_;
  std::string tenant_;
  std::mutex mu_;
  std::vector<Json> logs_;
};

TEST_F(Collector, AppTrafficSumsEachApplicationsHosts) {
  MetricsPeer gateway("127.0.0.1", peers_.gateway);
  const std::string web = app("web");
  app("api");
  app("cache", "is_cache");
  app("pg", "is_database");
  app("old");
  customDomain(web, "WWW.Example.COM", "issued");
  customDomain(web, "pending.example.com", "pending");
  // An issued domain equal to another application's host name takes it over.
  customDomain(web, "old-acme.quorvel.local", "issued");
  gateway.answer(200, gatewayLine("requests", "web-acme.quorvel.local", 42) +
                          gatewayLine("upstream_errors", "web-acme.quorvel.local", 3) +
                          gatewayLine("latency_ms_sum", "web-acme.quorvel.local", 700) +
                          gatewayLine("latency_count", "web-acme.quorvel.local", 40) +
                          gatewayLine("requests", "www.example.com", 8) +
                          gatewayLine("route_misses", "www.example.com", 2) +
                          gatewayLine("requests", "pending.example.com", 1000) +
                          gatewayLine("requests", "old-acme.quorvel.local", 5) +
                          gatewayLine("requests", "cache-acme.quorvel.local", 11) +
                          gatewayLine("requests", "pg-acme.quorvel.local", 99));
  cycle(*collector());

  ASSERT_EQ(gateway.requests().size(), 1u);
  EXPECT_EQ(gateway.requests()[0].method, "GET");
  EXPECT_EQ(gateway.requests()[0].target, "/metrics");
  const std::map<std::string, std::string> want = {
      {"web", "55/2/3/700/40"}, {"api", "0/0/0/0/0"}, {"cache", "11/0/0/0/0"}};
  EXPECT_EQ(appSamples(), want);
  // One instant for the whole step, a whole second.
  EXPECT_EQ(sql_->value("SELECT count(DISTINCT ts) FROM app_metrics"), "1");
  EXPECT_EQ(sql_->value("SELECT count(*) FROM app_metrics WHERE ts <> date_trunc('second', ts)"), "0");
  EXPECT_TRUE(logsWith("metrics collector: app sample batch failed").empty());
}

TEST_F(Collector, GatewayAnswers) {
  MetricsPeer gateway("127.0.0.1", peers_.gateway);
  app("pg", "is_database");
  // Only managed databases: no host to ask about, so no scrape at all.
  cycle(*collector());
  EXPECT_TRUE(gateway.requests().empty());

  app("web");
  app("api");
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool failed;  // logged as a failed scrape, nothing stored
    std::map<std::string, std::string> want;
  };
  const std::string counters = gatewayLine("requests", "web-acme.quorvel.local", 42);
  const std::vector<Case> cases = {
      {"a server error is a failed scrape, whatever its body", 500, counters, true, {}},
      {"a redirect too", 302, counters, true, {}},
      {"a success without lines gives zeros", 200, "", false, {{"web", "0/0/0/0/0"}, {"api", "0/0/0/0/0"}}},
      {"any success is read", 203, counters, false, {{"web", "42/0/0/0/0"}, {"api", "0/0/0/0/0"}}},
  };
  for (const Case& c : cases) {
    sql_->rows("DELETE FROM app_metrics");
    {
      std::lock_guard lock(mu_);
      logs_.clear();
    }
    gateway.answer(c.status, c.body);
    cycle(*collector());
    EXPECT_EQ(appSamples(), c.want) << c.name;
    const std::vector<Json> failed = logsWith("metrics collector: gateway scrape failed");
    ASSERT_EQ(failed.size(), c.failed ? 1u : 0u) << c.name;
    if (c.failed) {
      EXPECT_EQ(failed[0].value("level", ""), "WARN") << c.name;
      EXPECT_NE(failed[0].value("err", "").find(std::to_string(c.status)), std::string::npos) << failed[0].dump();
    }
  }
}

// An application deleted after the host table was read costs only its own
// row, not every application's.
TEST_F(Collector, ApplicationDeletedDuringTheScrape) {
  MetricsPeer gateway("127.0.0.1", peers_.gateway);
  app("web");
  const std::string gone = app("gone");
  Sql other(url_);
  gateway.onRequest([&] { other.rows("DELETE FROM apps WHERE id = $1", {gone}); });
  gateway.answer(200, gatewayLine("requests", "web-acme.quorvel.local", 42) +
                          gatewayLine("requests", "gone-acme.quorvel.local", 7));
  cycle(*collector());
  const std::map<std::string, std::string> want = {{"web", "42/0/0/0/0"}};
  EXPECT_EQ(appSamples(), want);
  EXPECT_TRUE(logsWith("metrics collector: app sample batch failed").empty());
}

TEST_F(Collector, VMSamplesOfEveryActiveNode) {
  const bool ipv6 = testtelemetry::haveIPv6Loopback();
  if (!ipv6) std::cout << "no IPv6 loopback here: the agent on [::1] is left out\n";
  MetricsPeer cacheAgent("127.0.0.2", peers_.agent);
  MetricsPeer stalled("127.0.0.3", peers_.agent);
  std::unique_ptr<MetricsPeer> v6Agent;
  if (ipv6) v6Agent = std::make_unique<MetricsPeer>("::1", peers_.agent);
  cacheAgent.answer(200, agentLine("quorvel_vm_vcpus", "vm-cache", "5000000000") +
                             agentLine("quorvel_vm_mem_mib", "vm-cache", "512") +
                             agentLine("quorvel_vm_cpu_pct", "vm-cache", "12.345") +
                             agentLine("quorvel_vm_disk_used_pct", "vm-cache", "99.999") +
                             agentLine("quorvel_vm_net_rx_bytes_total", "vm-cache", "123456789012") +
                             agentLine("quorvel_cache_used_memory_bytes", "vm-cache", "1048575") +
                             agentLine("quorvel_cache_maxmemory_bytes", "vm-cache", "3221225472") +
                             agentLine("quorvel_cache_evicted_keys_total", "vm-cache", "0") +
                             agentLine("quorvel_cache_hit_ratio", "vm-cache", "0") +
                             agentLine("quorvel_s3_healthy", "vm-cache", "0") +
                             agentLine("quorvel_cache_hit_ratio", "vm-other", "1e300"));
  FakeAnswer slow = FakeAnswer::of(200, agentLine("quorvel_vm_vcpus", "vm-slow", "1"), "text/plain");
  slow.delay = 5s;
  stalled.answer(slow);
  if (v6Agent) v6Agent->answer(200, agentLine("quorvel_vm_vcpus", "vm-v6", "4"));
  node("127.0.0.2");
  node("127.0.0.3", "draining");
  if (ipv6) node("::1");
  node("127.0.0.5:80/x?");
  node("127.0.0.4", "dead");  // not scraped: nothing listens there
  cycle(*collector());

  ASSERT_EQ(cacheAgent.requests().size(), 1u);
  EXPECT_EQ(cacheAgent.requests()[0].target, "/metrics");
  EXPECT_EQ(cacheAgent.requests()[0].header("Host"), "127.0.0.2:" + std::to_string(peers_.agent));
  // NULL where a cache or storage figure is zero; 32-bit columns hold the
  // nearest value they can.
  const Rows rows = sql_->rows(
      "SELECT vm_id, vcpus, mem_mib, net_rx, cpu_pct, disk_used_pct, cache_used_memory_mib, cache_maxmemory_mib, "
      "cache_evictions, cache_hit_ratio, s3_healthy FROM vm_metrics ORDER BY vm_id");
  Rows want = {{"vm-cache", "2147483647", "512", "123456789012", "12.345", "99.999", "<null>", "3072", "<null>",
                "<null>", "<null>"},
               {"vm-other", "0", "0", "0", "0", "0", "<null>", "<null>", "<null>", "3.4028235e+38", "<null>"}};
  if (ipv6) {
    want.push_back({"vm-v6", "4", "0", "0", "0", "0", "<null>", "<null>", "<null>", "<null>", "<null>"});
    EXPECT_EQ(v6Agent->requests().at(0).header("Host"), "[::1]:" + std::to_string(peers_.agent));
  }
  EXPECT_EQ(rows, want);
  EXPECT_EQ(sql_->value("SELECT count(DISTINCT ts) FROM vm_metrics"), "1");

  // The stalled agent was given up at the scrape's own limit, before it
  // answered; the invalid address was never asked.
  const std::vector<Json> failed = logsWith("metrics collector: node scrape failed");
  std::map<std::string, std::string> errs;
  for (const Json& rec : failed) errs[rec.value("node", "")] = rec.value("err", "");
  ASSERT_EQ(errs.size(), 2u) << Json(failed).dump();
  EXPECT_NE(errs["127.0.0.3"].find("Timeout"), std::string::npos) << errs["127.0.0.3"];
  EXPECT_EQ(errs["127.0.0.5:80/x?"], "invalid node address");
  EXPECT_TRUE(logsWith("metrics collector: vm sample batch failed").empty());
}

// Samples two hours back in two clusters of the default datacenter; the
// roll-up counts what each counter grew within the hour.
TEST_F(Collector, HourlyRollup) {
  const std::string second = testsupport::insertCluster(*sql_, "second");
  const std::string steady =
      testsupport::insertApp(*sql_, tenant_, AppSpec{.slug = "steady", .clusterID = testsupport::kDefaultCluster});
  const std::string restarted = testsupport::insertApp(*sql_, tenant_, AppSpec{.slug = "restarted", .clusterID = second});
  // (app, minutes after the hour two hours back, requests, errors, latency sum, latency count)
  auto sample = [&](const std::string& appID, int minutes, int requests, int errors, int latSum, int latCount) {
    sql_->rows("INSERT INTO app_metrics (app_id, ts, requests, errors, lat_sum_ms, lat_count) VALUES ($1, "
               "date_trunc('hour', now(), 'UTC') - interval '2 hours' + make_interval(mins => $2::int), $3::bigint, "
               "$4::bigint, $5::bigint, $6::bigint)",
               {appID, std::to_string(minutes), std::to_string(requests), std::to_string(errors),
                std::to_string(latSum), std::to_string(latCount)});
  };
  auto rollups = [&] {
    return sql_->rows(
        "SELECT scope_kind, scope_id, hour = date_trunc('hour', now(), 'UTC') - interval '2 hours', requests, errors, "
        "lat_sum_ms, lat_count, samples FROM metric_rollups_hourly ORDER BY scope_kind, requests");
  };
  auto reset = [&] {
    sql_->rows("DELETE FROM app_metrics");
    sql_->rows("DELETE FROM metric_rollups_hourly");
  };
  const std::string dc = "00000000-0000-0000-0000-000000000001";

  struct Case {
    const char* name;
    std::string retention;
    std::function<void()> samples;
    Rows want;
  };
  const std::vector<Case> cases = {
      {"growth within the hour, per cluster and per datacenter", "",
       [&] {
         sample(steady, 10, 100, 1, 1000, 10);
         sample(steady, 20, 400, 4, 4000, 40);
         // The gateway restarted between the second and third sample.
         sample(restarted, 5, 100, 0, 0, 0);
         sample(restarted, 15, 400, 0, 0, 0);
         sample(restarted, 25, 50, 2, 0, 0);
         sample(restarted, 35, 80, 2, 0, 0);
         // The current hour is not complete.
         sql_->rows("INSERT INTO app_metrics (app_id, ts, requests) VALUES ($1, now(), 5000)", {steady});
       },
       {{"cluster", testsupport::kDefaultCluster, "t", "300", "3", "3000", "30", "2"},
        {"cluster", second, "t", "380", "2", "0", "0", "4"},
        {"datacenter", dc, "t", "680", "5", "3000", "30", "6"}}},
      {"no complete hour within a retention under an hour", "30m",
       [&] {
         sample(steady, 10, 100, 0, 0, 0);
         sample(steady, 20, 400, 0, 0, 0);
       },
       {}},
  };
  for (const Case& c : cases) {
    reset();
    c.samples();
    std::map<std::string, std::string> env;
    if (!c.retention.empty()) env["METRICS_RETENTION"] = c.retention;
    cycle(*collector(env));
    EXPECT_EQ(rollups(), c.want) << c.name;
  }
  EXPECT_TRUE(logsWith("metrics collector: rollup failed").empty());

  // A complete hour is rolled up again while it is within the retention:
  // a sample that arrives late (an instance whose clock runs behind), or
  // that such an instance writes again, changes its figure; samples that
  // are gone do not.
  reset();
  cases[0].samples();
  auto clusterRow = [&](const std::string& cluster) {
    return sql_->value("SELECT requests || '/' || samples FROM metric_rollups_hourly WHERE scope_kind = 'cluster' "
                       "AND scope_id = $1",
                       {cluster});
  };
  auto steadyRow = [&] { return clusterRow(testsupport::kDefaultCluster); };
  cycle(*collector());
  EXPECT_EQ(steadyRow(), "300/2");
  sample(steady, 30, 700, 4, 4000, 40);
  cycle(*collector());
  EXPECT_EQ(steadyRow(), "600/3");
  sql_->rows("UPDATE app_metrics SET requests = 900 WHERE app_id = $1 AND requests = 700", {steady});
  cycle(*collector());
  EXPECT_EQ(steadyRow(), "800/3");
  sql_->rows("DELETE FROM app_metrics WHERE requests = 100");
  cycle(*collector());
  EXPECT_EQ(steadyRow(), "800/3");
  EXPECT_EQ(clusterRow(second), "380/4") << "the other cluster's hour keeps the figure of all its samples";
}

// A collector whose clock the test sets.
class ClockedCollector : public metricsCollector {
 public:
  using metricsCollector::metricsCollector;
  std::chrono::system_clock::time_point at;
  std::chrono::system_clock::time_point now() const override { return at; }
};

// Cycle after cycle a collector rolls up only the hours it wrote into once
// they are complete; the rows it leaves are those a roll-up of the whole
// window gives.
TEST_F(Collector, RollupOfTheHoursWrittenMatchesTheWholeWindow) {
  MetricsPeer gateway("127.0.0.1", peers_.gateway);
  const std::string second = testsupport::insertCluster(*sql_, "second");
  testsupport::insertApp(*sql_, tenant_, AppSpec{.slug = "steady", .clusterID = testsupport::kDefaultCluster});
  testsupport::insertApp(*sql_, tenant_, AppSpec{.slug = "restarted", .clusterID = second});
  const auto base = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) - 4h;
  auto rollups = [&] {
    return sql_->rows(
        "SELECT scope_kind, scope_id, (extract(epoch FROM hour - $1::timestamptz) / 3600)::int, requests, errors, "
        "samples FROM metric_rollups_hourly ORDER BY scope_kind, requests DESC",
        {json::formatTimeUTC(base)});
  };

  // (minutes after base, steady's requests, restarted's requests); the
  // gateway of "restarted" restarts within the second hour.
  const std::vector<std::tuple<int, int, int>> cycles = {
      {10, 100, 10}, {20, 400, 30}, {65, 450, 60}, {80, 500, 5}, {100, 520, 9}, {125, 600, 20}, {130, 610, 25}};
  auto incremental = collector<ClockedCollector>();
  for (const auto& [minutes, steady, restarted] : cycles) {
    gateway.answer(200, gatewayLine("requests", "steady-acme.quorvel.local", steady) +
                            gatewayLine("upstream_errors", "steady-acme.quorvel.local", steady / 100) +
                            gatewayLine("requests", "restarted-acme.quorvel.local", restarted));
    incremental->at = base + std::chrono::minutes(minutes);
    cycle(*incremental);
  }
  const Rows rolled = rollups();
  const std::string dc = "00000000-0000-0000-0000-000000000001";
  EXPECT_EQ(rolled, (Rows{{"cluster", testsupport::kDefaultCluster, "0", "300", "3", "2"},
                          {"cluster", testsupport::kDefaultCluster, "1", "70", "1", "3"},
                          {"cluster", second, "0", "20", "0", "2"},
                          {"cluster", second, "1", "9", "0", "3"},
                          {"datacenter", dc, "0", "320", "3", "4"},
                          {"datacenter", dc, "1", "79", "1", "6"}}))
      << "the hours in progress at the last cycle are not rolled up";

  // The whole window rolled up afresh at the same instant.
  sql_->rows("DELETE FROM metric_rollups_hourly");
  auto whole = collector<ClockedCollector>();
  whole->at = incremental->at;
  async::runBlocking(whole->rollupHourly(ctx::Context::background()));
  EXPECT_EQ(rollups(), rolled);
  EXPECT_TRUE(logsWith("metrics collector: rollup failed").empty());
}

TEST_F(Collector, PruneKeepsRollups) {
  const std::string web = app("web");
  sql_->rows("INSERT INTO app_metrics (app_id, ts) VALUES ($1, now() - interval '2 hours'), ($1, now() - interval '10 minutes')",
             {web});
  sql_->rows("INSERT INTO vm_metrics (vm_id, ts) VALUES ('vm-1', now() - interval '2 hours'), ('vm-1', now() - interval '10 minutes')");
  sql_->rows("INSERT INTO metric_rollups_hourly (scope_kind, scope_id, hour, requests) VALUES "
             "('cluster', gen_random_uuid(), now() - interval '30 days', 5)");
  cycle(*collector({{"METRICS_RETENTION", "1h"}}));
  EXPECT_EQ(sql_->value("SELECT count(*) FROM app_metrics"), "1");
  EXPECT_EQ(sql_->value("SELECT count(*) FROM vm_metrics"), "1");
  EXPECT_EQ(sql_->value("SELECT count(*) FROM metric_rollups_hourly"), "1");
}

// The lock is only a notice: a session that holds it keeps nobody from
// collecting, and a cycle holds it only while it runs.
TEST_F(Collector, AdvisoryLock) {
  MetricsPeer gateway("127.0.0.1", peers_.gateway);
  app("web");
  gateway.answer(200, gatewayLine("requests", "web-acme.quorvel.local", 1));
  std::string heldDuringCycle;
  Sql watcher(url_);
  gateway.onRequest([&] { heldDuringCycle = lockHolders(false); });
  cycle(*collector());
  EXPECT_EQ(heldDuringCycle, "1");
  EXPECT_EQ(otherLockHolders(), "0");

  sql_->rows("DELETE FROM app_metrics");
  watcher.value("SELECT pg_advisory_lock(" + std::string(kLockKey) + ")");
  cycle(*collector());
  EXPECT_EQ(appSamples().size(), 1u);
  watcher.value("SELECT pg_advisory_unlock(" + std::string(kLockKey) + ")");
  EXPECT_EQ(otherLockHolders(), "0");
}

// A fault in a step ends the cycle with one record; the lock and its
// connection go back, and the next cycle runs in full.
class FaultyVMStep : public metricsCollector {
 public:
  using metricsCollector::metricsCollector;
  std::atomic<bool> fail{true};
  async::Task<void> collectVMResources(ctx::Ctx c) override {
    if (fail) throw std::logic_error("boom");
    co_await metricsCollector::collectVMResources(c);
  }
};

TEST_F(Collector, FaultInACycle) {
  MetricsPeer gateway("127.0.0.1", peers_.gateway);
  app("web");
  gateway.answer(200, gatewayLine("requests", "web-acme.quorvel.local", 1));
  sql_->rows("INSERT INTO app_metrics (app_id, ts) SELECT id, now() - interval '3 days' FROM apps");
  auto faulty = collector<FaultyVMStep>();
  cycle(*faulty);
  const std::vector<Json> panics = logsWith("metrics collector cycle panicked");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].value("level", ""), "ERROR");
  EXPECT_EQ(panics[0].value("panic", ""), "boom");
  // The step before the fault wrote; the prune after it did not run.
  EXPECT_EQ(sql_->value("SELECT count(*) FROM app_metrics"), "2");
  // The release runs on the collector's loop once the cycle is left.
  for (int i = 0; i < 100 && otherLockHolders() != "0"; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(otherLockHolders(), "0");

  faulty->fail = false;
  cycle(*faulty);
  EXPECT_EQ(logsWith("metrics collector cycle panicked").size(), 1u);
  EXPECT_EQ(sql_->value("SELECT count(*) FROM app_metrics WHERE ts < now() - interval '1 day'"), "0");
  EXPECT_EQ(otherLockHolders(), "0");
}

}  // namespace
}  // namespace quorvel::api::telemetry
