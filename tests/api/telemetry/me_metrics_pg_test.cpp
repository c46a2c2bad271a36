// GET /v1/me/metrics through the real route table, over samples written
// straight into the tables the collector fills.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/async/async.h"
#include "tests/api/tenant_harness.h"
#include "tests/support/collected_body.h"

namespace quorvel::testroutes {
namespace {

using Json = nlohmann::json;

// Fixture that writes apps, deployments and samples straight into the tables through SQL, then
// reads them back through the public route.
class MeMetrics : public TenantHarnessTest {
 protected:
  // `flag` is the name of a boolean column of apps, such as "is_cache", which is set to true for
  // the new row; an empty flag sets none.
  std::string app(const Tenant& t, const std::string& slug, const std::string& flag = "") {
    const std::string id = sql().insertApp(t.id, slug);
    if (!flag.empty()) sql().query("UPDATE apps SET " + flag + " = true WHERE id = $1", {id});
    return id;
  }
  // Ties `vmID` to the app through a running deployment.
  void vm(const std::string& appID, const std::string& vmID) {
    testsupport::SqlWorker::DeploymentRow row;
    row.status = "running";
    row.vmID = vmID;
    sql().insertDeployment(appID, row);
  }
  // A traffic sample at the given second since 1970.
  void appSample(const std::string& appID, long long at, int requests, int misses, int errors) {
    // Each sample stores fixed latency figures of 900 ms over 9 requests.
    sql().query("INSERT INTO app_metrics (app_id, ts, requests, misses, errors, lat_sum_ms, lat_count) "
                "VALUES ($1, to_timestamp($2::bigint), $3::bigint, $4::bigint, $5::bigint, 900, 9)",
                {appID, std::to_string(at), std::to_string(requests), std::to_string(misses), std::to_string(errors)});
  }
  // A VM sample; cache figures as given (nullopt: NULL).
  void vmSample(const std::string& vmID, long long at, double cpu, double disk,
                std::optional<std::string> cacheUsed = std::nullopt) {
    // Every VM sample stores the same fixed figures apart from cpu, disk and cache memory, so the
    // expected JSON can be built from just those.
    sql().query("INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, block_read, block_write, net_rx, net_tx, cpu_pct, "
                "mem_used_mib, disk_used_pct, cache_used_memory_mib) "
                "VALUES ($1, to_timestamp($2::bigint), 2, 512, 10, 20, 30, 40, $3::float8, 100, $4::float8, $5::int)",
                {vmID, std::to_string(at), std::to_string(cpu), std::to_string(disk), cacheUsed});
  }

  // The answer's text, its stream run to the end.
  static std::string text(const http::Response& w) {
    // With no stream, the whole answer is already in the body.
    if (!w.stream) return w.body;
    testsupport::CollectedBody body;
    async::runBlocking(w.stream(body));
    // A stream that stops without ending would hand back only part of the text.
    EXPECT_TRUE(body.ended);
    return body.text();
  }

  // Seconds since 1970, taken once per fixture, so that every sample is placed relative to it;
  // `now_ - 10` is ten seconds before the test began.
  const long long now_ =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
};

TEST_F(MeMetrics, SamplesOfTheTenantsApplicationsAndVMs) {
  const Tenant acme = tenant();
  const Tenant other = tenant();
  const std::string web = app(acme, "web");
  const std::string cache = app(acme, "cache", "is_cache");
  const std::string pg = app(acme, "pg", "is_database");
  const std::string idle = app(acme, "idle");
  const std::string theirs = app(other, "web");
  vm(web, "vm-web");
  vm(cache, "vm-cache");
  vm(pg, "vm-pg");
  vm(theirs, "vm-theirs");

  // Two days back, so it must not appear in the web series.
  appSample(web, now_ - 2 * 86400, 1, 0, 0);  // beyond the retention
  appSample(web, now_ - 30, 10, 0, 1);
  appSample(web, now_ - 20, 20, 1, 2);
  appSample(web, now_ - 10, 42, 0, 3);
  appSample(cache, now_ - 10, 7, 0, 0);
  appSample(pg, now_ - 10, 99, 0, 0);  // a database's traffic is never shown
  appSample(theirs, now_ - 10, 5, 0, 0);
  vmSample("vm-web", now_ - 20, 1.5, 10);
  vmSample("vm-web", now_ - 10, 12.345, 99.999);
  vmSample("vm-cache", now_ - 20, 3, 1, "64");
  vmSample("vm-cache", now_ - 10, 3, 1);  // the newest stored no cache memory
  vmSample("vm-pg", now_ - 10, 50, 50);
  vmSample("vm-theirs", now_ - 10, 1, 1);

  // Only acme's rows may show: `theirs` and `vm-theirs` belong to the other tenant.
  const http::Response w = call(acme, "GET", "/v1/me/metrics");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8");
  // Series timestamps are in milliseconds: the sample at `now_ - 30` is expected at `(now_ - 30) *
  // 1000`.
  const long long ms = 1000;
  auto vmJSON = [](const std::string& app, double cpu, double disk, int cacheUsed) {
    return Json{{"app_id", app},      {"vcpus", 2},          {"mem_mib", 512},
                {"block_read", 10},   {"block_write", 20},   {"net_rx", 30},
                {"net_tx", 40},       {"cpu_pct", cpu},      {"mem_used_mib", 100},
                {"disk_used_pct", disk}, {"cache_used_memory_mib", cacheUsed}, {"cache_maxmemory_mib", 0},
                {"cache_evictions", 0}, {"cache_hit_ratio", 0}, {"s3_healthy", 0}};
  };
  // Layout: time, vcpus, mem_mib, block_read, block_write, net_rx, net_tx, cpu and disk in
  // hundredths, with mem_used_mib between them. The expected values drop the remainder: 12.345
  // gives 1234, 99.999 gives 9999, and 1.5 gives 150.
  auto point = [](long long t, int cpu, int disk) { return Json{t, 2, 512, 10, 20, 30, 40, cpu, 100, disk}; };
  // `apps` holds the newest sample, 42 requests and 3 errors for web. `pg` has VM entries but no
  // traffic, and `idle` has neither.
  const Json want = {
      {"apps",
       {{web, {{"requests", 42}, {"misses", 0}, {"errors", 3}, {"lat_sum_ms", 0}, {"lat_count", 0}}},
        {cache, {{"requests", 7}, {"misses", 0}, {"errors", 0}, {"lat_sum_ms", 0}, {"lat_count", 0}}}}},
      {"series",
       {{web, {{(now_ - 30) * ms, 10, 1}, {(now_ - 20) * ms, 20, 2}, {(now_ - 10) * ms, 42, 3}}},
        {cache, {{(now_ - 10) * ms, 7, 0}}}}},
      {"vms",
       {{"vm-web", vmJSON(web, 12.345, 99.999, 0)},
        {"vm-cache", vmJSON(cache, 3, 1, 0)},
        {"vm-pg", vmJSON(pg, 50, 50, 0)}}},
      {"vm_series",
       {{"vm-web", {point((now_ - 20) * ms, 150, 1000), point((now_ - 10) * ms, 1234, 9999)}},
        {"vm-cache", {point((now_ - 20) * ms, 300, 100), point((now_ - 10) * ms, 300, 100)}},
        {"vm-pg", {point((now_ - 10) * ms, 5000, 5000)}}}},
  };
  const std::string body = text(w);
  EXPECT_EQ(Json::parse(body, nullptr, false), want) << body;
  EXPECT_FALSE(body.find(idle) != std::string::npos) << "an application without samples has no key";
}

// The text itself: keys in byte order whatever the database's collation,
// numbers in the encoder's forms.
TEST_F(MeMetrics, AnswerText) {
  const Tenant acme = tenant();
  const std::string web = app(acme, "web");
  const std::string api = app(acme, "api");
  vm(web, "vm-b");
  vm(api, "vm-B");
  // A non-ASCII id whose first byte is above every ASCII letter, so it has to sort last under byte
  // order.
  vm(web, "vm-\xc3\xa4");
  appSample(web, now_ - 10, 42, 0, 3);
  for (const char* id : {"vm-b", "vm-B", "vm-\xc3\xa4"}) vmSample(id, now_ - 10, 1.5, 10);

  const http::Response w = call(acme, "GET", "/v1/me/metrics");
  ASSERT_EQ(w.status, 200);
  // The sample time in milliseconds, as it appears in both the series and the VM points.
  const std::string t = std::to_string((now_ - 10) * 1000);
  // cpu 1.5 and disk 10 become 150 and 1000 hundredths.
  const std::string point = "[[" + t + ",2,512,10,20,30,40,150,100,1000]]";
  auto vmText = [](const std::string& app) {
    return "{\"app_id\":\"" + app +
           "\",\"vcpus\":2,\"mem_mib\":512,\"block_read\":10,\"block_write\":20,\"net_rx\":30,\"net_tx\":40,"
           "\"cpu_pct\":1.5,\"mem_used_mib\":100,\"disk_used_pct\":10,\"cache_used_memory_mib\":0,"
           "\"cache_maxmemory_mib\":0,\"cache_evictions\":0,\"cache_hit_ratio\":0,\"s3_healthy\":0}";
  };
  // Top-level keys appear as apps, series, vm_series, vms, and VM keys as "vm-B" (0x42) before
  // "vm-b" (0x62) before the 0xC3-led id. The text ends with a newline.
  EXPECT_EQ(text(w), "{\"apps\":{\"" + web +
                         "\":{\"requests\":42,\"misses\":0,\"errors\":3,\"lat_sum_ms\":0,\"lat_count\":0}},"
                         "\"series\":{\"" + web + "\":[[" + t + ",42,3]]},"
                         "\"vm_series\":{\"vm-B\":" + point + ",\"vm-b\":" + point + ",\"vm-\xc3\xa4\":" + point + "},"
                         "\"vms\":{\"vm-B\":" + vmText(api) + ",\"vm-b\":" + vmText(web) + ",\"vm-\xc3\xa4\":" +
                         vmText(web) + "}}\n");
}

TEST_F(MeMetrics, NothingToShowAndNoCredential) {
  const Tenant acme = tenant();
  app(acme, "web");
  const http::Response empty = call(acme, "GET", "/v1/me/metrics");
  EXPECT_EQ(empty.status, 200);
  // An app with no samples still gives all four objects, each empty.
  EXPECT_EQ(text(empty), "{\"apps\":{},\"series\":{},\"vm_series\":{},\"vms\":{}}\n");

  // A call with no credential on the public listener must be refused before any query runs.
  Call anonymous;
  anonymous.path = "/v1/me/metrics";
  const http::Response refused = harness_->call(harness_->pub, anonymous);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, errBody("unauthorized"));
}

}  // namespace
}  // namespace quorvel::testroutes
