// The life of an application through the real binary: its first revision
// started by a redeploy, booted by a fake agent, served under a custom
// domain once the issuer reports, replaced by a second redeploy, and deleted
// once stopped, its registry repository with it (a registry stub on
// loopback).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/support/deploy_fixtures.h"
#include "tests/support/eventually.h"
#include "tests/support/exchange.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/registry_token.h"
#include "tests/support/sql_worker.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ReceivedRequest;
using testsupport::HttpResult;
using Json = nlohmann::json;

constexpr const char* kKey = "lifecycle-registry-key";
constexpr const char* kGateway = "lifecycle-gateway-token";
constexpr const char* kInstallToken = "lifecycle-install-token";

class AppLifecycle : public ::testing::Test {
 protected:
  AppLifecycle()
      : stub_([](const ReceivedRequest& req) {
          if (testsupport::verifiedRegistryClaims(req.header("Authorization"), kKey).is_null()) {
            return FakeAnswer::of(401, "{}");
          }
          return FakeAnswer::of(200, "{}");
        }) {}

  void SetUp() override {
    auto env = ports_.env(tdb_.url());
    env["QUORVEL_REGISTRY_BASE"] = registryBase();
    env["QUORVEL_REGISTRY_HOST"] = "registry.test";
    env["QUORVEL_REGISTRY_ENABLED"] = "true";
    env["QUORVEL_REGISTRY_HMAC_KEY"] = kKey;
    env["GATEWAY_TOKEN"] = kGateway;
    env["AGENT_INSTALL_TOKEN"] = kInstallToken;
    env["ROUTE_DOMAIN"] = "apps.test";
    proc_ = std::make_unique<testsupport::ServerProcess>(env);
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports_));
    urls_ = ports_.urls();
    sql_ = std::make_unique<testsupport::SqlWorker>(tdb_.url());
    owner_ = testsupport::signUp(urls_[0], "Owner");
  }

  virtual std::string registryBase() const { return stub_.base(); }

  HttpResult tenantCall(const std::string& method, const std::string& path, const std::string& body = "") {
    return testsupport::httpRequest(method, urls_[0] + path,
                                    {{"Authorization", "Bearer " + owner_.apiKey}, {"Content-Type", "application/json"}},
                                    body);
  }
  HttpResult gatewayCall(const std::string& method, const std::string& path, const std::string& body = "") {
    return testsupport::httpRequest(method, urls_[1] + path,
                                    {{"Authorization", std::string("Bearer ") + kGateway},
                                     {"Content-Type", "application/json"}},
                                    body);
  }
  // Places the pending deployment on the agent's node and boots it there.
  void boot(testsupport::FakeAgent& agent, const std::string& deployment, const std::string& ip) {
    const std::string task = sql_->scheduleDeployment(deployment, agent.nodeID());
    ASSERT_EQ(agent.pollTask(5000).value("task_id", ""), task);
    ASSERT_EQ(agent.report(task, "running", {{"vm_id", "vm-" + ip}}).status, 200);
    ASSERT_EQ(agent.report(task, "succeeded", {{"vm_ip", ip}}).status, 200);
    ASSERT_EQ(sql_->value("SELECT status FROM deployments WHERE id = $1", {deployment}), "running");
  }

  FakeHttpServer stub_;
  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  testsupport::ListenerPorts ports_;
  std::unique_ptr<testsupport::ServerProcess> proc_;
  std::vector<std::string> urls_;
  std::unique_ptr<testsupport::SqlWorker> sql_;
  testsupport::Account owner_;
};

TEST_F(AppLifecycle, RedeployServeUnderADomainAndDelete) {
  HttpResult created = tenantCall("POST", "/v1/apps",
                                  R"({"name":"shop","slug":"shop","image":"registry.test/team/shop:1","replicas":1})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string app = created.json().value("id", "");

  // Nothing runs: the redeploy starts the first revision.
  HttpResult first = tenantCall("POST", "/v1/apps/" + app + "/redeploy");
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string dep = first.json().value("deployment_id", "");
  testsupport::FakeAgent agent(urls_[1], "lifecycle-node");
  agent.setSource(testsupport::freshLoopbackSource());
  ASSERT_EQ(agent.registerNode(kInstallToken).status, 201);
  boot(agent, dep, "10.240.0.5");

  HttpResult domain = tenantCall("POST", "/v1/apps/" + app + "/custom-domains", R"({"domain":"Shop.Example.com"})");
  ASSERT_EQ(domain.status, 201) << domain.body;
  HttpResult feed = gatewayCall("GET", "/v1/gateway/custom-domains");
  EXPECT_EQ(feed.body, "[]\n");  // pending: not served
  HttpResult issued =
      gatewayCall("POST", "/v1/gateway/custom-domains/" + domain.json().value("id", "") + "/status", R"({"status":"issued"})");
  EXPECT_EQ(issued.status, 200) << issued.body;
  feed = gatewayCall("GET", "/v1/gateway/custom-domains");
  EXPECT_EQ(feed.json(), Json::parse(R"([{"host":"shop.example.com","upstream":"10.240.0.5:8080",)"
                                     R"("upstreams":["10.240.0.5:8080"],"tenant_id":")" +
                                     owner_.id + R"(","app_id":")" + app + R"("}])"));

  // Running now: the redeploy replaces the instance, which keeps serving.
  HttpResult second = tenantCall("POST", "/v1/apps/" + app + "/redeploy");
  ASSERT_EQ(second.status, 202) << second.body;
  EXPECT_EQ(second.json()["replicas"], 1);
  EXPECT_EQ(sql_->value("SELECT replacement_of FROM deployments WHERE id = $1",
                        {second.json().value("deployment_id", "")}),
            dep);
  EXPECT_EQ(sql_->value("SELECT payload->>'replicas' FROM events WHERE type = 'app_redeployed' AND tenant_id = $1",
                        {owner_.id}),
            "1");

  HttpResult refused = tenantCall("DELETE", "/v1/apps/" + app);
  EXPECT_EQ(refused.status, 409) << refused.body;
  sql_->query("UPDATE deployments SET status = 'stopped' WHERE app_id = $1", {app});
  HttpResult deleted = tenantCall("DELETE", "/v1/apps/" + app);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(gatewayCall("GET", "/v1/gateway/custom-domains").body, "[]\n");
  // The registry cleanup runs detached from the answered request.
  ASSERT_TRUE(testsupport::eventually([&] { return !stub_.requests().empty(); }, std::chrono::seconds(20)));
  auto requests = stub_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/internal/repos/delete");
  EXPECT_EQ(requests[0].body, R"({"repo":"team/shop"})");
  // Nothing says the cleanup went well; its failure would be logged as soon
  // as the answer is read. The stub takes one connection at a time and
  // holds each until its client hangs up, so a request of this test's own
  // is answered only once the server has read the stub's answer; after the
  // exit, all it wrote is in.
  EXPECT_EQ(testsupport::httpRequest("GET", stub_.base() + "/").status, 401);
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->waitExit(30s), 0);
  EXPECT_EQ(proc_->waitForRecord("app delete: registry cleanup failed", 0ms), std::nullopt);
}

// A registry that takes connections into its backlog and never answers: the
// deletion is answered once committed, well inside the client's patience,
// while the repository's removal waits on its own.
class AppLifecycleHungRegistry : public AppLifecycle {
 protected:
  AppLifecycleHungRegistry() { hung_ = testsupport::listenLoopback(64, hungPort_, "hung registry"); }
  ~AppLifecycleHungRegistry() override { ::close(hung_); }
  std::string registryBase() const override { return "http://127.0.0.1:" + std::to_string(hungPort_); }

  int hung_ = -1;
  int hungPort_ = 0;
};

TEST_F(AppLifecycleHungRegistry, DeletionIsAnswered) {
  // Straight into the database: nothing before the deletion may reach the
  // registry.
  const std::string app = sql_->value(
      "INSERT INTO apps (id, tenant_id, name, slug, image) "
      "VALUES (gen_random_uuid(), $1, 'shop', 'shop', 'registry.test/team/shop:1') RETURNING id",
      {owner_.id});
  sql_->query("INSERT INTO deployments (id, app_id, tenant_id, image, status) "
              "VALUES (gen_random_uuid(), $1, $2, 'registry.test/team/shop:1', 'stopped')",
              {app, owner_.id});

  HttpResult deleted = tenantCall("DELETE", "/v1/apps/" + app);
  EXPECT_EQ(deleted.status, 204) << deleted.body << deleted.error;
  EXPECT_EQ(sql_->value("SELECT count(*) FROM apps WHERE id = $1", {app}), "0");
  EXPECT_EQ(tenantCall("GET", "/v1/apps/" + app).status, 404);
}

}  // namespace
}  // namespace quorvel
