// The metrics pipeline of the real binary, collecting every second: the
// gateway's counters reach the tenant's view, a custom domain adds to its
// application's, and a stop does not wait for a node agent that stalls.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tests/api/telemetry/metrics_peers.h"
#include "tests/support/deploy_fixtures.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::AppSpec;
using testsupport::bearer;
using testsupport::HttpResult;
using testsupport::httpRequest;
using testtelemetry::FakeAnswer;
using testtelemetry::gatewayLine;
using testtelemetry::MetricsPeer;
using Json = nlohmann::json;

class MetricsPipeline : public testsupport::TenantStackTest {
 protected:
  std::map<std::string, std::string> serverEnv() const override {
    return {{"METRICS_COLLECT_INTERVAL", "1s"}, {"ROUTE_DOMAIN", "Apps.Example.TEST"}};
  }
  config::Outbound serverOutbound() const override { return peers_.outbound(); }

  Json meMetrics(const testsupport::Account& who) {
    HttpResult res = httpRequest("GET", stack_->pub("/v1/me/metrics"), bearer(who.apiKey));
    EXPECT_EQ(res.status, 200) << res.body << res.error;
    return Json::parse(res.body, nullptr, false);
  }

  // Polls the view until its application counters read `requests`; the
  // last answer either way.
  Json waitForRequests(const std::string& app, long long requests) {
    Json got;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      got = meMetrics(owner_);
      if (got.is_object() && got["apps"].contains(app) && got["apps"][app].value("requests", -1LL) == requests) break;
      std::this_thread::sleep_for(100ms);
    }
    return got;
  }

  testtelemetry::PeerPorts peers_;
};

TEST_F(MetricsPipeline, GatewayCountersReachTheTenantsView) {
  MetricsPeer gateway("127.0.0.1", peers_.gateway);
  const std::string host = "web-" + owner_.slug + ".apps.example.test";
  const std::string app = testsupport::insertApp(sql(), owner_.id, AppSpec{.slug = "web"});
  gateway.answer(200, gatewayLine("requests", host, 42) + gatewayLine("upstream_errors", host, 3));

  Json view = waitForRequests(app, 42);
  EXPECT_EQ(view["apps"][app], (Json{{"requests", 42}, {"misses", 0}, {"errors", 3}, {"lat_sum_ms", 0}, {"lat_count", 0}}))
      << view.dump();
  ASSERT_TRUE(view["series"][app].is_array()) << view.dump();
  const Json last = view["series"][app].back();
  EXPECT_EQ(last[1], 42);
  EXPECT_EQ(last[2], 3);
  EXPECT_EQ(last[0].get<long long>() % 1000, 0) << "samples are taken at whole seconds";
  EXPECT_EQ(gateway.requests().at(0).target, "/metrics");

  sql().rows("INSERT INTO custom_domains (id, tenant_id, app_id, domain, status) "
             "VALUES (gen_random_uuid(), $1, $2, 'shop.example.com', 'issued')",
             {owner_.id, app});
  gateway.answer(200, gatewayLine("requests", host, 42) + gatewayLine("upstream_errors", host, 3) +
                          gatewayLine("requests", "shop.example.com", 8));
  view = waitForRequests(app, 50);
  EXPECT_EQ(view["apps"][app].value("requests", -1LL), 50) << view.dump();

  EXPECT_EQ(meMetrics(other_), (Json{{"apps", Json::object()},
                                     {"series", Json::object()},
                                     {"vm_series", Json::object()},
                                     {"vms", Json::object()}}));
  HttpResult anonymous = httpRequest("GET", stack_->pub("/v1/me/metrics"));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(testsupport::errorOf(anonymous), "unauthorized");

  HttpResult page = httpRequest("GET", stack_->internal("/metrics"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/plain; version=0.0.4");
}

// One node agent serves both the samples the collector scrapes and the
// console tail the tenant asks for; the tenant sees its VM in both.
TEST_F(MetricsPipeline, OneAgentServesSamplesAndLogs) {
  auto agent = std::make_unique<testtelemetry::FakeHttpServer>(
      [](const testtelemetry::ReceivedRequest& req) {
        if (req.target == "/metrics") {
          return FakeAnswer::of(200, testtelemetry::agentLine("quorvel_vm_vcpus", "vm-web", "2") +
                                         testtelemetry::agentLine("quorvel_vm_cpu_pct", "vm-web", "12.345"),
                                "text/plain");
        }
        if (req.target.rfind("/vms/vm-web/logs?", 0) == 0) return FakeAnswer::of(200, "booted\nlistening\n", "text/plain");
        return FakeAnswer::of(404, "", "text/plain");
      },
      "127.0.0.2", peers_.agent);
  const std::string app = testsupport::insertApp(sql(), owner_.id, AppSpec{.slug = "web"});
  testsupport::DeploymentSpec d;
  d.appID = app;
  d.tenantID = owner_.id;
  d.vmID = "vm-web";
  d.vmIP = "10.0.0.9";
  d.nodeID = testsupport::insertNode(sql(), "127.0.0.2");
  testsupport::insertDeployment(sql(), d);

  Json view;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    view = meMetrics(owner_);
    if (view.is_object() && view["vms"].contains("vm-web")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(view["vms"].contains("vm-web")) << view.dump();
  EXPECT_EQ(view["vms"]["vm-web"]["app_id"], app);
  EXPECT_EQ(view["vms"]["vm-web"]["vcpus"], 2);
  EXPECT_EQ(view["vm_series"]["vm-web"].back()[7], 1234);

  HttpResult logs = httpRequest("GET", stack_->pub("/v1/apps/" + app + "/logs"), bearer(owner_.apiKey));
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(logs.json()["lines"], (Json{"booted", "listening"})) << logs.body;
}

// A stop cancels the scrape in flight instead of waiting out its 3-second
// limit while the cycle holds its database connections. That limit is what
// tells the two apart: the server must be gone before the scrape would have
// timed out, counted from the moment the agent took the request.
TEST_F(MetricsPipeline, StopDoesNotWaitForAStalledAgent) {
  constexpr auto kScrapeLimit = 3s;
  // Declared before the agent, whose thread may call the hook until it is gone.
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> scraped;
  MetricsPeer agent("127.0.0.2", peers_.agent);
  FakeAnswer stall = FakeAnswer::of(200, "", "text/plain");
  stall.delay = 60s;
  agent.answer(stall);
  agent.onRequest([&] {
    std::lock_guard lock(mu);
    if (!scraped) scraped = std::chrono::steady_clock::now();
  });
  testsupport::insertNode(sql(), "127.0.0.2");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (agent.requests().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(agent.requests().empty()) << "the agent was never scraped";

  stack_->process().signal(SIGTERM);
  EXPECT_EQ(stack_->process().waitExit(30s), 0);
  const auto exited = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  ASSERT_TRUE(scraped.has_value());
  EXPECT_LT(exited - *scraped, kScrapeLimit) << "the stop waited for the scrape's time-out";
}

}  // namespace
}  // namespace quorvel
