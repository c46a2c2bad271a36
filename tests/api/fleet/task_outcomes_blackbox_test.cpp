// Task outcomes and crash reports seen from outside: what each reported
// status of each task type does to deployments, volumes, service rows and
// the event log, the failure accounting, volume-resize replacements, and
// the two mends (a stop stands against a late boot report; a deleted
// service row stays deleted), against the real binary and a fresh database.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "tests/support/fake_agent.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/sql_worker.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeAgent;
using testsupport::HttpResult;
using testsupport::ServerProcess;
using testsupport::SqlParam;
using testsupport::SqlWorker;

// Given to the server as AGENT_INSTALL_TOKEN and presented by each fake agent when it registers; a
// mismatch would break the 201 that newAgent expects.
constexpr const char* kInstallToken = "install-token-for-outcome-tests";
// The exact JSON body every accepted status report must return.
const nlohmann::json kOK = {{"ok", "true"}};

class TaskOutcomes : public ::testing::Test {
 protected:
  // One migrated database and one server process serve every test in the suite, so rows pile up
  // across tests. MAX_ATTEMPTS is 3, which the "attempts used up" case of FailureAccounting
  // depends on.
  static void SetUpTestSuite() {
    tdb_ = new testsupport::TestDatabase(testsupport::TestDatabase::Schema::Migrated);
    testsupport::ListenerPorts ports;
    auto env = ports.env(tdb_->url());
    env["AGENT_INSTALL_TOKEN"] = kInstallToken;
    env["POLL_TIMEOUT"] = "0s";
    env["MAX_ATTEMPTS"] = "3";
    proc_ = new ServerProcess(env);
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports));
    // Agents talk to the internal listener; base_ is its address.
    base_ = "http://127.0.0.1:" + std::to_string(ports.internal);
  }
  static void TearDownTestSuite() {
    // The server goes before the database it is connected to.
    delete proc_;
    delete tdb_;
  }

  // The database outlives each test, so a static counter gives every test its own node hostname
  // and tenant name. A fresh agent per test keeps each test's tasks on its own node.
  void SetUp() override {
    sql_ = std::make_unique<SqlWorker>(tdb_->url());
    static std::atomic<int> n{0};
    const std::string suffix = std::to_string(++n);
    agent_ = std::make_unique<FakeAgent>(newAgent("outcome-node-" + suffix));
    tenant_ = sql_->insertTenant("outcomes-" + suffix);
    app_ = sql_->insertApp(tenant_, "web", "nginx:1", "always", 1024, 4);
  }

  // Gives the agent a fresh loopback source address, then registers it with the install token. Any
  // status other than 201 is flagged.
  static FakeAgent newAgent(const std::string& hostname) {
    FakeAgent a(base_, hostname);
    a.setSource(testsupport::freshLoopbackSource());
    HttpResult res = a.registerNode(kInstallToken);
    EXPECT_EQ(res.status, 201) << res.body;
    return a;
  }

  // A deployment placed on the agent's node with its boot task claimed;
  // returns {deployment, task}.
  std::pair<std::string, std::string> placed(const std::string& app) {
    // Scheduling onto the agent's node creates the boot task, and the poll claims it. Checking the
    // polled id makes sure later reports hit a claimed task, the state Refusals expects to stay
    // unchanged.
    const std::string dep = sql_->insertDeployment(app);
    const std::string task = sql_->scheduleDeployment(dep, agent_->nodeID());
    EXPECT_EQ(agent_->pollTask().value("task_id", ""), task);
    return {dep, task};
  }

  std::string dep(const std::string& id, const std::string& column) {
    // Each reader returns one column cast to text. The tests compare SQL NULL as "<null>". Table
    // and column names are spliced into the query, while the id is bound as $1.
    return sql_->value("SELECT " + column + "::text FROM deployments WHERE id = $1", {id});
  }
  std::string task(const std::string& id, const std::string& column) {
    return sql_->value("SELECT " + column + "::text FROM tasks WHERE id = $1", {id});
  }
  std::string volume(const std::string& id, const std::string& column) {
    return sql_->value("SELECT " + column + "::text FROM volumes WHERE id = $1", {id});
  }
  std::string row(const std::string& table, const std::string& id, const std::string& column) {
    return sql_->value("SELECT " + column + "::text FROM " + table + " WHERE id = $1", {id});
  }
  // Events of a type as "tenant|payload" (tenant "<null>" for none).
  std::vector<std::string> events(const std::string& type) {
    // Ordered by created_at, so results compare in the order the events were written. A missing
    // tenant shows as "<null>".
    testsupport::SqlRows rows = sql_->query(
        "SELECT coalesce(tenant_id::text, '<null>') || '|' || payload::text FROM events WHERE type = $1 "
        "ORDER BY created_at",
        {type});
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows.at(i));
    return out;
  }

  void expectOK(const HttpResult& res, const std::string& what) {
    // A report counts as accepted only with status 200 and exactly the kOK body.
    EXPECT_EQ(res.status, 200) << what << ": " << res.body;
    EXPECT_EQ(res.json(), kOK) << what;
  }

  // Static members live for the whole suite; the per-test members are rebuilt in each SetUp.
  static testsupport::TestDatabase* tdb_;
  static ServerProcess* proc_;
  static std::string base_;
  std::unique_ptr<SqlWorker> sql_;
  std::unique_ptr<FakeAgent> agent_;
  std::string tenant_, app_;
};

testsupport::TestDatabase* TaskOutcomes::tdb_ = nullptr;
ServerProcess* TaskOutcomes::proc_ = nullptr;
std::string TaskOutcomes::base_;

TEST_F(TaskOutcomes, TheBootRoad) {
  auto [d, t] = placed(app_);
  const std::string db = sql_->insertServiceRow("databases", app_, d);
  const std::string cache = sql_->insertServiceRow("caches", app_, std::nullopt);

  // A running report moves the deployment to booting and records the node and VM id. It already
  // stamps finished_at on the task.
  expectOK(agent_->report(t, "running", {{"vm_id", "vm-1"}}), "running");
  EXPECT_EQ(dep(d, "status"), "booting");
  EXPECT_EQ(dep(d, "node_id"), agent_->nodeID());
  EXPECT_EQ(dep(d, "vm_id"), "vm-1");
  EXPECT_EQ(task(t, "status"), "running");
  EXPECT_NE(task(t, "finished_at"), "<null>");
  EXPECT_EQ(task(t, "error"), "<null>");

  // A later running report without vm_id keeps the recorded id.
  expectOK(agent_->report(t, "running"), "running without a VM id");
  EXPECT_EQ(dep(d, "vm_id"), "vm-1");

  // Success moves the deployment to running and sets vm_ip. That address also reaches the database
  // row tied to d, and the cache row inserted without a deployment, which ends linked to d with
  // status provisioning.
  expectOK(agent_->report(t, "succeeded", {{"vm_ip", "10.240.0.5"}}), "succeeded");
  EXPECT_EQ(dep(d, "status"), "running");
  EXPECT_EQ(dep(d, "vm_ip"), "10.240.0.5");
  EXPECT_EQ(dep(d, "vm_id"), "vm-1");
  EXPECT_EQ(task(t, "status"), "succeeded");
  EXPECT_EQ(task(t, "error"), "<null>");
  EXPECT_EQ(row("databases", db, "status"), "running");
  EXPECT_EQ(row("databases", db, "vm_ip"), "10.240.0.5");
  EXPECT_EQ(row("caches", cache, "deployment_id"), d);
  EXPECT_EQ(row("caches", cache, "status"), "provisioning");
  EXPECT_EQ(row("caches", cache, "vm_ip"), "10.240.0.5");
}

// Each refused report must leave everything as it was: the task stays claimed, the deployment
// stays scheduled with 0 attempts, and the other cluster's task stays pending.
TEST_F(TaskOutcomes, Refusals) {
  auto [d, t] = placed(app_);
  // The node id is unique per test, so names derived from it do not clash with earlier tests'
  // nodes or clusters.
  FakeAgent other = newAgent("refusal-other-" + agent_->nodeID().substr(0, 8));
  const std::string east = sql_->insertCluster("east-" + agent_->nodeID().substr(0, 8));
  // This task belongs to this agent's node but sits in cluster east; the agent is still refused
  // with 403.
  const std::string eastTask = sql_->insertTaskInCluster(agent_->nodeID(), "create_volume", east);

  struct Case {
    const char* name;
    FakeAgent* by;
    std::string path;
    std::string body;
    long status;
    std::string error;
  };
  const std::string statusPath = "/agent/tasks/" + t + "/status";
  // Malformed input gets 400. Both a task owned by another node and an unknown task id get 500
  // "internal error", so they cannot be told apart from the response.
  const std::vector<Case> cases = {
      {"bad id", agent_.get(), "/agent/tasks/x/status", R"({"status":"running"})", 400, "bad task id"},
      {"unknown status", agent_.get(), statusPath, R"({"status":"done"})", 400,
       "status must be running|succeeded|failed"},
      {"extra key", agent_.get(), statusPath, R"({"status":"running","node":"n"})", 400, "invalid JSON body"},
      {"empty body", agent_.get(), statusPath, "", 400, "invalid JSON body"},
      {"another node's task", &other, statusPath, R"({"status":"failed","error":"x"})", 500, "internal error"},
      {"unknown task", agent_.get(), "/agent/tasks/9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d/status",
       R"({"status":"running"})", 500, "internal error"},
      {"task of another cluster", agent_.get(), "/agent/tasks/" + eastTask + "/status", R"({"status":"running"})",
       403, "task scope mismatch"},
  };
  for (const Case& c : cases) {
    // c.by picks the sending agent, so one case can report as the other node.
    HttpResult res = c.by->call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.errorText(), c.error) << c.name;
  }
  EXPECT_EQ(task(t, "status"), "claimed");
  EXPECT_EQ(task(t, "finished_at"), "<null>");
  EXPECT_EQ(dep(d, "status"), "scheduled");
  EXPECT_EQ(dep(d, "attempts"), "0");
  EXPECT_EQ(task(eastTask, "status"), "pending");
}

// Each case places a fresh deployment, sets its attempts and VM fields, then reports failure. The
// failure clears node, VM id and ip, and adds one to attempts. With MAX_ATTEMPTS 3, attempts 2
// becomes 3 and the deployment fails. Below that it goes back to pending, except under the "never"
// policy, which fails on the first failure.
TEST_F(TaskOutcomes, FailureAccounting) {
  // The fourth argument is "never", against the "always" of app_.
  const std::string never = sql_->insertApp(tenant_, "once", "nginx:1", "never");
  struct Case {
    const char* name;
    std::string app;
    int attemptsBefore;
    std::string reported;  // "" sends no error text
    std::string status;
    int attemptsAfter;
  };
  const std::vector<Case> cases = {
      {"retry", app_, 0, "image pull failed", "pending", 1},
      {"second retry", app_, 1, "oom", "pending", 2},
      {"attempts used up", app_, 2, "oom", "failed", 3},
      {"policy never", never, 0, "exit 1", "failed", 1},
      {"no text", app_, 0, "", "pending", 1},
  };
  for (const Case& c : cases) {
    auto [d, t] = placed(c.app);
    // The VM fields are set first, so the test can see the failure clear them.
    sql_->query("UPDATE deployments SET attempts = $2, vm_id = 'vm-x', vm_ip = '10.240.0.9' WHERE id = $1",
                {d, std::to_string(c.attemptsBefore)});
    const std::string svc = sql_->insertServiceRow("s3_pools", c.app, d);
    nlohmann::json extra = nlohmann::json::object();
    if (!c.reported.empty()) extra["error"] = c.reported;
    expectOK(agent_->report(t, "failed", extra), c.name);
    EXPECT_EQ(dep(d, "status"), c.status) << c.name;
    EXPECT_EQ(dep(d, "attempts"), std::to_string(c.attemptsAfter)) << c.name;
    EXPECT_EQ(dep(d, "node_id"), "<null>") << c.name;
    EXPECT_EQ(dep(d, "vm_id"), "<null>") << c.name;
    EXPECT_EQ(dep(d, "vm_ip"), "<null>") << c.name;
    // Without error text the deployment error stays NULL, while the task error is an empty string
    // and the s3_pools row gets "boot failed".
    EXPECT_EQ(dep(d, "error"), c.reported.empty() ? "<null>" : c.reported) << c.name;
    EXPECT_EQ(task(t, "status"), "failed") << c.name;
    EXPECT_EQ(task(t, "error"), c.reported) << c.name;
    EXPECT_EQ(row("s3_pools", svc, "status"), "degraded") << c.name;
    EXPECT_EQ(row("s3_pools", svc, "error"), c.reported.empty() ? "boot failed" : c.reported) << c.name;
  }
}

// Each volume starts provisioning with 'old error'. Successful create and seed tasks make it ready
// and clear the error. Failures mark it degraded with the reported text or a default for the task
// type. A failed resize keeps provisioning with "resize failed". delete_volume leaves status and
// error alone either way.
TEST_F(TaskOutcomes, VolumeAndStopTasks) {
  struct Case {
    const char* type;
    const char* reported;  // status
    const char* text;      // error text sent, "" for none
    const char* volumeStatus;
    const char* volumeError;  // "<null>" for none
  };
  const std::vector<Case> cases = {
      {"create_volume", "succeeded", "", "ready", "<null>"},
      {"seed_cache", "succeeded", "", "ready", "<null>"},
      {"seed_replica", "succeeded", "", "ready", "<null>"},
      {"create_volume", "failed", "", "degraded", "provisioning failed"},
      {"create_volume", "failed", "disk full", "degraded", "disk full"},
      {"seed_cache", "failed", "", "degraded", "cache seed failed"},
      {"seed_replica", "failed", "", "degraded", "replica seed failed"},
      {"seed_replica", "failed", "no primary", "degraded", "no primary"},
      {"resize_volume", "failed", "", "provisioning", "resize failed"},
      {"delete_volume", "succeeded", "", "provisioning", "old error"},
      {"delete_volume", "failed", "", "provisioning", "old error"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.type) + " " + c.reported + " '" + c.text + "'";
    const std::string vol = sql_->insertVolume(app_, "provisioning", agent_->nodeID());
    // The preset error shows which outcomes clear the error and which leave it.
    sql_->query("UPDATE volumes SET error = 'old error' WHERE id = $1", {vol});
    const std::string cache = sql_->insertServiceRow("caches", app_, std::nullopt, "running", vol);
    // The report finds the volume through volume_id in the task payload.
    const std::string t = sql_->insertTask(agent_->nodeID(), c.type, R"({"volume_id":")" + vol + R"("})");
    nlohmann::json extra = nlohmann::json::object();
    if (*c.text) extra["error"] = c.text;
    expectOK(agent_->report(t, c.reported, extra), name);
    EXPECT_EQ(volume(vol, "status"), c.volumeStatus) << name;
    EXPECT_EQ(volume(vol, "error"), c.volumeError) << name;
    // Only a failed seed_cache touches the cache linked to the volume, degrading it with "restore
    // failed".
    const bool seedFailed = std::string(c.type) == "seed_cache" && std::string(c.reported) == "failed";
    EXPECT_EQ(row("caches", cache, "status"), seedFailed ? "degraded" : "running") << name;
    EXPECT_EQ(row("caches", cache, "error"), seedFailed ? "restore failed" : "<null>") << name;
    EXPECT_EQ(task(t, "status"), c.reported) << name;
  }

  // A volume task without a volume id changes only its own row.
  for (const char* type : {"create_volume", "seed_cache", "seed_replica", "resize_volume"}) {
    // The payload lacks volume_id, yet the report is still accepted and records the error on the
    // task.
    const std::string t = sql_->insertTask(agent_->nodeID(), type, R"({"size_mb":64})");
    expectOK(agent_->report(t, "failed", {{"error", "e"}}), type);
    EXPECT_EQ(task(t, "error"), "e");
  }

  struct StopCase {
    const char* reported;
    const char* status;
    const char* error;
    const char* vmID;
  };
  // A successful stop gives stopped and clears the VM id. A failed stop returns the deployment to
  // running with "stop failed" and keeps vm-9.
  for (const StopCase& c : {StopCase{"succeeded", "stopped", "<null>", "<null>"},
                            StopCase{"failed", "running", "stop failed", "vm-9"}}) {
    testsupport::SqlWorker::DeploymentRow stopping;
    stopping.status = "stopping";
    stopping.nodeID = agent_->nodeID();
    stopping.vmID = "vm-9";
    stopping.vmIP = "10.240.0.9";
    const std::string d = sql_->insertDeployment(app_, stopping);
    const std::vector<std::string> stops = sql_->queueStops();
    // Exactly one stop is queued, because the previous iteration's deployment has already left
    // stopping.
    ASSERT_EQ(stops.size(), 1u);
    expectOK(agent_->report(stops[0], c.reported), c.reported);
    EXPECT_EQ(dep(d, "status"), c.status) << c.reported;
    EXPECT_EQ(dep(d, "error"), c.error) << c.reported;
    EXPECT_EQ(dep(d, "vm_id"), c.vmID) << c.reported;
  }
}

// The old deployment runs on the resized volume at replica index 2. The replacement must copy the
// volume and replica index, but take image, memory and vcpus from the app as it is now.
TEST_F(TaskOutcomes, AResizeReplacesTheRunningDeploymentOnce) {
  const std::string vol = sql_->insertVolume(app_, "ready", agent_->nodeID(), 2048);
  testsupport::SqlWorker::DeploymentRow onVolume;
  onVolume.status = "running";
  onVolume.nodeID = agent_->nodeID();
  onVolume.volumeID = vol;
  onVolume.replicaIndex = 2;
  const std::string old = sql_->insertDeployment(app_, onVolume);
  // The application changed since the old deployment was made.
  sql_->query("UPDATE apps SET image = 'nginx:2', memory_mib = 2048, vcpus = 8 WHERE id = $1", {app_});
  const std::string payload = R"({"volume_id":")" + vol + R"(","size_mb":4096})";

  const std::string t = sql_->insertTask(agent_->nodeID(), "resize_volume", payload);
  expectOK(agent_->report(t, "succeeded"), "resize");
  EXPECT_NE(volume(vol, "last_resized_at"), "<null>");
  // The event carries the app's tenant, and its payload is compared exactly as the database prints
  // it as text.
  EXPECT_EQ(events("volume_resized"), std::vector<std::string>{tenant_ + "|{\"volume_id\": \"" + vol + "\"}"});
  testsupport::SqlRows repl = sql_->query(
      "SELECT status, volume_id::text, image, memory_mib::text, vcpus::text, replica_index::text, "
      "revision_id IS NOT NULL FROM deployments WHERE replacement_of = $1",
      {old});
  ASSERT_EQ(repl.size(), 1u);
  EXPECT_EQ(repl.rows[0], (std::vector<SqlParam>{"pending", vol, "nginx:2", "2048", "8", "2", "t"}));
  // The old deployment is sent to stopping while its single replacement stays pending.
  EXPECT_EQ(dep(old, "status"), "stopping");

  // The same report again: the old deployment no longer runs.
  expectOK(agent_->report(t, "succeeded"), "repeat");
  // The old deployment no longer runs, so a repeated success adds no replacement, though the event
  // is logged again.
  EXPECT_EQ(sql_->value("SELECT count(*) FROM deployments WHERE replacement_of = $1", {old}), "1");
  EXPECT_EQ(events("volume_resized").size(), 2u);

  // Eight reports at once for another running deployment: one replacement.
  const std::string vol2 = sql_->insertVolume(app_, "ready", agent_->nodeID());
  onVolume.volumeID = vol2;
  const std::string old2 = sql_->insertDeployment(app_, onVolume);
  const std::string t2 =
      sql_->insertTask(agent_->nodeID(), "resize_volume", R"({"volume_id":")" + vol2 + R"(","size_mb":4096})");
  std::vector<std::future<HttpResult>> reports;
  for (int i = 0; i < 8; ++i) {
    // Each thread reports through its own copy of the agent. Eight racing successes must still
    // produce only one replacement.
    reports.push_back(std::async(std::launch::async, [this, t2] { return FakeAgent(*agent_).report(t2, "succeeded"); }));
  }
  for (auto& f : reports) expectOK(f.get(), "concurrent resize");
  EXPECT_EQ(sql_->value("SELECT count(*) FROM deployments WHERE replacement_of = $1", {old2}), "1");
}

// A deployment that is only booting is not replaced. The fresh app from SetUp means the count
// below covers this test's single deployment alone.
TEST_F(TaskOutcomes, ResizeWithoutARunningDeploymentOnlyRecordsIt) {
  const std::string vol = sql_->insertVolume(app_, "ready", agent_->nodeID());
  testsupport::SqlWorker::DeploymentRow booting;
  booting.status = "booting";
  booting.volumeID = vol;
  sql_->insertDeployment(app_, booting);
  const std::string t = sql_->insertTask(agent_->nodeID(), "resize_volume", R"({"volume_id":")" + vol + R"("})");
  expectOK(agent_->report(t, "succeeded"), "resize");
  EXPECT_NE(volume(vol, "last_resized_at"), "<null>");
  EXPECT_EQ(sql_->value("SELECT count(*) FROM deployments WHERE app_id = $1", {app_}), "1");
}

TEST_F(TaskOutcomes, CrashReports) {
  testsupport::SqlWorker::DeploymentRow running;
  running.status = "running";
  running.nodeID = agent_->nodeID();
  running.vmID = "vm-c";
  const std::string d = sql_->insertDeployment(app_, running);

  struct Refusal {
    const char* name;
    std::string id;
    std::string body;
    long status;
    std::string error;
  };
  FakeAgent other = newAgent("crash-other-" + agent_->nodeID().substr(0, 8));
  // One row struct is reused for the variants; node and status are switched, then nodeID is
  // restored.
  running.nodeID = other.nodeID();
  const std::string elsewhere = sql_->insertDeployment(app_, running);
  running.nodeID = agent_->nodeID();
  running.status = "booting";
  const std::string booting = sql_->insertDeployment(app_, running);
  // The id must parse and the body must be a JSON object with no unknown keys. A booting
  // deployment and another node's running one both get the same 404.
  for (const Refusal& c : {Refusal{"bad id", "x", "{}", 400, "bad deployment id"},
                           Refusal{"empty body", d, "", 400, "invalid JSON body"},
                           Refusal{"unknown key", d, R"({"why":"x"})", 400, "invalid JSON body"},
                           Refusal{"booting", booting, "{}", 404, "not this node's running deployment"},
                           Refusal{"another node's", elsewhere, "{}", 404, "not this node's running deployment"}}) {
    HttpResult res = agent_->crashed(c.id, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(res.errorText(), c.error) << c.name;
  }
  EXPECT_EQ(dep(elsewhere, "status"), "running");
  EXPECT_EQ(dep(booting, "attempts"), "0");

  // An accepted crash returns 204 with no body. The deployment goes back to pending with one more
  // attempt and "vm crashed", and loses its node and VM.
  HttpResult crashed = agent_->crashed(d, "{}");
  EXPECT_EQ(crashed.status, 204);
  EXPECT_EQ(crashed.body, "");
  EXPECT_EQ(dep(d, "status"), "pending");
  EXPECT_EQ(dep(d, "attempts"), "1");
  EXPECT_EQ(dep(d, "error"), "vm crashed");
  EXPECT_EQ(dep(d, "node_id"), "<null>");
  EXPECT_EQ(dep(d, "vm_id"), "<null>");
  // The server's log must show the crash within five seconds.
  auto rec = proc_->waitForRecord("deployment VM crashed", 5s);
  ASSERT_TRUE(rec.has_value());
}

// A stop asked while the VM boots is never undone by the boot's reports.
TEST_F(TaskOutcomes, AStopStandsAgainstLateBootReports) {
  auto [d, t] = placed(app_);
  // The stop is set after the boot task is claimed and before any boot report arrives.
  sql_->query("UPDATE deployments SET status = 'stopping' WHERE id = $1", {d});
  expectOK(agent_->report(t, "running", {{"vm_id", "vm-s"}}), "running");
  expectOK(agent_->report(t, "succeeded", {{"vm_ip", "10.240.0.7"}}), "succeeded");
  // Node, VM id and ip are still recorded from the boot reports, but the status stays stopping, so
  // the stop worker has a VM to stop.
  EXPECT_EQ(dep(d, "status"), "stopping");
  EXPECT_EQ(dep(d, "node_id"), agent_->nodeID());
  EXPECT_EQ(dep(d, "vm_id"), "vm-s");
  EXPECT_EQ(dep(d, "vm_ip"), "10.240.0.7");
  EXPECT_EQ(task(t, "status"), "succeeded");
  // The worker can now stop that VM.
  const std::vector<std::string> stops = sql_->queueStops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(agent_->pollTask().value("task_id", ""), stops[0]);
  expectOK(agent_->report(stops[0], "succeeded"), "stop");
  EXPECT_EQ(dep(d, "status"), "stopped");

  auto [d2, t2] = placed(app_);
  sql_->query("UPDATE deployments SET status = 'stopping' WHERE id = $1", {d2});
  // A boot failure during stopping neither counts an attempt nor sends the deployment back to
  // pending.
  expectOK(agent_->report(t2, "failed", {{"error", "boom"}}), "failed");
  EXPECT_EQ(dep(d2, "status"), "stopping");
  EXPECT_EQ(dep(d2, "attempts"), "0");
  EXPECT_EQ(task(t2, "status"), "failed");

  auto [d3, t3] = placed(app_);
  expectOK(agent_->report(t3, "succeeded", {{"vm_ip", "10.240.0.8"}}), "first success");
  // The deployment is stopped after it ran. Repeated or late reports of any kind afterward must
  // not bring back its status, VM fields or attempts.
  sql_->query("UPDATE deployments SET status = 'stopped', vm_id = NULL, vm_ip = NULL WHERE id = $1", {d3});
  expectOK(agent_->report(t3, "succeeded", {{"vm_ip", "10.240.0.8"}}), "repeated success");
  expectOK(agent_->report(t3, "running", {{"vm_id", "vm-late"}}), "late running");
  expectOK(agent_->report(t3, "failed"), "late failure");
  EXPECT_EQ(dep(d3, "status"), "stopped");
  EXPECT_EQ(dep(d3, "vm_ip"), "<null>");
  EXPECT_EQ(dep(d3, "vm_id"), "<null>");
  EXPECT_EQ(dep(d3, "attempts"), "0");
}

TEST_F(TaskOutcomes, ADeletedServiceRowStaysDeleted) {
  for (const char* outcome : {"succeeded", "failed"}) {
    auto [d, t] = placed(app_);
    // A deleted row keeps its status on success and on failure, and gets no vm_ip.
    const std::string db = sql_->insertServiceRow("databases", app_, d, "deleted");
    const std::string pool = sql_->insertServiceRow("registry_pools", app_, d, "deleted");
    expectOK(agent_->report(t, outcome, {{"vm_ip", "10.240.0.3"}}), outcome);
    EXPECT_EQ(row("databases", db, "status"), "deleted") << outcome;
    EXPECT_EQ(row("databases", db, "vm_ip"), "<null>") << outcome;
    EXPECT_EQ(row("registry_pools", pool, "status"), "deleted") << outcome;
  }
  // A failed seed leaves deleted caches and volumes alone too.
  const std::string vol = sql_->insertVolume(app_, "deleted", agent_->nodeID());
  const std::string cache = sql_->insertServiceRow("caches", app_, std::nullopt, "deleted", vol);
  const std::string seed = sql_->insertTask(agent_->nodeID(), "seed_cache", R"({"volume_id":")" + vol + R"("})");
  // A failed seed on a deleted volume changes neither the cache nor the volume, and a late create
  // success does not mark the volume ready.
  expectOK(agent_->report(seed, "failed"), "seed failed");
  EXPECT_EQ(row("caches", cache, "status"), "deleted");
  EXPECT_EQ(volume(vol, "status"), "deleted");
  const std::string create = sql_->insertTask(agent_->nodeID(), "create_volume", R"({"volume_id":")" + vol + R"("})");
  expectOK(agent_->report(create, "succeeded"), "late create");
  EXPECT_EQ(volume(vol, "status"), "deleted");
}

TEST_F(TaskOutcomes, ServiceOutcomes) {
  // promote_cache
  const std::string cacheApp = sql_->insertApp(tenant_, "cache-app");
  const std::string primary = sql_->insertServiceRow("caches", cacheApp, std::nullopt, "running");
  const std::string lone = sql_->insertServiceRow("caches", cacheApp, std::nullopt, "running");
  const std::string failedPromote =
      sql_->insertTask(agent_->nodeID(), "promote_cache", R"({"cache_id":")" + primary + R"("})");
  // A failed promotion logs cache_failover_failed under the tenant, with the error and the cache
  // id in the payload.
  expectOK(agent_->report(failedPromote, "failed", {{"error", "replica lagging"}}), "promote failed");
  EXPECT_EQ(events("cache_failover_failed"),
            std::vector<std::string>{tenant_ + "|{\"error\": \"replica lagging\", \"cache_id\": \"" + primary + "\"}"});
  const std::string before = sql_->value("SELECT updated_at::text FROM caches WHERE id = $1", {lone});
  const std::string okPromote =
      sql_->insertTask(agent_->nodeID(), "promote_cache", R"({"cache_id":")" + lone + R"("})");
  // A successful promotion of a cache without replica_of leaves its row untouched, so updated_at
  // is unchanged, while the task itself succeeds.
  expectOK(agent_->report(okPromote, "succeeded"), "promote without replica_of");
  EXPECT_EQ(sql_->value("SELECT updated_at::text FROM caches WHERE id = $1", {lone}), before);
  EXPECT_EQ(task(okPromote, "status"), "succeeded");

  // secrets_raft_join
  auto [d, boot] = placed(app_);
  // The boot succeeds first, so the deployment is running with an ip before the join task refers
  // to it.
  expectOK(agent_->report(boot, "succeeded", {{"vm_ip", "10.240.0.4"}}), "boot");
  const std::string pool = sql_->insertServiceRow("secrets_pools", app_, d, "running");
  // The fourth argument ties the join task to deployment d, through which it reaches the pool.
  const std::string join = sql_->insertTask(agent_->nodeID(), "secrets_raft_join", "{}", d);
  expectOK(agent_->report(join, "failed", {{"error", "no quorum"}}), "join failed");
  // A failed join leaves cluster_joined false and logs an event with no tenant. A later success on
  // the same task sets it true and logs secrets_raft_joined.
  EXPECT_EQ(row("secrets_pools", pool, "cluster_joined"), "false");
  EXPECT_EQ(events("secrets_raft_join_failed"),
            std::vector<std::string>{"<null>|{\"error\": \"no quorum\", \"pool_id\": \"" + pool + "\"}"});
  expectOK(agent_->report(join, "succeeded"), "joined");
  EXPECT_EQ(row("secrets_pools", pool, "cluster_joined"), "true");
  EXPECT_EQ(events("secrets_raft_joined"), std::vector<std::string>{"<null>|{\"pool_id\": \"" + pool + "\"}"});
}

}  // namespace
}  // namespace quorvel
