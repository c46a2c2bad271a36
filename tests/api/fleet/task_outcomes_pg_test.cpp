// Task outcomes in-process, where the process itself is what is looked at:
// the call of the cache failover completion (through a recording stand-in)
// with its error record, the warnings of steps whose failure is ignored,
// and the process counters.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/api/fleet/task_outcomes.h"
#include "internal/api/services/caches.h"
#include "internal/api/counters.h"
#include "tests/api/route_harness.h"
#include "tests/support/sql_worker.h"

namespace quorvel::testroutes {
namespace {

using testsupport::SqlWorker;

// The node's bearer token; SetUp stores its SHA-256 as this node's token_hash, so every report()
// call authenticates as node_ on the internal agent route.
constexpr const char* kNodeToken = "node-token-of-the-outcome-pg-test";

// Shared between the test body and the completion the server calls: calls collects each (primary,
// replica) pair the server passed in, and failWith makes the next completions throw; mu guards
// both.
struct Recorded {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  std::string failWith;  // empty: succeed
};
// A function-local static, so one instance lives for the whole test binary and survives from test
// to test; SetUp clears it so each test counts calls from zero.
Recorded& recorded() {
  static Recorded r;
  return r;
}

// Installed as api::services::cacheFailoverCompletion; it records its arguments, then throws
// std::runtime_error carrying failWith when that is set. failWith is copied under the lock and
// thrown after the lock_guard's scope closes, so the mutex is released before the exception
// leaves.
async::Task<void> recordingCompletion(api::Server&, ctx::Ctx, std::string primaryID, std::string replicaID) {
  std::string failWith;
  {
    std::lock_guard lock(recorded().mu);
    recorded().calls.emplace_back(primaryID, replicaID);
    failWith = recorded().failWith;
  }
  if (!failWith.empty()) throw std::runtime_error(failWith);
  co_return;
}

class OutcomesInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    sql_ = std::make_unique<SqlWorker>(db_.tdb.url());
    node_ = sql_->insertNode("pg-node");
    // The digest is computed in SQL from the UTF-8 bytes of kNodeToken, so the row matches the
    // token that report() sends.
    sql_->query("UPDATE nodes SET token_hash = sha256(convert_to($2, 'UTF8')) WHERE id = $1", {node_, kNodeToken});
    app_ = sql_->insertApp(sql_->insertTenant("pg-outcomes"), "web");
    // The lookup answers only MAX_ATTEMPTS; every other key yields nullopt and keeps its default.
    // With one attempt, the first failed boot report is final, which the Counters test relies on.
    config::Config cfg = config::FromEnv([](const std::string& k) -> std::optional<std::string> {
      if (k == "MAX_ATTEMPTS") return "1";
      return std::nullopt;
    });
    // Every log line lands in lines_ under mu_, so records() can search what the server logged
    // during a report.
    auto logger = std::make_shared<log::Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    server_ = api::Server::New(db_.pool, logger, cfg);
    // Routes fills both muxes; report() serves through internal_, where the agent status route
    // lives.
    server_->Routes(pub_, internal_);
    // Reset because Recorded is static and would otherwise still hold the previous test's calls
    // and failure text.
    recorded().calls.clear();
    recorded().failWith.clear();
  }
  // The completion hook is a process-wide pointer, so it is put back to the real
  // finishCacheFailover after every test; without this a swapped hook would leak into later tests
  // in the same binary.
  void TearDown() override { api::services::cacheFailoverCompletion = &api::services::finishCacheFailover; }

  // Builds a node status report for one task and serves it to completion on this thread with
  // runBlocking, so the database and the log already show its effects when the response returns.
  http::Response report(const std::string& taskID, const std::string& body) {
    http::Request r;
    r.method = "POST";
    // There is no query string, so path, rawPath and target are all the same value.
    r.path = r.rawPath = r.target = "/agent/tasks/" + taskID + "/status";
    r.host = "localhost";
    r.remoteAddr = "127.0.0.1:40000";
    r.headers.add("Authorization", std::string("Bearer ") + kNodeToken);
    r.setBody(body);
    r.ctx = ctx::Context::background();
    http::Response w;
    async::runBlocking(internal_.serve(w, r));
    return w;
  }
  // Parsing with allow_exceptions false turns a non-JSON line into a discarded value that is not
  // an object, so such lines are skipped instead of throwing; only records whose "msg" equals msg
  // are returned.
  std::vector<nlohmann::json> records(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  std::string bootTask(const std::string& deployment) { return sql_->scheduleDeployment(deployment, node_); }

  Database db_;
  std::unique_ptr<SqlWorker> sql_;
  std::string node_, app_;
  std::shared_ptr<api::Server> server_;
  http::ServeMux pub_, internal_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(OutcomesInProcess, APromotionCompletesTheFailoverAndAFailedCompletionIsOnlyRecorded) {
  // Only this test swaps the hook; TearDown restores it.
  api::services::cacheFailoverCompletion = &recordingCompletion;
  const std::string primary = sql_->insertServiceRow("caches", app_, std::nullopt, "running");
  const std::string replica = sql_->insertServiceRow("caches", app_, std::nullopt, "running");
  // The replica row points at its primary, and the completion is expected to receive (primary,
  // replica) from that link, as the check on calls[0] below shows.
  sql_->query("UPDATE caches SET replica_of = $2 WHERE id = $1", {replica, primary});
  const std::string payload = R"({"cache_id":")" + replica + R"(","deployment_id":"x"})";

  const std::string ok = sql_->insertTask(node_, "promote_cache", payload);
  http::Response w = report(ok, R"({"status":"succeeded"})");
  EXPECT_EQ(w.status, 200);
  ASSERT_EQ(recorded().calls.size(), 1u);
  EXPECT_EQ(recorded().calls[0], std::make_pair(primary, replica));
  EXPECT_TRUE(records("cache failover completion").empty());

  // From here on the completion throws. The report must still answer 200 and mark the task
  // succeeded; the failure shows up only as one ERROR record whose err is the thrown text.
  recorded().failWith = "port 63921 already forwarded";
  const std::string failing = sql_->insertTask(node_, "promote_cache", payload);
  w = report(failing, R"({"status":"succeeded"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":\"true\"}\n");
  EXPECT_EQ(recorded().calls.size(), 2u);
  auto recs = records("cache failover completion");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].value("level", ""), "ERROR");
  EXPECT_EQ(recs[0].value("err", ""), "port 63921 already forwarded");
  EXPECT_EQ(sql_->value("SELECT status FROM tasks WHERE id = $1", {failing}), "succeeded");

  // A deleted promoted row, a cache id that is no UUID, or a failed report:
  // no completion.
  sql_->query("UPDATE caches SET status = 'deleted' WHERE id = $1", {replica});
  // Three reports that must not reach the completion: the promoted row now has status deleted, the
  // cache_id "nope" is not a UUID, and the third report is a failure. Each still answers 200, and
  // the call count stays at 2.
  for (const auto& [taskPayload, status] :
       std::vector<std::pair<std::string, std::string>>{{payload, "succeeded"},
                                                        {R"({"cache_id":"nope"})", "succeeded"},
                                                        {payload, "failed"}}) {
    const std::string t = sql_->insertTask(node_, "promote_cache", taskPayload);
    EXPECT_EQ(report(t, R"({"status":")" + status + R"("})").status, 200);
  }
  EXPECT_EQ(recorded().calls.size(), 2u);
}

TEST_F(OutcomesInProcess, TheCompletionSwapsThePairOnce) {
  const std::string primary = sql_->insertServiceRow("caches", app_, std::nullopt, "running");
  const std::string replica = sql_->insertServiceRow("caches", app_, std::nullopt, "running");
  // Distinct ports on the two rows make the swap visible in pair().
  sql_->query("UPDATE caches SET replica_of = $2, port = 63921 WHERE id = $1", {replica, primary});
  sql_->query("UPDATE caches SET port = 63920 WHERE id = $1", {primary});
  const std::string t = sql_->insertTask(node_, "promote_cache", R"({"cache_id":")" + replica + R"("})");
  EXPECT_EQ(report(t, R"({"status":"succeeded"})").status, 200);
  EXPECT_TRUE(records("cache failover completion").empty());
  // Lists "port:replica_of" for both rows, with '-' when replica_of is NULL. ORDER BY id = $1 DESC
  // sorts true first, so the primary's row comes first. Before the report the result is "63920:-
  // 63921:<primary>"; after it, the ports are swapped and the link is reversed.
  auto pair = [&] {
    return sql_->value("SELECT string_agg(port || ':' || COALESCE(replica_of::text, '-'), ' ' ORDER BY id = $1 DESC) "
                       "FROM caches WHERE id IN ($1, $2)",
                       {primary, replica});
  };
  EXPECT_EQ(pair(), "63921:" + replica + " 63920:-");
  // A repeated report finds the promoted row a primary: nothing more happens.
  EXPECT_EQ(report(t, R"({"status":"succeeded"})").status, 200);
  EXPECT_EQ(pair(), "63921:" + replica + " 63920:-");
  EXPECT_TRUE(records("cache failover completion").empty());
}

// A step whose failure must not hold a report up is ignored, but never
// silently: the failure is a warning naming the step, and the report still
// records its outcome and what the other steps changed.
TEST_F(OutcomesInProcess, AFailedBestEffortStepIsLoggedAndTheReportGoesOn) {
  // The fault is injected only around one report; changed and want check that a table other than
  // the faulted one still took the outcome.
  struct Case {
    std::string task;
    SqlWorker::Fault fault;
    std::string status;  // reported
    std::string step;    // named by the warning
    std::string changed; // a statement showing what the outcome changed anyway
    std::string want;
  };
  // This fixture gives the boot task a databases row to update and the seed task a provisioning
  // cache on a provisioning volume.
  const std::string d = sql_->insertDeployment(app_);
  sql_->insertServiceRow("databases", app_, d);
  const std::string volume = sql_->insertVolume(app_, "provisioning", node_);
  sql_->insertServiceRow("caches", app_, std::nullopt, "provisioning", volume);
  const std::string boot = bootTask(d);
  const std::string seed = sql_->insertTask(node_, "seed_cache", R"({"volume_id":")" + volume + R"("})");
  // In the first case, updates to databases fail while a boot succeeds, yet the deployment must
  // still become running. In the second, updates to caches fail while a seed fails, yet the volume
  // must still become degraded.
  const std::vector<Case> cases = {
      {boot, {.table = "databases", .event = "UPDATE"}, "succeeded", "boot_vm succeeded: service rows running",
       "SELECT status FROM deployments WHERE id = '" + d + "'", "running"},
      {seed, {.table = "caches", .event = "UPDATE"}, "failed", "seed_cache failed: restored cache degraded",
       "SELECT status FROM volumes WHERE id = '" + volume + "'", "degraded"},
  };
  for (const Case& c : cases) {
    // The fault is cleared right after the report, so the test's own checking queries below are
    // not hit by it.
    sql_->injectFault(c.fault);
    http::Response w = report(c.task, R"({"status":")" + c.status + R"(","vm_ip":"10.240.0.3"})");
    sql_->clearFaults();
    EXPECT_EQ(w.status, 200) << c.step << ": " << w.body;
    EXPECT_EQ(sql_->value("SELECT status FROM tasks WHERE id = $1", {c.task}), c.status) << c.step;
    EXPECT_EQ(sql_->value(c.changed), c.want) << c.step;
    // At least one warning must name this step, and every warning that names it must be at WARN
    // level and carry the injected error text.
    bool logged = false;
    for (const nlohmann::json& rec : records("best-effort step failed")) {
      if (rec.value("step", "") != c.step) continue;
      logged = true;
      EXPECT_EQ(rec.value("level", ""), "WARN");
      EXPECT_NE(rec.value("err", "").find("injected fault"), std::string::npos) << rec.dump();
    }
    EXPECT_TRUE(logged) << "no warning names " << c.step;
  }
}

TEST_F(OutcomesInProcess, Counters) {
  using namespace api::counters;
  // The counters are process-wide, so other tests may already have moved them; only the difference
  // from these starting values is checked.
  const auto running0 = deploymentsRunning.load(), failedTasks0 = tasksFailedTotal.load(),
             failedDeployments0 = deploymentsFailedTotal.load();

  const std::string d = sql_->insertDeployment(app_);
  const std::string t = bootTask(d);
  // The same boot task is reported succeeded twice, and each report adds one to
  // deploymentsRunning.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(report(t, R"({"status":"succeeded","vm_ip":"10.240.0.2"})").status, 200);
  EXPECT_EQ(deploymentsRunning.load() - running0, 2u) << "a repeated report counts again";

  // MAX_ATTEMPTS is 1 here: the first failure is final and counted.
  const std::string d2 = sql_->insertDeployment(app_);
  const std::string t2 = bootTask(d2);
  // A failed boot is final because MAX_ATTEMPTS is 1, so the task counter, the deployment counter
  // and the deployment's status all move on this single report.
  EXPECT_EQ(report(t2, R"({"status":"failed"})").status, 200);
  EXPECT_EQ(tasksFailedTotal.load() - failedTasks0, 1u);
  EXPECT_EQ(deploymentsFailedTotal.load() - failedDeployments0, 1u);
  EXPECT_EQ(sql_->value("SELECT status FROM deployments WHERE id = $1", {d2}), "failed");

  // Other types' failures are not task failures of this counter.
  const std::string vol = sql_->insertTask(node_, "create_volume");
  EXPECT_EQ(report(vol, R"({"status":"failed"})").status, 200);
  EXPECT_EQ(tasksFailedTotal.load() - failedTasks0, 1u);
}

}  // namespace
}  // namespace quorvel::testroutes
