// The node agent protocol seen from outside: registration, heartbeat, the
// long-poll claim with its gates, node drain, undrain and listing, and the
// project peer feed, against the real binary and a fresh database, with a
// fake agent on one side and SQL playing the worker program on the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/exchange.h"
#include "tests/support/fake_agent.h"
#include "tests/support/pg.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"
#include "tests/support/sql_worker.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAgent;
using testsupport::HttpResult;
using testsupport::ServerProcess;
using testsupport::SqlWorker;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;

// Sent by agents as the bearer for registration; Running passes it to the server as
// AGENT_INSTALL_TOKEN.
constexpr const char* kInstallToken = "install-token-for-agent-tests";
// The bearer for the node administration routes; Running passes it to the server as GATEWAY_TOKEN.
constexpr const char* kGatewayToken = "gateway-token-for-agent-tests";

// An empty claim is status 200 with a body holding exactly one key, "task", set to null; any other
// shape fails.
bool isNullTask(const HttpResult& res) {
  auto j = res.json();
  return res.status == 200 && j.is_object() && j.size() == 1 && j.contains("task") && j["task"].is_null();
}

// One server process on the test's database.
struct Running {
  testsupport::ListenerPorts ports;
  std::unique_ptr<ServerProcess> proc;
  std::string internalBase, publicBase;

  Running(const std::string& databaseURL, const std::string& pollTimeout,
          const std::map<std::string, std::string>& extra = {}, const std::string& scheme = "http") {
    // The entries of extra are applied last, so they can override the defaults, the tokens and the
    // poll time-out included.
    auto env = ports.env(databaseURL);
    env["AGENT_INSTALL_TOKEN"] = kInstallToken;
    env["GATEWAY_TOKEN"] = kGatewayToken;
    env["POLL_TIMEOUT"] = pollTimeout;
    for (const auto& [k, v] : extra) env[k] = v;
    proc = std::make_unique<ServerProcess>(env);
    // A constructor cannot ASSERT, so a server that never serves records a failure and the test
    // goes on.
    EXPECT_TRUE(testsupport::waitServing(*proc, ports));
    internalBase = scheme + "://127.0.0.1:" + std::to_string(ports.internal);
    publicBase = "http://127.0.0.1:" + std::to_string(ports.pub);
  }
};

// Each test gets a fresh migrated database, a SqlWorker that acts on its rows directly, and any
// number of server processes kept alive until the fixture is destroyed.
class AgentProtocol : public ::testing::Test {
 protected:
  // The SqlWorker is made here, after tdb_ exists, and connects to the same URL as the servers.
  void SetUp() override { sql_ = std::make_unique<SqlWorker>(tdb_.url()); }

  // With the default "0s" time-out, a poll that finds no task answers at once.
  Running& server(const std::string& pollTimeout = "0s", const std::map<std::string, std::string>& extra = {}) {
    // Held through unique_ptr, so the returned reference stays valid as the vector grows.
    servers_.push_back(std::make_unique<Running>(tdb_.url(), pollTimeout, extra));
    return *servers_.back();
  }

  // A registered agent (install token, default cluster).
  FakeAgent agent(Running& srv, const std::string& hostname) {
    FakeAgent a(srv.internalBase, hostname);
    // A fresh loopback source gives each agent its own client address, so registrations do not
    // share the per-address limit that RegistrationIsRateLimitedPerClientAddress shows.
    a.setSource(testsupport::freshLoopbackSource());
    HttpResult res = a.registerNode(kInstallToken);
    EXPECT_EQ(res.status, 201) << res.body;
    return a;
  }

  // Posts any body with any headers, so refusals can be driven past FakeAgent's own checks.
  static HttpResult registerRaw(Running& srv, const std::string& body, const Headers& headers,
                                const std::string& source = "") {
    Headers h = headers;
    h.emplace_back("Content-Type", "application/json");
    return testsupport::httpRequest("POST", srv.internalBase + "/agent/nodes/register", h, body, 20000,
                                    source.empty() ? testsupport::freshLoopbackSource() : source);
  }

  static Headers installBearer() { return {{"Authorization", std::string("Bearer ") + kInstallToken}}; }
  static Headers gatewayBearer() { return {{"Authorization", std::string("Bearer ") + kGatewayToken}}; }

  // The ::text cast makes every column type compare as a string; the column name is spliced into
  // the SQL text, not bound.
  std::string nodeColumn(const std::string& nodeID, const std::string& column) {
    return sql_->value("SELECT " + column + "::text FROM nodes WHERE id = $1", {nodeID});
  }
  std::string taskColumn(const std::string& taskID, const std::string& column) {
    return sql_->value("SELECT " + column + "::text FROM tasks WHERE id = $1", {taskID});
  }

  // Every task the agent is handed, polling until an empty answer.
  std::vector<std::string> drainQueue(FakeAgent& a) {
    std::vector<std::string> ids;
    for (int i = 0; i < 50; ++i) {
      nlohmann::json task = a.pollTask();
      if (task.is_null()) break;
      ids.push_back(task.value("task_id", ""));
    }
    return ids;
  }

  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  std::unique_ptr<SqlWorker> sql_;
  std::vector<std::unique_ptr<Running>> servers_;
};

// ---- registration ----

TEST_F(AgentProtocol, InstallTokenRegistrationIssuesATokenAndReRegistrationRotatesIt) {
  Running& srv = server();
  FakeAgent a(srv.internalBase, "n1");
  a.setSource(testsupport::freshLoopbackSource());
  // A null capacity is stored as the default {"max_vms": 150}, which the query below checks.
  HttpResult first = a.registerNode(kInstallToken, {{"capacity", nullptr}});
  ASSERT_EQ(first.status, 201) << first.body;
  auto j = first.json();
  // The answer has exactly three keys, among them a 64-hex token and the default cluster.
  ASSERT_EQ(j.size(), 3u) << first.body;
  EXPECT_TRUE(std::regex_match(j.value("token", ""), std::regex("^[0-9a-f]{64}$"))) << first.body;
  EXPECT_EQ(j.value("cluster_id", ""), SqlWorker::kDefaultCluster);
  const std::string id = a.nodeID();
  const std::string oldToken = a.token();

  // One query checks every column at once and yields "t" only if all hold; token_hash is sha256 of
  // the token text, so only its digest is stored.
  EXPECT_EQ(sql_->value("SELECT capacity = '{\"max_vms\": 150}'::jsonb AND labels = '{}'::jsonb "
                        "AND status = 'ready' AND token_hash = sha256(convert_to($2, 'UTF8')) "
                        "AND last_seen_at IS NOT NULL AND version_observed = '1' FROM nodes WHERE id = $1",
                        {id, oldToken}),
            "t");

  // Registering the same hostname again keeps the node id, issues a new token and overwrites
  // capacity and labels.
  HttpResult again = a.registerNode(kInstallToken, {{"capacity", {{"max_vms", 8}}}, {"labels", {{"gpu", true}}}});
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(a.nodeID(), id);
  EXPECT_NE(a.token(), oldToken);
  EXPECT_EQ(nodeColumn(id, "capacity"), "{\"max_vms\": 8}");
  EXPECT_EQ(nodeColumn(id, "labels"), "{\"gpu\": true}");
  EXPECT_EQ(a.heartbeat(0).status, 200);

  // A copy holding the old token: every agent route refuses it, so rotation ends the previous
  // token at once.
  FakeAgent stale = a;
  stale.setToken(oldToken);
  for (const HttpResult& res : {stale.heartbeat(0), stale.nextTask(), stale.projectPeers()}) {
    EXPECT_EQ(res.status, 401) << res.body;
    EXPECT_EQ(res.errorText(), "unauthorized");
  }
}

TEST_F(AgentProtocol, RegistrationRefusals) {
  Running& srv = server();
  const std::string otherCluster = sql_->insertCluster("east");
  // "used-token" is marked as used and "expired-token" is the one presented as expired in the
  // cases below.
  sql_->insertEnrollmentToken(SqlWorker::kDefaultCluster, "used-token", 3600, true);
  sql_->insertEnrollmentToken(SqlWorker::kDefaultCluster, "expired-token", -10);
  sql_->insertEnrollmentToken(otherCluster, "east-token");
  // "taken-host" already exists in the default cluster, so registering it with the east token
  // conflicts with 409.
  sql_->insertNode("taken-host");  // in the default cluster

  struct Case {
    const char* name;
    nlohmann::json body;
    Headers headers;
    long status;
    std::string error;
  };
  // An unknown key is refused as invalid JSON, and an enrollment token in the body is checked even
  // beside a valid install bearer.
  const std::vector<Case> cases = {
      {"empty hostname", {{"hostname", ""}}, installBearer(), 400, "hostname required"},
      {"unknown key", {{"hostname", "h"}, {"colour", "red"}}, installBearer(), 400, "invalid JSON body"},
      {"NUL in the hostname", {{"hostname", std::string("h\0x", 3)}}, installBearer(), 400,
       "hostname must not contain NUL characters"},
      {"NUL in a label", {{"hostname", "h"}, {"labels", {{"zone", std::string("a\0", 2)}}}}, installBearer(), 400,
       "labels must not contain NUL characters"},
      {"NUL in the capacity", {{"hostname", "h"}, {"capacity", {{std::string("c\0", 2), 1}}}}, installBearer(), 400,
       "capacity must not contain NUL characters"},
      {"wrong bearer", {{"hostname", "h"}}, {{"Authorization", "Bearer nope"}}, 401, "unauthorized"},
      {"no bearer", {{"hostname", "h"}}, {}, 401, "unauthorized"},
      {"bad cluster id", {{"hostname", "h"}, {"cluster_id", "x"}}, installBearer(), 400, "bad cluster_id"},
      {"unknown cluster",
       {{"hostname", "h"}, {"cluster_id", "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"}},
       installBearer(),
       400,
       "unknown cluster"},
      {"used enrollment token beside the install token",
       {{"hostname", "h"}, {"enrollment_token", "used-token"}},
       installBearer(),
       401,
       "invalid or expired enrollment token"},
      {"expired enrollment token",
       {{"hostname", "h"}, {"enrollment_token", "expired-token"}},
       installBearer(),
       401,
       "invalid or expired enrollment token"},
      {"unknown enrollment token", {{"hostname", "h"}, {"enrollment_token", "nope"}}, {}, 401,
       "invalid or expired enrollment token"},
      {"host of another cluster",
       {{"hostname", "taken-host"}, {"enrollment_token", "east-token"}},
       {},
       409,
       "hostname already registered in another cluster"},
  };
  // Each case comes from a fresh source address, so the eleven requests here do not reach the
  // per-address limit.
  for (const Case& c : cases) {
    HttpResult res = registerRaw(srv, c.body.dump(), c.headers);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.errorText(), c.error) << c.name;
  }
  // Refused after it was presented: the token is spent all the same.
  EXPECT_EQ(sql_->value("SELECT used_at IS NOT NULL FROM cluster_install_tokens "
                        "WHERE token_hash = sha256(convert_to('east-token', 'UTF8'))"),
            "t");
  // No refused case created a node named "h".
  EXPECT_EQ(sql_->value("SELECT count(*) FROM nodes WHERE hostname = 'h'"), "0");

  // Another protocol version is only logged.
  Headers v2 = installBearer();
  // The header says "2" where "1" is expected: registration still succeeds with 201, a warning
  // names both versions, and version_observed records "2".
  v2.emplace_back("X-Quorvel-Version", "2");
  HttpResult res = registerRaw(srv, R"({"hostname":"v2-host"})", v2);
  EXPECT_EQ(res.status, 201) << res.body;
  auto rec = srv.proc->waitForRecord("agent protocol version mismatch", 5s);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ((*rec).value("version", ""), "2");
  EXPECT_EQ((*rec).value("expected", ""), "1");
  EXPECT_EQ(nodeColumn(res.json().value("node_id", ""), "version_observed"), "2");
}

// Eight concurrent registrations present one enrollment token: exactly one gets 201, the other
// seven get 401, and the node lands in east although the body names the default cluster.
TEST_F(AgentProtocol, AnEnrollmentTokenBindsItsClusterAndEnrolsOnce) {
  Running& srv = server();
  const std::string east = sql_->insertCluster("east");
  sql_->insertEnrollmentToken(east, "one-shot");
  std::vector<std::future<HttpResult>> calls;
  for (int i = 0; i < 8; ++i) {
    const std::string body = nlohmann::json{{"hostname", "race-" + std::to_string(i)},
                                            {"enrollment_token", "one-shot"},
                                            {"cluster_id", SqlWorker::kDefaultCluster}}
                                 .dump();
    calls.push_back(std::async(std::launch::async, [&srv, body] { return registerRaw(srv, body, {}); }));
  }
  int created = 0;
  for (auto& c : calls) {
    HttpResult res = c.get();
    if (res.status == 201) {
      ++created;
      EXPECT_EQ(res.json().value("cluster_id", ""), east) << "the token decides, not the body";
    } else {
      EXPECT_EQ(res.status, 401) << res.body;
      EXPECT_EQ(res.errorText(), "invalid or expired enrollment token");
    }
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(sql_->value("SELECT count(*) FROM nodes WHERE cluster_id = $1", {east}), "1");
}

// Ten requests with an empty body are each refused with 400 yet still counted, the eleventh from
// the same source gets 429, and a new source starts its own bucket.
TEST_F(AgentProtocol, RegistrationIsRateLimitedPerClientAddress) {
  Running& srv = server();
  const std::string source = testsupport::freshLoopbackSource();
  for (int i = 0; i < 10; ++i) {
    HttpResult res = registerRaw(srv, "{}", installBearer(), source);
    ASSERT_EQ(res.status, 400) << "request " << i + 1 << ": " << res.body;
  }
  HttpResult over = registerRaw(srv, "{}", installBearer(), source);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.errorText(), "rate limit exceeded");
  EXPECT_EQ(registerRaw(srv, "{}", installBearer()).status, 400) << "another address has its own bucket";
}

// Re-registration keeps "draining", turns "dead" and "new" into "ready", and leaves maintenance
// and vms_count untouched.
TEST_F(AgentProtocol, ReRegistrationKeepsADrainRevivesTheDeadAndLeavesMaintenance) {
  Running& srv = server();
  struct Case {
    const char* before;
    bool maintenance;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"draining", true, "draining"}, {"dead", false, "ready"}, {"new", true, "ready"}, {"ready", false, "ready"}};
  for (const Case& c : cases) {
    FakeAgent a = agent(srv, std::string("host-") + c.before);
    sql_->query("UPDATE nodes SET status = $2, maintenance = $3, vms_count = 7 WHERE id = $1",
                {a.nodeID(), c.before, c.maintenance ? "true" : "false"});
    ASSERT_EQ(a.registerNode(kInstallToken).status, 201);
    EXPECT_EQ(nodeColumn(a.nodeID(), "status"), c.after) << c.before;
    EXPECT_EQ(nodeColumn(a.nodeID(), "maintenance"), c.maintenance ? "true" : "false") << c.before;
    EXPECT_EQ(nodeColumn(a.nodeID(), "vms_count"), "7") << c.before;
  }
}

// ---- heartbeat ----

TEST_F(AgentProtocol, Heartbeat) {
  Running& srv = server();
  FakeAgent a = agent(srv, "hb-1");
  FakeAgent b = agent(srv, "hb-2");

  // A node may heartbeat only its own id; another node's id gets 403.
  HttpResult other = a.call("POST", "/agent/nodes/" + b.nodeID() + "/heartbeat", R"({"vms_count":1})");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.errorText(), "node id mismatch");

  HttpResult empty = a.call("POST", "/agent/nodes/" + a.nodeID() + "/heartbeat", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.errorText(), "invalid heartbeat body");
  // A heartbeat is a few bytes: 64 KiB is refused without being held.
  HttpResult huge = a.call("POST", "/agent/nodes/" + a.nodeID() + "/heartbeat",
                           R"({"vms_count":1,"version":")" + std::string(64 << 10, 'v') + R"("})");
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.errorText(), "invalid heartbeat body");
  HttpResult nul = a.call("POST", "/agent/nodes/" + a.nodeID() + "/heartbeat", R"({"version":"1\u0000"})");
  EXPECT_EQ(nul.status, 400) << nul.body;

  // last_seen_at is cleared first, so a non-null value afterwards proves this heartbeat set it.
  sql_->query("UPDATE nodes SET last_seen_at = NULL WHERE id = $1", {a.nodeID()});
  // The unknown key "x" is accepted here, unlike at registration, and the version is taken from
  // the body.
  HttpResult ok = a.call("POST", "/agent/nodes/" + a.nodeID() + "/heartbeat", R"({"vms_count":3,"version":"1.2","x":1})");
  EXPECT_EQ(ok.status, 200);
  // "ok" is the string "true", not a boolean.
  EXPECT_EQ(ok.json(), nlohmann::json({{"ok", "true"}}));
  EXPECT_EQ(nodeColumn(a.nodeID(), "vms_count"), "3");
  EXPECT_EQ(nodeColumn(a.nodeID(), "version_observed"), "1.2");
  EXPECT_NE(nodeColumn(a.nodeID(), "last_seen_at"), "<null>");

  // Neither body nor header: the version stays; the header alone counts.
  Headers bearer = {{"Authorization", "Bearer " + a.token()}};
  const std::string url = srv.internalBase + "/agent/nodes/" + a.nodeID() + "/heartbeat";
  EXPECT_EQ(testsupport::httpRequest("POST", url, bearer, R"({"vms_count":4})").status, 200);
  EXPECT_EQ(nodeColumn(a.nodeID(), "version_observed"), "1.2");
  EXPECT_EQ(nodeColumn(a.nodeID(), "vms_count"), "4");
  // With no version in the body, the header alone sets version_observed to "1".
  bearer.emplace_back("X-Quorvel-Version", "1");
  EXPECT_EQ(testsupport::httpRequest("POST", url, bearer, R"({"vms_count":4})").status, 200);
  EXPECT_EQ(nodeColumn(a.nodeID(), "version_observed"), "1");
}

// ---- the long poll ----

TEST_F(AgentProtocol, APollWaitsForATaskAndClaimsIt) {
  // With a 2 s poll time-out, a poll with nothing to claim waits that long before answering.
  Running& srv = server("2s");
  FakeAgent a = agent(srv, "poll-1");
  FakeAgent b = agent(srv, "poll-2");

  HttpResult other = a.call("GET", "/agent/nodes/" + b.nodeID() + "/tasks/next");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.errorText(), "node id mismatch");

  const auto start = Clock::now();
  HttpResult empty = a.nextTask();
  EXPECT_TRUE(isNullTask(empty)) << empty.body;
  EXPECT_GE(Clock::now() - start, 2s) << "answered before the poll time-out";

  // The task arrives once the poll is with the server (accepted); had the
  // poll not claimed yet, it claims the task at once, which holds too.
  auto waiting = std::async(std::launch::async, [&a] { return a.nextTask(); });
  // Waiting until the server has accepted the connection places the insert while the poll is
  // waiting; the accepted count is at least 1, as a and b have polled no other connection still
  // open.
  ASSERT_TRUE(testsupport::eventually([&] { return testsupport::acceptedConnections(srv.ports.internal) >= 1; }, 20s));
  const std::string id = sql_->insertTask(a.nodeID(), "create_volume", R"({"volume_id":"v","size_mb":64})");
  HttpResult got = waiting.get();
  ASSERT_EQ(got.status, 200) << got.body;
  // The exact body: deployment_id is null for a task with no deployment, attempt is 0 on a first
  // claim, and the payload keys come back in an order other than the order they were written in.
  EXPECT_EQ(got.body, "{\"task_id\":\"" + id +
                          "\",\"type\":\"create_volume\",\"deployment_id\":null,\"payload\":{\"size_mb\":64,"
                          "\"volume_id\":\"v\"},\"attempt\":0}\n");
  EXPECT_EQ(taskColumn(id, "status"), "claimed");
  EXPECT_NE(taskColumn(id, "claimed_at"), "<null>");
  // b's poll gets nothing, as the one task belongs to a.
  EXPECT_TRUE(isNullTask(b.nextTask())) << "a task goes only to its own node";
}

// A "0s" time-out still makes one claim attempt: the first poll answers null at once, and a later
// poll returns the boot task that scheduleDeployment queued, with only deployment_id in its
// payload.
TEST_F(AgentProtocol, AZeroPollTimeoutClaimsOnce) {
  Running& srv = server("0s");
  FakeAgent a = agent(srv, "zero");
  EXPECT_TRUE(isNullTask(a.nextTask()));
  const std::string app = sql_->insertApp(sql_->insertTenant("zero-t"), "web");
  const std::string dep = sql_->insertDeployment(app);
  const std::string boot = sql_->scheduleDeployment(dep, a.nodeID());
  nlohmann::json task = a.pollTask();
  EXPECT_EQ(task.value("task_id", ""), boot);
  EXPECT_EQ(task.value("deployment_id", ""), dep);
  EXPECT_EQ(task["payload"], nlohmann::json({{"deployment_id", dep}}));
}

// Which tasks each node may claim, whatever order they were queued in.
TEST_F(AgentProtocol, ClaimGates) {
  Running& srv = server("0s");
  const std::string tenant = sql_->insertTenant("gates");
  const std::string app = sql_->insertApp(tenant, "db");

  // Seed gate: the younger task comes first while the volume provisions.
  {
    FakeAgent a = agent(srv, "seed-node");
    const std::string vol = sql_->insertVolume(app, "provisioning", a.nodeID());
    const std::string seed = sql_->insertTask(a.nodeID(), "seed_cache", R"({"volume_id":")" + vol + R"("})");
    // A volume_id that is not a UUID is never claimed; the task stays pending.
    const std::string broken = sql_->insertTask(a.nodeID(), "seed_replica", R"({"volume_id":"not-a-uuid"})");
    // seed and broken are backdated a minute, so they are older than younger; younger still comes
    // first while the volume provisions, so the gate skips blocked tasks instead of stopping the
    // queue.
    sql_->query("UPDATE tasks SET created_at = now() - interval '1 minute' WHERE id IN ($1, $2)", {seed, broken});
    const std::string younger = sql_->insertTask(a.nodeID(), "create_volume");
    EXPECT_EQ(drainQueue(a), std::vector<std::string>{younger});
    // Once the volume is ready, the seed task can be claimed; broken still cannot.
    sql_->query("UPDATE volumes SET status = 'ready' WHERE id = $1", {vol});
    EXPECT_EQ(drainQueue(a), std::vector<std::string>{seed});
    EXPECT_EQ(taskColumn(broken, "status"), "pending");
  }

  // Node status gate.
  struct StatusCase {
    const char* status;
    // Which tasks the node may claim: the stop task, a boot of a deployment with a volume, a boot
    // of one without, and an unrelated task.
    bool stop, bootWithVolume, bootWithout, other;
  };
  // A ready node takes everything; a draining node takes stops and boots of deployments with
  // volumes only; a dead or new node takes only stops.
  const std::vector<StatusCase> statuses = {
      {"ready", true, true, true, true},
      {"draining", true, true, false, false},
      {"dead", true, false, false, false},
      {"new", true, false, false, false},
  };
  for (const StatusCase& c : statuses) {
    FakeAgent a = agent(srv, std::string("gate-") + c.status);
    const std::string vol = sql_->insertVolume(app, "ready", a.nodeID());
    testsupport::SqlWorker::DeploymentRow withVolume;
    withVolume.volumeID = vol;
    const std::string depVol = sql_->insertDeployment(app, withVolume);
    const std::string depPlain = sql_->insertDeployment(app);
    // The stopping deployment on this node is what queueStops is expected to turn into the one
    // stop task.
    const std::string depStopping = sql_->insertDeployment(app, "stopping", a.nodeID());
    const std::string bootVol = sql_->scheduleDeployment(depVol, a.nodeID());
    const std::string bootPlain = sql_->scheduleDeployment(depPlain, a.nodeID());
    const std::vector<std::string> stops = sql_->queueStops();
    ASSERT_EQ(stops.size(), 1u);
    const std::string other = sql_->insertTask(a.nodeID(), "create_volume");
    // A dead node is set up through markNodeDead rather than by writing the status directly.
    if (std::string(c.status) == "dead") {
      sql_->markNodeDead(a.nodeID());
    } else {
      sql_->query("UPDATE nodes SET status = $2 WHERE id = $1", {a.nodeID(), c.status});
    }
    std::set<std::string> want;
    if (c.stop) want.insert(stops[0]);
    if (c.bootWithVolume) want.insert(bootVol);
    if (c.bootWithout) want.insert(bootPlain);
    if (c.other) want.insert(other);
    const std::vector<std::string> got = drainQueue(a);
    // Compared as sets because the order of claims is not fixed; the size check catches a task
    // handed out twice.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << c.status;
    EXPECT_EQ(got.size(), want.size()) << c.status;
    (void)depStopping;
  }

  // Scope gate: a task is handed out only within its node's cluster, and
  // a missing cluster matches only a missing one.
  const std::string east = sql_->insertCluster("east");
  struct ScopeCase {
    const char* name;
    std::optional<std::string> node, task;
    bool handedOut;
  };
  const std::vector<ScopeCase> scopes = {
      {"same cluster", SqlWorker::kDefaultCluster, SqlWorker::kDefaultCluster, true},
      {"other cluster", SqlWorker::kDefaultCluster, east, false},
      {"task without cluster", SqlWorker::kDefaultCluster, std::nullopt, false},
      {"node without cluster", std::nullopt, SqlWorker::kDefaultCluster, false},
      {"neither has one", std::nullopt, std::nullopt, true},
  };
  int n = 0;
  for (const ScopeCase& c : scopes) {
    FakeAgent a = agent(srv, "scope-" + std::to_string(++n));
    // An empty optional binds SQL NULL, so the node gets no cluster.
    sql_->query("UPDATE nodes SET cluster_id = $2 WHERE id = $1", {a.nodeID(), c.node});
    const std::string id = sql_->insertTaskInCluster(a.nodeID(), "stop_vm", c.task);
    const std::vector<std::string> got = drainQueue(a);
    EXPECT_EQ(got, c.handedOut ? std::vector<std::string>{id} : std::vector<std::string>{}) << c.name;
  }
}

// 1000 tasks and 64 threads, each polling until it gets nothing: every task id is seen once and
// all 1000 rows end up claimed with a claim time.
TEST_F(AgentProtocol, ConcurrentPollsOfOneNodeHandOutEachTaskOnce) {
  Running& srv = server("2s");
  FakeAgent a = agent(srv, "busy");
  sql_->query(
      "INSERT INTO tasks (id, node_id, type, payload) "
      "SELECT gen_random_uuid(), $1, 'create_volume', jsonb_build_object('n', g) FROM generate_series(1, 1000) g",
      {a.nodeID()});
  std::mutex mu;
  std::vector<std::string> seen;
  std::vector<std::thread> pollers;
  for (int i = 0; i < 64; ++i) {
    pollers.emplace_back([&] {
      // Each thread polls with its own copy of the agent, with the same node and token.
      FakeAgent me = a;
      for (;;) {
        nlohmann::json task = me.pollTask();
        if (task.is_null()) return;
        std::lock_guard lock(mu);
        seen.push_back(task.value("task_id", ""));
      }
    });
  }
  for (auto& t : pollers) t.join();
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1000u);
  // Ties the protocol answers back to the rows: no claim was lost or counted twice.
  EXPECT_EQ(sql_->value("SELECT count(*) FROM tasks WHERE status = 'claimed' AND claimed_at IS NOT NULL"), "1000");
}

// While its task cannot be claimed, a poll answers no task at its
// deadline, not before and not later: a locked node row is passed over, and
// a claim that cannot run at all (its table locked, as by a frozen
// database) is cut at the poll's deadline instead of the route's own limit
// (35 s), where it used to end without an answer.
TEST_F(AgentProtocol, AnUnclaimableTaskGivesNoTaskAtThePollDeadline) {
  Running& srv = server("2s");
  struct Case {
    const char* name;
    std::string lock;  // $1 the node
  };
  // Two ways a claim cannot proceed: another transaction holds the node row, or the tasks table is
  // locked outright.
  const Case cases[] = {
      {"locked node row", "SELECT id FROM nodes WHERE id = $1 FOR UPDATE"},
      {"frozen claim", "LOCK TABLE tasks IN ACCESS EXCLUSIVE MODE"},
  };
  for (const Case& c : cases) {
    // The first letter of each case name ('l', 'f') gives each case its own hostname.
    FakeAgent a = agent(srv, std::string("locked-") + c.name[0]);
    const std::string id = sql_->insertTask(a.nodeID(), "stop_vm");
    // A separate connection holds the lock in an open transaction until the ROLLBACK below.
    SqlWorker holder(tdb_.url());
    holder.query("BEGIN");
    // Only the row lock takes the node id as its parameter.
    if (c.lock.find("$1") != std::string::npos) {
      holder.query(c.lock, {a.nodeID()});
    } else {
      holder.query(c.lock);
    }
    const auto start = Clock::now();
    // The client waits longer than the 2 s poll, so a null task shows the server answered at its
    // own deadline.
    HttpResult res = a.nextTask(20000);
    EXPECT_TRUE(isNullTask(res)) << c.name << ": " << res.status << " " << res.body << " " << res.error;
    EXPECT_GE(Clock::now() - start, 2s) << c.name;
    // Rolling back releases the lock before the next poll.
    holder.query("ROLLBACK");
    // The task is handed out now, or the cut statement still ran on the
    // database once the lock went and holds it claimed for the worker to
    // hand out again after its claim time-out.
    nlohmann::json next = a.pollTask();
    if (next.is_null()) {
      EXPECT_EQ(taskColumn(id, "status"), "claimed") << c.name;
    } else {
      EXPECT_EQ(next.value("task_id", ""), id) << c.name;
    }
  }
}

TEST_F(AgentProtocol, ShutdownEndsEveryWaitingPoll) {
  // A 60 s poll time-out, so only shutdown can end the polls within the 30 s allowed below.
  Running& srv = server("60s");
  FakeAgent a = agent(srv, "waiting");
  std::vector<std::future<HttpResult>> polls;
  for (int i = 0; i < 100; ++i) {
    // The client time-out exceeds the poll time-out, so no poll ends on the client side first.
    polls.push_back(std::async(std::launch::async, [&a] { return FakeAgent(a).nextTask(90000); }));
  }
  // Every poll is with the server (a connection still in the accept queue
  // would be left unanswered by the closed listener).
  ASSERT_TRUE(testsupport::eventually(
      [&] { return testsupport::acceptedConnections(srv.ports.internal) >= 100; }, 60s));
  const auto start = Clock::now();
  // After SIGTERM every waiting poll gets an empty task, the whole lot within 30 s, and the
  // process exits with status 0.
  srv.proc->signal(SIGTERM);
  for (auto& p : polls) {
    HttpResult res = p.get();
    EXPECT_TRUE(isNullTask(res)) << res.status << " " << res.body << " " << res.error;
  }
  EXPECT_LT(Clock::now() - start, 30s) << "the polls waited for their own deadline";
  EXPECT_EQ(srv.proc->waitExit(30s), 0);
}

// ---- node administration ----

TEST_F(AgentProtocol, DrainAndUndrainOnBothListeners) {
  // The same drain and undrain behaviour is checked under /v1/nodes on the internal listener and
  // under /admin/nodes on the public one.
  Running& srv = server();
  // The node starts as "new"; drain makes it "draining", draining twice still answers 200, and
  // undrain makes it "ready", not "new" again.
  const std::string node = sql_->insertNode("admin-1", "new");
  const std::string dead = sql_->insertNode("admin-dead", "dead");
  struct Route {
    std::string base, prefix;
  };
  for (const Route& route : {Route{srv.internalBase, "/v1/nodes/"}, Route{srv.publicBase, "/admin/nodes/"}}) {
    auto post = [&](const std::string& id, const std::string& action, const Headers& h) {
      return testsupport::httpRequest("POST", route.base + route.prefix + id + "/" + action, h);
    };
    HttpResult drained = post(node, "drain", gatewayBearer());
    EXPECT_EQ(drained.status, 200) << route.prefix;
    EXPECT_EQ(drained.json(), nlohmann::json({{"status", "draining"}}));
    EXPECT_EQ(nodeColumn(node, "status"), "draining");
    EXPECT_EQ(post(node, "drain", gatewayBearer()).status, 200) << "draining again";
    HttpResult ready = post(node, "undrain", gatewayBearer());
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.json(), nlohmann::json({{"status", "ready"}}));
    EXPECT_EQ(nodeColumn(node, "status"), "ready");

    struct Refusal {
      std::string id;
      Headers headers;
      long status;
      std::string error;
    };
    // No bearer gets 401, a dead node and an unknown UUID get 404, a non-UUID id gets 400, each
    // for both actions.
    for (const Refusal& r : {Refusal{node, {}, 401, "unauthorized"},
                             Refusal{dead, gatewayBearer(), 404, "node not found or not active"},
                             Refusal{"9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", gatewayBearer(), 404,
                                     "node not found or not active"},
                             Refusal{"x", gatewayBearer(), 400, "bad node id"}}) {
      for (const char* action : {"drain", "undrain"}) {
        HttpResult res = post(r.id, action, r.headers);
        EXPECT_EQ(res.status, r.status) << route.prefix << r.id << " " << action;
        EXPECT_EQ(res.errorText(), r.error);
      }
    }
    // The refused drain of the dead node left its status alone.
    EXPECT_EQ(nodeColumn(dead, "status"), "dead");
  }
}

// Only a replacement of a deployment on the drained node that has no node yet is cancelled; one
// already scheduled elsewhere, and one replacing a deployment on another node, are left as they
// were.
TEST_F(AgentProtocol, UndrainCancelsOnlyUnplacedDrainReplacements) {
  Running& srv = server();
  const std::string drained = sql_->insertNode("drained");
  const std::string elsewhere = sql_->insertNode("elsewhere");
  const std::string app = sql_->insertApp(sql_->insertTenant("undrain"), "web");
  const std::string oldA = sql_->insertDeployment(app, "running", drained);
  const std::string oldB = sql_->insertDeployment(app, "running", drained);
  const std::string foreign = sql_->insertDeployment(app, "running", elsewhere);

  SqlWorker::DeploymentRow unplaced;
  unplaced.replacementOf = oldA;
  const std::string pendingRepl = sql_->insertDeployment(app, unplaced);
  // A task of an unplaced replacement (left from an earlier placement).
  const std::string pendingTask = sql_->insertTask(elsewhere, "boot_vm", "{}", pendingRepl);

  SqlWorker::DeploymentRow placed;
  placed.replacementOf = oldB;
  const std::string placedRepl = sql_->insertDeployment(app, placed);
  const std::string placedBoot = sql_->scheduleDeployment(placedRepl, elsewhere);

  SqlWorker::DeploymentRow otherNodes;
  otherNodes.replacementOf = foreign;
  const std::string foreignRepl = sql_->insertDeployment(app, otherNodes);

  HttpResult res = testsupport::httpRequest("POST", srv.internalBase + "/v1/nodes/" + drained + "/undrain",
                                            gatewayBearer());
  ASSERT_EQ(res.status, 200) << res.body;
  // The cancelled replacement is stopped with error "drain cancelled", and its node_id and vm_id
  // are cleared to NULL.
  EXPECT_EQ(sql_->query("SELECT status, error, node_id, vm_id FROM deployments WHERE id = $1", {pendingRepl}).rows[0],
            (std::vector<testsupport::SqlParam>{"stopped", "drain cancelled", std::nullopt, std::nullopt}));
  EXPECT_EQ(taskColumn(pendingTask, "status"), "failed");
  EXPECT_EQ(taskColumn(pendingTask, "error"), "drain cancelled");
  EXPECT_NE(taskColumn(pendingTask, "finished_at"), "<null>");

  EXPECT_EQ(sql_->value("SELECT status FROM deployments WHERE id = $1", {placedRepl}), "scheduled");
  EXPECT_EQ(taskColumn(placedBoot, "status"), "pending");
  EXPECT_EQ(sql_->value("SELECT status FROM deployments WHERE id = $1", {foreignRepl}), "pending");
}

TEST_F(AgentProtocol, NodeListing) {
  Running& srv = server();
  const Headers bearer = gatewayBearer();
  // With no nodes the list is an empty JSON array followed by a newline.
  EXPECT_EQ(testsupport::httpRequest("GET", srv.internalBase + "/v1/nodes", bearer).body, "[]\n");

  FakeAgent b = agent(srv, "b-host");
  ASSERT_EQ(b.registerNode(kInstallToken, {{"ip", "10.0.0.2"}, {"region", "eu"}, {"labels", {{"gpu", true}}}})
                .status,
            201);
  // a-host is inserted after b-host registered, yet it is listed first, so the list is not in
  // creation order.
  const std::string never = sql_->insertNode("a-host", "new");

  for (const std::string& url : {srv.internalBase + "/v1/nodes", srv.publicBase + "/admin/nodes"}) {
    HttpResult res = testsupport::httpRequest("GET", url, bearer);
    ASSERT_EQ(res.status, 200) << res.body;
    auto list = res.json();
    // Both listeners give the same two entries.
    ASSERT_EQ(list.size(), 2u) << res.body;
    EXPECT_EQ(list[0]["hostname"], "a-host");
    EXPECT_EQ(list[0]["id"], never);
    EXPECT_TRUE(list[0]["last_seen_at"].is_null());
    EXPECT_EQ(list[0]["status"], "new");
    EXPECT_EQ(list[0]["capacity"], "eyJtYXhfdm1zIjogMTUwfQ==");  // {"max_vms": 150}
    EXPECT_EQ(list[1]["hostname"], "b-host");
    EXPECT_EQ(list[1]["ip"], "10.0.0.2");
    EXPECT_EQ(list[1]["region"], "eu");
    EXPECT_EQ(list[1]["labels"], "eyJncHUiOiB0cnVlfQ==");  // {"gpu": true}
    // vms_count is a JSON number, while capacity and labels are strings.
    EXPECT_EQ(list[1]["vms_count"], 0);
    EXPECT_TRUE(list[1]["last_seen_at"].is_string());
    EXPECT_TRUE(list[1]["created_at"].is_string());
    std::vector<std::string> keys;
    for (auto it = list[1].begin(); it != list[1].end(); ++it) keys.push_back(it.key());
    // The exact key set of an entry; no token or token hash appears in the listing.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              (std::set<std::string>{"id", "hostname", "ip", "region", "labels", "capacity", "status", "vms_count",
                                     "last_seen_at", "created_at"}));
  }
  // Without the gateway bearer the listing is refused.
  EXPECT_EQ(testsupport::httpRequest("GET", srv.internalBase + "/v1/nodes").status, 401);
}

// ---- project peers ----

TEST_F(AgentProtocol, ProjectPeerFeed) {
  Running& srv = server();
  FakeAgent a = agent(srv, "peers-a");
  FakeAgent b = agent(srv, "peers-b");
  const std::string tenant = sql_->insertTenant("peers");
  const std::string app = sql_->insertApp(tenant, "web");
  auto running = [&](const std::string& node, const std::string& ip) {
    return sql_->insertDeployment(app, "running", node, ip);
  };

  // This route words its mismatch error as "node mismatch", unlike "node id mismatch" on heartbeat
  // and poll.
  HttpResult other = a.call("GET", "/agent/nodes/" + b.nodeID() + "/project-peers");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.errorText(), "node mismatch");
  EXPECT_EQ(a.projectPeers().body, "[]\n");

  // Of all the deployments set up below, only d1 and d2 pair: the others are outside the pool, not
  // an address, in another cluster, booting rather than running, or in another tenant.
  const std::string d1 = running(a.nodeID(), "10.240.0.5");
  const std::string d2 = running(a.nodeID(), "10.240.1.9");
  running(a.nodeID(), "192.168.0.7");  // outside the pool
  running(b.nodeID(), "not-an-address");
  const std::string crossCluster = running(b.nodeID(), "10.240.3.3");
  sql_->query("UPDATE deployments SET cluster_id = $2 WHERE id = $1", {crossCluster, sql_->insertCluster("east")});
  sql_->insertDeployment(app, "booting", b.nodeID(), "10.240.4.4");
  // Another tenant's project never pairs.
  const std::string stranger = sql_->insertApp(sql_->insertTenant("stranger"), "web");
  sql_->insertDeployment(stranger, "running", b.nodeID(), "10.240.5.5");

  HttpResult res = a.projectPeers();
  ASSERT_EQ(res.status, 200) << res.body;
  // Entries are ordered by deployment id, so the expected list puts the smaller id first; each of
  // the two lists the other as its peer.
  const auto [first, second] = d1 < d2 ? std::pair(d1, d2) : std::pair(d2, d1);
  auto entry = [&](const std::string& local, const std::string& peer) {
    auto ipOf = [&](const std::string& id) { return id == d1 ? "10.240.0.5" : "10.240.1.9"; };
    return nlohmann::json{{"deployment_id", local}, {"guest_ip", ipOf(local)}, {"peer_ip", ipOf(peer)}};
  };
  nlohmann::json want = nlohmann::json::array();
  want.push_back(entry(first, second));
  want.push_back(entry(second, first));
  EXPECT_EQ(res.json(), want);
  // b runs the cross-cluster, booting and foreign deployments, and none of them pairs.
  EXPECT_EQ(b.projectPeers().body, "[]\n") << "b runs nothing in the pool that pairs";
}

TEST_F(AgentProtocol, ProjectPeerFeedLimits) {
  Running& srv = server();
  FakeAgent a = agent(srv, "limit-a");
  const std::string remote = sql_->insertNode("limit-remote");
  const std::string app = sql_->insertApp(sql_->insertTenant("limits"), "web");
  sql_->insertDeployment(app, "running", a.nodeID(), "10.240.0.1");
  auto addPeers = [&](int n) {
    sql_->query(
        "INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, vm_ip) "
        "SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, 'running', $2, "
        "'10.240.' || (1 + g / 250) || '.' || (1 + g % 250) FROM apps a, generate_series(1, $3) g WHERE a.id = $1",
        {app, remote, std::to_string(n)});
  };
  // 4096 peers are still answered in full.
  addPeers(4096);
  HttpResult full = a.projectPeers();
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 200);
  EXPECT_EQ(full.json().size(), 4096u);
  // One more peer (g=1, the same address as an earlier one) makes 4097, which is refused with 503.
  addPeers(1);
  HttpResult over = a.projectPeers();
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.errorText(), "project peer rule limit exceeded");
}

TEST_F(AgentProtocol, AnIPv6PoolIsUnusable) {
  // An IPv6 pool leaves the peer feed unavailable with 503.
  Running& srv = server("0s", {{"QUORVEL_VM_NETWORK_POOL", "fd00::/64"}});
  FakeAgent a = agent(srv, "v6");
  HttpResult res = a.projectPeers();
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.errorText(), "VM network pool unavailable");
}

// ---- the internal listener with client certificates ----

TEST_F(AgentProtocol, AgentsSpeakOverMutualTLS) {
  testsupport::Pki pki("127.0.0.1");
  // Built directly rather than through server(), with https on the internal listener and the test
  // CA trusted for agent client certificates.
  Running srv(tdb_.url(), "0s",
              {{"INTERNAL_TLS_CERT_FILE", pki.path("server.pem")},
               {"INTERNAL_TLS_KEY_FILE", pki.path("server.key")},
               {"AGENT_CLIENT_CA_FILE", pki.path("ca.pem")}},
              "https");
  const testsupport::ClientTLS withCert{pki.path("ca.pem"), pki.path("client.pem"), pki.path("client.key")};
  FakeAgent a(srv.internalBase, "tls-node", withCert);
  ASSERT_EQ(a.registerNode(kInstallToken).status, 201);
  EXPECT_EQ(a.heartbeat(2, "1.0").status, 200);
  EXPECT_TRUE(isNullTask(a.nextTask()));

  // The certificate admits the connection, not the node.
  FakeAgent impostor = a;
  impostor.setToken("0000");
  EXPECT_EQ(impostor.heartbeat(2).status, 401);

  const testsupport::ClientTLS noCert{pki.path("ca.pem"), "", ""};
  FakeAgent anonymous(srv.internalBase, "tls-anon", noCert);
  HttpResult refused = anonymous.registerNode(kInstallToken);
  // Without a client certificate the TLS handshake fails, so there is no HTTP status (0) and a
  // transport error is reported.
  EXPECT_EQ(refused.status, 0);
  EXPECT_FALSE(refused.error.empty());
}

}  // namespace
}  // namespace quorvel
