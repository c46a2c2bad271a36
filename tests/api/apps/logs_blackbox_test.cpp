// Build and runtime logs seen from outside: uploads by node agents, the
// tenant's read of the stored tail, and the runtime tail relayed from a
// node agent stub listening on a loopback address of its own, on the
// agents' port the server is told of.
#include <gtest/gtest.h>

#include "tests/support/deploy_fixtures.h"
#include "tests/support/fake_http_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ReceivedRequest;
using testsupport::AppSpec;
using testsupport::bearer;
using testsupport::DeploymentSpec;
using testsupport::errorOf;
using testsupport::HttpResult;
using testsupport::httpRequest;
using Json = nlohmann::ordered_json;

// Runs the whole server stack with two tenants, owner_ and other_, and checks build and runtime
// logs over real HTTP. Node agents upload build lines to the internal listener with a node token,
// and the node must hold a task of the deployment. Tenants read the stored tail through the public
// listener. For runtime logs the server asks the node of the newest running VM on agentPort_, so
// each stub binds its own loopback address on that one port. Tests move a VM to another stub by
// rewriting its node's address in SQL.
constexpr const char* kNodeToken = "node-token-for-log-tests-000000000001";
// Token of a second node that holds no task, used where an upload must be refused.
constexpr const char* kStrangerToken = "node-token-for-log-tests-000000000002";

class Logs : public testsupport::TenantStackTest {
 protected:
  // The server learns the agents' port here, so every FakeHttpServer below has to listen on
  // agentPort_.
  config::Outbound serverOutbound() const override {
    config::Outbound o;
    o.AgentLogPort = agentPort_;
    return o;
  }
  void SetUp() override {
    TenantStackTest::SetUp();
    // Skip the insert when the base set-up has already failed fatally.
    if (HasFatalFailure()) return;
    app_ = testsupport::insertApp(sql(), owner_.id, {.slug = "web"});
  }

  HttpResult upload(const std::string& token, const Json& body) {
    return httpRequest("POST", stack_->internal("/agent/build-logs"),
                       {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body.dump());
  }
  HttpResult upload(const std::string& token, const std::string& deploymentID, const std::vector<std::string>& lines) {
    return upload(token, Json{{"deployment_id", deploymentID}, {"lines", lines}});
  }
  HttpResult read(const testsupport::Account& who, const std::string& path) {
    return httpRequest("GET", stack_->pub(path), bearer(who.apiKey), "", 20000);
  }
  std::vector<std::string> stored(const std::string& deploymentID) {
    return sql().column("SELECT line FROM build_logs WHERE deployment_id = $1 ORDER BY id", {deploymentID});
  }

  // A deployment that the node with kNodeToken has a task of.
  std::string builtDeployment() {
    // The node is made once per test and shared by every deployment returned here, so kNodeToken
    // may upload for each of them.
    if (node_.empty()) node_ = testsupport::insertNode(sql(), "127.0.0.1", kNodeToken);
    const std::string d = testsupport::insertDeployment(sql(), {.appID = app_, .tenantID = owner_.id});
    testsupport::insertTask(sql(), d, node_);
    return d;
  }

  // A running VM of the application on a node at address.
  std::string runningVM(const std::string& vmID, const std::string& address, int age = 0) {
    // Each VM gets a node of its own, but several nodes can share an address and so share one
    // stub.
    const std::string node = testsupport::insertNode(sql(), address);
    DeploymentSpec d;
    d.appID = app_;
    d.tenantID = owner_.id;
    d.vmIP = "10.0.0.1";
    d.vmID = vmID;
    d.nodeID = node;
    // Age decides which replica is asked: the route picks the smallest age.
    d.ageSeconds = age;
    return testsupport::insertDeployment(sql(), d);
  }

  Json appLogs(const testsupport::Account& who, const std::string& query = "") {
    HttpResult res = read(who, "/v1/apps/" + app_ + "/logs" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body, nullptr, false);
  }

  std::string app_, node_;

  // The port every agent stub of the test listens on.
  const int agentPort_ = testsupport::freePort();
};

TEST_F(Logs, UploadCleansCutsAndBoundsTheBatch) {
  const std::string d = builtDeployment();
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  // Every tenth line from i=3 cleans to nothing. expected keeps only i below 200, so the batch is
  // cut to its first 200 entries before the blanks are dropped, not to 200 kept lines.
  for (int i = 0; i < 250; ++i) {
    if (i % 10 == 3) {
      lines.push_back("\x1b[1m \x1b]0;title\x07  \r\n");  // nothing left after cleaning
    } else {
      lines.push_back("\x1b[32mstep " + std::to_string(i) + "\x1b[0m\r\n");
      if (i < 200) expected.push_back("step " + std::to_string(i));
    }
  }
  HttpResult res = upload(kNodeToken, d, lines);
  EXPECT_EQ(res.status, 204) << res.body;
  EXPECT_EQ(res.body, "");
  EXPECT_EQ(stored(d), expected);

  const std::string other = builtDeployment();
  // 4095 bytes plus the two-byte é cross the 4096 cut, so the whole character goes and the
  // trailing b's with it.
  const std::string straddle = std::string(4095, 'a') + "\xc3\xa9" + std::string(100, 'b');
  // The NUL case needs the explicit length 8, or the literal would end at the NUL.
  ASSERT_EQ(upload(kNodeToken, other, {std::string(10000, 'x'), straddle, std::string("nul\0byte", 8)}).status, 204);
  const std::vector<std::string> kept = stored(other);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], std::string(4096, 'x'));
  EXPECT_EQ(kept[1], std::string(4095, 'a'));
  EXPECT_EQ(kept[2], "nulbyte");
}

TEST_F(Logs, UploadRefusals) {
  const std::string d = builtDeployment();
  testsupport::insertNode(sql(), "127.0.0.1", kStrangerToken);
  struct Case {
    std::string name;
    std::string token;
    std::string body;
    long status;
    std::string error;
  };
  // An unknown deployment gets the same 403 as another node's. The key line in place of lines is
  // refused as invalid JSON.
  const std::vector<Case> cases = {
      {"node without a task of it", kStrangerToken, Json{{"deployment_id", d}, {"lines", {"x"}}}.dump(), 403,
       "not this node's deployment"},
      {"unknown deployment", kNodeToken,
       Json{{"deployment_id", "3f0c5a2e-8d7b-4e61-9a10-2c4b6d8e0f11"}, {"lines", {"x"}}}.dump(), 403,
       "not this node's deployment"},
      {"bad id", kNodeToken, Json{{"deployment_id", "x"}, {"lines", {"x"}}}.dump(), 400, "invalid deployment_id"},
      {"not JSON", kNodeToken, "{", 400, "invalid JSON body"},
      {"unknown key", kNodeToken, Json{{"deployment_id", d}, {"line", "x"}}.dump(), 400, "invalid JSON body"},
      {"unknown node token", "nobody", Json{{"deployment_id", d}, {"lines", {"x"}}}.dump(), 401, "unauthorized"},
  };
  for (const Case& c : cases) {
    HttpResult res = httpRequest("POST", stack_->internal("/agent/build-logs"),
                                 {{"Authorization", "Bearer " + c.token}, {"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
  }
  // Nothing to store needs no check.
  EXPECT_EQ(upload(kStrangerToken, d, {}).status, 204);
  // None of the refused uploads stored a line.
  EXPECT_TRUE(stored(d).empty());
}

TEST_F(Logs, ReadGivesTheNewestLinesOldestFirst) {
  const std::string d = builtDeployment();
  // Three batches of three give nine lines, one-1 through three-3, in upload order.
  for (const char* batch : {"one", "two", "three"}) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 3; ++i) lines.push_back(std::string(batch) + "-" + std::to_string(i));
    ASSERT_EQ(upload(kNodeToken, d, lines).status, 204);
  }
  // limit=4 keeps the last four, two-3 and the three batch, returned oldest first.
  HttpResult res = read(owner_, "/v1/deployments/" + d + "/logs?limit=4");
  ASSERT_EQ(res.status, 200) << res.body;
  Json body = Json::parse(res.body);
  ASSERT_EQ(body.size(), 1u);
  ASSERT_EQ(body["lines"].size(), 4u);
  std::vector<std::string> got;
  for (const auto& l : body["lines"]) {
    got.push_back(l["line"]);
    EXPECT_TRUE(l["t"].is_string());
    // Each entry carries exactly line and its time t.
    EXPECT_EQ(l.size(), 2u);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"two-3", "three-1", "three-2", "three-3"}));

  // Lines written before the cleaner existed lose their escapes on the way out.
  sql().rows("INSERT INTO build_logs (deployment_id, line) VALUES ($1, $2)", {d, "\x1b[31mred\x1b[0m"});
  // A raw insert skips the upload cleaner, so the read has to clean the row.
  EXPECT_EQ(Json::parse(read(owner_, "/v1/deployments/" + d + "/logs?limit=1").body)["lines"][0]["line"], "red");

  // An unusable limit reads 500 lines.
  const std::string big = builtDeployment();
  for (int batch = 0; batch < 3; ++batch) {
    std::vector<std::string> lines(200, "line");
    ASSERT_EQ(upload(kNodeToken, big, lines).status, 204);
  }
  // 600 lines are stored. 0, 6000, text and empty all fall back to 500, while 5000 is accepted and
  // returns all 600.
  for (const char* limit : {"0", "6000", "abc", ""}) {
    HttpResult all = read(owner_, "/v1/deployments/" + big + "/logs?limit=" + limit);
    ASSERT_EQ(all.status, 200) << limit;
    EXPECT_EQ(Json::parse(all.body)["lines"].size(), 500u) << limit;
  }
  EXPECT_EQ(Json::parse(read(owner_, "/v1/deployments/" + big + "/logs?limit=5000").body)["lines"].size(), 600u);

  const std::string quiet = builtDeployment();
  // A deployment with no lines answers an empty array, not an error.
  EXPECT_EQ(read(owner_, "/v1/deployments/" + quiet + "/logs").body, "{\"lines\":[]}\n");

  // Another tenant's deployment answers just as a missing one would.
  HttpResult foreign = read(other_, "/v1/deployments/" + d + "/logs");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(errorOf(foreign), "deployment not found");
  HttpResult bad = read(owner_, "/v1/deployments/x/logs");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "invalid deployment id");
}

TEST_F(Logs, RuntimeTailFromTheNodeAgent) {
  // One stub serves the address used by every VM below: vm-many gets 3000 lines, any other id gets
  // coloured text with blank lines.
  FakeHttpServer agent(
      [](const ReceivedRequest& req) {
        if (req.target.rfind("/vms/vm-many/", 0) == 0) {
          std::string body;
          for (int i = 0; i < 3000; ++i) body += "line " + std::to_string(i) + "\n";
          return FakeAnswer::of(200, body, "text/plain");
        }
        return FakeAnswer::of(200, "\x1b[33ma\x1b[0m\r\n\nb\n\n", "text/plain");
      },
      "127.0.18.2", agentPort_);

  // With no running VM nothing is asked, and source is none.
  EXPECT_EQ(appLogs(owner_).dump(), R"({"lines":[],"source":"none"})");

  // The newest of the running replicas is asked; its id is one path segment.
  runningVM("vm-old", "127.0.18.2", 300);
  runningVM("vm/1 x", "127.0.18.2", 10);
  // vm/1 x (age 10) wins over vm-old (age 300). Escapes and CR are stripped, the inner blank line
  // is kept and the trailing ones are dropped.
  EXPECT_EQ(appLogs(owner_).dump(), R"({"lines":["a","","b"],"source":"vm","vm":"vm/1 x"})");
  ASSERT_EQ(agent.requests().size(), 1u);
  EXPECT_EQ(agent.requests()[0].method, "GET");
  // The id is percent-escaped into one segment, and without a tail parameter 2000 is asked.
  EXPECT_EQ(agent.requests()[0].target, "/vms/vm%2F1%20x/logs?tail=2000");
  EXPECT_FALSE(agent.requests()[0].hasHeader("Authorization"));

  runningVM("vm-many", "127.0.18.2", 0);
  Json many = appLogs(owner_, "?tail=50");
  EXPECT_EQ(agent.requests().back().target, "/vms/vm-many/logs?tail=50");
  ASSERT_EQ(many["lines"].size(), 2000u);
  EXPECT_EQ(many["lines"][0], "line 1000");
  EXPECT_EQ(many["lines"][1999], "line 2999");
  appLogs(owner_, "?tail=2001");
  // A tail above 2000 is clamped before it is sent.
  EXPECT_EQ(agent.requests().back().target, "/vms/vm-many/logs?tail=2000");

  // A tenant without the app gets source none, not a 404.
  EXPECT_EQ(appLogs(other_).dump(), R"({"lines":[],"source":"none"})");
  HttpResult bad = read(owner_, "/v1/apps/x/logs");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(errorOf(bad), "invalid app id");
}

TEST_F(Logs, RuntimeTroubleOnTheNodeSideIsReportedInTheAnswer) {
  FakeHttpServer missing([](const ReceivedRequest&) { return FakeAnswer::of(404, "no such vm", "text/plain"); },
                         "127.0.18.3", agentPort_);
  const std::string vm = runningVM("vm-1", "127.0.18.3");
  // A non-200 answer gives source error with the status and the agent's reason phrase; this stub's
  // own phrase is Fake.
  EXPECT_EQ(appLogs(owner_).dump(), R"({"lines":[],"source":"error","error":"node agent returned 404 Fake"})");

  FakeHttpServer notFound(
      [](const ReceivedRequest&) {
        FakeAnswer a = FakeAnswer::of(404, "", "text/plain");
        a.reason = "Not Found";
        return a;
      },
      "127.0.18.4", agentPort_);
  // Points the VM's node at another stub's address; the later steps do the same.
  sql().rows("UPDATE nodes SET ip = '127.0.18.4' WHERE id = (SELECT node_id FROM deployments WHERE id = $1)", {vm});
  EXPECT_EQ(appLogs(owner_)["error"], "node agent returned 404 Not Found");

  // Nothing listens on the address.
  sql().rows("UPDATE nodes SET ip = '127.0.18.5' WHERE id = (SELECT node_id FROM deployments WHERE id = $1)", {vm});
  Json refused = appLogs(owner_);
  // A refused connection gives source unreachable, no lines, and no vm key.
  EXPECT_EQ(refused["source"], "unreachable");
  EXPECT_EQ(refused["lines"], Json::array());
  EXPECT_EQ(refused["error"].get<std::string>().rfind("node agent unreachable: ", 0), 0u) << refused;
  EXPECT_FALSE(refused.contains("vm"));

  // An agent that stalls past the time-out.
  FakeHttpServer stalled(
      [](const ReceivedRequest&) {
        FakeAnswer a = FakeAnswer::of(200, "late\n", "text/plain");
        // Six seconds is past the server's time-out for the agent, which shows up as a
        // Client.Timeout error.
        a.delay = 6s;
        return a;
      },
      "127.0.18.6", agentPort_);
  sql().rows("UPDATE nodes SET ip = '127.0.18.6' WHERE id = (SELECT node_id FROM deployments WHERE id = $1)", {vm});
  Json late = appLogs(owner_);
  EXPECT_EQ(late["source"], "unreachable") << late;
  EXPECT_NE(late["error"].get<std::string>().find("Client.Timeout"), std::string::npos) << late;

  // A stored address that is not a host never reaches the network.
  FakeHttpServer steered([](const ReceivedRequest&) { return FakeAnswer::of(200, "x\n", "text/plain"); }, "127.0.18.7",
                         agentPort_);
  for (const char* address : {"127.0.18.7/x?", "127.0.18.7:6191", "user@127.0.18.7", "127.0.18.7#", " 127.0.18.7"}) {
    sql().rows("UPDATE nodes SET ip = $2 WHERE id = (SELECT node_id FROM deployments WHERE id = $1)", {vm, address});
    EXPECT_EQ(appLogs(owner_).dump(),
              R"({"lines":[],"source":"unreachable","error":"node agent unreachable: invalid node address"})")
        << address;
  }
  EXPECT_TRUE(steered.requests().empty());

  // A VM without a node address has nobody to ask.
  sql().rows("UPDATE nodes SET ip = '' WHERE id = (SELECT node_id FROM deployments WHERE id = $1)", {vm});
  // An empty address gives source none rather than unreachable.
  EXPECT_EQ(appLogs(owner_)["source"], "none");
}

TEST_F(Logs, RuntimeTailFromAnIPv6Agent) {
  std::unique_ptr<FakeHttpServer> agent;
  // Binding ::1 throws on hosts without IPv6 loopback; the test is then skipped, not failed.
  try {
    agent = std::make_unique<FakeHttpServer>(
        [](const ReceivedRequest&) { return FakeAnswer::of(200, "six\n", "text/plain"); }, "::1", agentPort_);
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  runningVM("vm-6", "::1");
  EXPECT_EQ(appLogs(owner_).dump(), R"({"lines":["six"],"source":"vm","vm":"vm-6"})");
  ASSERT_EQ(agent->requests().size(), 1u);
  // An IPv6 agent address is bracketed in the Host header, followed by the port.
  EXPECT_EQ(agent->requests()[0].header("Host"), "[::1]:" + std::to_string(agentPort_));
}

}  // namespace
}  // namespace quorvel
