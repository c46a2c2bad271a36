// Rollouts against a real database: planning, batches of update_component
// tasks, the operator's pause, cancel and rollback, and the list.
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/noc/releases/release_fixture.h"

namespace quorvel::api::noc::releases {
namespace {

// Casting to unsigned char keeps toupper's argument in range for bytes above 127.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Every test here starts with one published gateway 1.2.3 release, whose id is release_.
class RolloutsTest : public ReleaseFixture {
 protected:
  void SetUp() override {
    // Base SetUp runs first, because publish needs the token row that it inserts.
    ReleaseFixture::SetUp();
    release_ = publish("gateway", "1.2.3");
  }

  // Defaults are batch 1 and no canary, and the hosts go in as a JSON array in the order given.
  // Returns the new id, or an empty string if creation failed.
  std::string plan(const std::vector<std::string>& hosts, int batch = 1, int canary = 0) {
    Answer a = post("/v1/noc/rollouts", {{"release_id", release_},
                                         {"datacenter_id", kDefaultDC},
                                         {"host_ids", hosts},
                                         {"batch_size", batch},
                                         {"canary_count", canary}});
    EXPECT_EQ(a.status, 201) << a.body;
    return a.body.value("id", "");
  }
  // id is passed unchecked, so a malformed id such as "nope" reaches the server.
  Answer act(const std::string& id, const std::string& what, const std::string& body = "") {
    return call("POST", "/v1/noc/rollouts/" + id + "/" + what, body);
  }
  // Columns are node, status, payload as text, error, and whether finished_at is set. Ordering by
  // creation and then by node keeps the row order fixed.
  db::Result tasksOf(const std::string& rollout) {
    return sql("SELECT node_id, status, payload::text, error, finished_at IS NOT NULL FROM tasks "
               "WHERE rollout_id = $1 ORDER BY created_at, node_id",
               {rollout});
  }
  // Reads row 0, so the rollout must exist.
  std::string state(const std::string& id) {
    return sql("SELECT state FROM rollouts WHERE id = $1", {id}).str(0, 0);
  }
  json progress(const std::string& id) {
    return json::parse(sql("SELECT progress::text FROM rollouts WHERE id = $1", {id}).str(0, 0));
  }
  // The host's agent reports on its task of the rollout.
  int report(const std::string& rollout, const std::string& host, const std::string& status,
             const std::string& error = "") {
    db::Result task = sql("SELECT id FROM tasks WHERE rollout_id = $1 AND node_id = $2", {rollout, host});
    EXPECT_EQ(task.rows(), 1) << host;
    if (task.rows() != 1) return 0;
    return reportTask(task.str(0, 0), host, status, error);
  }
  // Through the agent route, with the host's own token.
  int reportTask(const std::string& task, const std::string& host, const std::string& status,
                 const std::string& error = "") {
    // Each report stores the SHA-256 of this per-host token text as the node's token_hash;
    // repeating it writes the same value.
    const std::string token = "node-token-" + host;
    sql("UPDATE nodes SET token_hash = sha256(convert_to($2, 'UTF8')) WHERE id = $1", {host, token});
    json body{{"status", status}};
    // An error key is sent only when one is given.
    if (!error.empty()) body["error"] = error;
    testroutes::Call c;
    c.method = "POST";
    c.path = "/agent/tasks/" + task + "/status";
    c.body = body.dump();
    c.headers = {{"Authorization", "Bearer " + token}};
    // Agent routes are on the internal listener.
    return h_.call(h_.mux("internal"), c).status;
  }
  // The calls at the same moment, each on a thread of its own; their statuses.
  std::vector<int> atOnce(const std::vector<std::function<int()>>& calls) {
    // The latch counts the calls, so no call starts until every thread has arrived.
    std::latch start(static_cast<std::ptrdiff_t>(calls.size()));
    std::vector<int> statuses(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // i is copied per thread, and each thread writes only its own slot; join finishes every
      // write before the vector is returned.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        statuses[i] = calls[i]();
      });
    }
    for (auto& t : threads) t.join();
    return statuses;
  }

  std::string release_;
};

TEST_F(RolloutsTest, CanaryThenBatchesUntilSucceeded) {
  const std::string h1 = host(), h2 = host(), h3 = host();
  // h1 in capitals is a duplicate, so four ids give three targets in first-seen order.
  Answer created = post("/v1/noc/rollouts", {{"release_id", release_},
                                             {"datacenter_id", kDefaultDC},
                                             {"host_ids", json::array({h1, upper(h1), h2, h3})},
                                             {"batch_size", 0},
                                             {"canary_count", 1}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body["targets"], 3);
  const std::string id = created.body["id"];
  db::Result row = sql("SELECT strategy::text, state, targets::text FROM rollouts WHERE id = $1", {id});
  // A batch size of 0 is stored as 1, and the release's component and version are copied into the
  // strategy.
  EXPECT_EQ(json::parse(row.str(0, 0)),
            (json{{"batch_size", 1}, {"canary_count", 1}, {"component", "gateway"}, {"version", "1.2.3"}}));
  EXPECT_EQ(row.str(0, 1), "planned");
  EXPECT_EQ(json::parse(row.str(0, 2)), (json{h1, h2, h3}));
  // Planning alone sets the desired version on every target.
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE version_desired = '1.2.3'").i64(0, 0), 3);

  struct Step {
    const char* state;
    std::string host;
    int remaining;
  } steps[] = {{"canary", h1, 2}, {"rolling", h2, 1}, {"rolling", h3, 0}};
  for (const Step& step : steps) {
    Answer a = act(id, "advance");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, (json{{"state", step.state}, {"issued", 1}, {"batch", json::array({step.host})}, {"remaining", step.remaining}}));
  }
  // Nothing is left to issue, but no host has reported yet.
  Answer waiting = act(id, "advance");
  EXPECT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.body, (json{{"state", "rolling"}}));
  EXPECT_EQ(state(id), "rolling");

  db::Result tasks = tasksOf(id);
  ASSERT_EQ(tasks.rows(), 3);
  std::set<std::string> hosts;
  for (int i = 0; i < tasks.rows(); ++i) {
    hosts.insert(tasks.str(i, 0));
    EXPECT_EQ(tasks.str(i, 1), "pending");
    // Each payload carries the release's fields and signature, but not os, arch or the public key.
    EXPECT_EQ(json::parse(tasks.str(i, 2)), (json{{"component", "gateway"},
                                                  {"version", "1.2.3"},
                                                  {"sha256", std::string(64, 'a')},
                                                  {"bytes", 1024},
                                                  {"artifact_uri", "https://x/y"},
                                                  {"signature", key_.signHex(canonicalOf(releaseBody()))},
                                                  {"signing_key_id", "k1"},
                                                  {"protocol_min", 1},
                                                  {"protocol_max", 1}}));
  }
  EXPECT_EQ(hosts, (std::set<std::string>{h1, h2, h3}));
  // All three succeed, so the next advance ends the rollout.
  for (const std::string& h : {h1, h2, h3}) EXPECT_EQ(report(id, h, "succeeded"), 200);
  Answer done = act(id, "advance");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, (json{{"state", "succeeded"}}));
  // Five advances left three advance audit rows, and planning left one.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'noc.rollout.advance'").i64(0, 0), 3);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'noc.rollout.plan'").i64(0, 0), 1);
  Answer after = act(id, "advance");
  EXPECT_EQ(after.status, 409);
  EXPECT_EQ(after.error(), "rollout is terminal (succeeded)");
}

TEST_F(RolloutsTest, ClampsAndClusterTargets) {
  // Four hosts in the default cluster: ready, draining, new and dead.
  const std::string ready = host(), draining = host(kDefaultCluster, "draining");
  host(kDefaultCluster, "new");
  host(kDefaultCluster, "dead");
  Answer a = post("/v1/noc/rollouts", {{"release_id", release_},
                                       {"datacenter_id", kDefaultDC},
                                       {"host_ids", json::array({upper(ready)})},
                                       {"cluster_ids", json::array({kDefaultCluster})},
                                       {"batch_size", 10},
                                       {"canary_count", 4}});
  ASSERT_EQ(a.status, 201) << a.body;
  // Two targets: the ready host, also named in capitals, and the draining one; the new and dead
  // hosts are left out.
  EXPECT_EQ(a.body["targets"], 2);
  const std::string id = a.body["id"];
  // A batch of 10 is clamped to the target count, 2.
  EXPECT_EQ(json::parse(sql("SELECT strategy::text FROM rollouts WHERE id = $1", {id}).str(0, 0))["batch_size"], 2);
  Answer first = act(id, "advance");
  EXPECT_EQ(first.body["state"], "rolling") << "a canary above the target count is none";
  // The first advance issues both hosts as one batch.
  EXPECT_EQ(first.body["issued"], 2);
  // The draining host's task waits in the queue until the host is ready again.
  EXPECT_EQ(sql("SELECT count(*) FROM tasks WHERE node_id = $1 AND status = 'pending'", {draining}).i64(0, 0), 1);
}

TEST_F(RolloutsTest, CreationRefusals) {
  const std::string otherDC = datacenter(), otherCluster = cluster(otherDC);
  const std::string loose = host(""), elsewhere = host(otherCluster), here = host();
  const std::string emptyCluster = cluster(kDefaultDC);
  host(emptyCluster, "new");
  // Release and datacenter ids are checked before any lookup, and a bad id anywhere in host_ids
  // refuses the whole plan. An unknown datacenter shows up as its hosts not belonging to it. A
  // cluster holding only new hosts yields no targets.
  struct Case {
    const char* name;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"bad release", {{"release_id", "x"}, {"datacenter_id", kDefaultDC}}, 400, "bad release_id"},
      {"bad datacenter", {{"release_id", release_}, {"datacenter_id", "x"}}, 400, "bad datacenter_id"},
      {"unknown release", {{"release_id", auth::newUUID()}, {"datacenter_id", kDefaultDC}}, 404, "release not found"},
      {"bad host", {{"release_id", release_}, {"datacenter_id", kDefaultDC}, {"host_ids", json::array({here, "h"})}}, 400,
       "bad host id"},
      {"bad cluster", {{"release_id", release_}, {"datacenter_id", kDefaultDC}, {"cluster_ids", json::array({"c"})}}, 400,
       "bad cluster id"},
      {"cluster elsewhere",
       {{"release_id", release_}, {"datacenter_id", kDefaultDC}, {"cluster_ids", json::array({otherCluster})}}, 400,
       "cluster not in this datacenter"},
      {"unknown cluster",
       {{"release_id", release_}, {"datacenter_id", kDefaultDC}, {"cluster_ids", json::array({auth::newUUID()})}}, 400,
       "cluster not in this datacenter"},
      {"host without cluster", {{"release_id", release_}, {"datacenter_id", kDefaultDC}, {"host_ids", json::array({loose})}},
       400, "host not in this datacenter: " + loose},
      {"host elsewhere", {{"release_id", release_}, {"datacenter_id", kDefaultDC}, {"host_ids", json::array({elsewhere})}}, 400,
       "host not in this datacenter: " + elsewhere},
      {"unknown datacenter", {{"release_id", release_}, {"datacenter_id", auth::newUUID()}, {"host_ids", json::array({here})}},
       400, "host not in this datacenter: " + here},
      {"nothing", {{"release_id", release_}, {"datacenter_id", kDefaultDC}}, 400, "no targets"},
      {"cluster of new hosts",
       {{"release_id", release_}, {"datacenter_id", kDefaultDC}, {"cluster_ids", json::array({emptyCluster})}}, 400, "no targets"},
  };
  for (const Case& c : cases) {
    Answer a = post("/v1/noc/rollouts", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.error(), c.error) << c.name;
  }
  // No refusal creates a rollout or sets any desired version.
  EXPECT_EQ(sql("SELECT count(*) FROM rollouts").i64(0, 0), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE version_desired <> ''").i64(0, 0), 0);
}

TEST_F(RolloutsTest, CancelAndRollbackEndOnlyTheirOwnTasks) {
  // Batch 1 with no canary: a's advance issues one of its two hosts, and b's issues its only host.
  const std::string a = plan({host(), host()}), b = plan({host()});
  ASSERT_EQ(act(a, "advance").status, 200);
  ASSERT_EQ(act(b, "advance").status, 200);
  // One task of A already in an agent's hands stays as it is.
  const std::string claimed = host();
  // Inserted as claimed, as if an agent already held it; tasksOf(a) then returns this task and the
  // pending one.
  sql("INSERT INTO tasks (id, node_id, type, status, rollout_id) VALUES ($1, $2, 'update_component', 'claimed', $3)",
      {auth::newUUID(), claimed, a});

  Answer cancelled = act(a, "cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.body, (json{{"state", "cancelled"}}));
  db::Result ta = tasksOf(a);
  ASSERT_EQ(ta.rows(), 2);
  for (int i = 0; i < ta.rows(); ++i) {
    // Cancel ends only pending tasks: the claimed one keeps its status, while the pending one
    // fails with an error and finished_at set.
    if (ta.str(i, 0) == claimed) {
      EXPECT_EQ(ta.str(i, 1), "claimed");
    } else {
      EXPECT_EQ(ta.str(i, 1), "failed");
      EXPECT_EQ(ta.str(i, 3), "rollout cancelled");
      EXPECT_TRUE(ta.boolean(i, 4));
    }
  }
  EXPECT_EQ(tasksOf(b).str(0, 1), "pending");

  // Once a rollout is cancelled, advance, pause and a second cancel all get 409.
  for (const char* what : {"advance", "pause", "cancel"}) {
    Answer again = act(a, what);
    EXPECT_EQ(again.status, 409) << what;
    EXPECT_EQ(again.error(), "rollout is terminal (cancelled)") << what;
  }
  EXPECT_EQ(state(a), "cancelled");

  Answer rolledBack = act(b, "rollback");
  EXPECT_EQ(rolledBack.status, 200);
  EXPECT_EQ(rolledBack.body, (json{{"state", "rolled_back"}}));
  EXPECT_EQ(tasksOf(b).str(0, 1), "failed");
  EXPECT_EQ(tasksOf(b).str(0, 3), "rollout rolled back");
  // Rollback records its reason in pause_reason.
  EXPECT_EQ(sql("SELECT pause_reason FROM rollouts WHERE id = $1", {b}).str(0, 0),
            "rolled back by operator; re-deploy previous release via new rollout");
  Answer twice = act(b, "rollback");
  EXPECT_EQ(twice.status, 409);
  // A second rollback is refused with its own hint.
  EXPECT_EQ(twice.error(), "rollout is terminal (rolled_back); plan a new rollout to revert");

  const std::string unknown = auth::newUUID();
  // An unknown UUID gets 404 for every action, while an id that is not a UUID is refused as
  // malformed before any lookup.
  for (const char* what : {"advance", "pause", "cancel", "rollback"}) {
    Answer none = act(unknown, what);
    EXPECT_EQ(none.status, 404) << what;
    EXPECT_EQ(none.error(), "rollout not found") << what;
    EXPECT_EQ(act("nope", what).error(), "bad rollout id") << what;
  }
  // Neither kind of failed lookup writes audit. The refused repeats add nothing either, leaving
  // one cancel row and one rollback row.
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE target_id = $1", {unknown}).i64(0, 0), 0);
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action IN ('noc.rollout.cancel', 'noc.rollout.rollback')")
                .i64(0, 0),
            2);
}

TEST_F(RolloutsTest, PauseReasonsAndResume) {
  const std::string id = plan({host(), host()});
  // Pausing an already paused rollout is allowed. An empty, non-JSON or blank reason becomes the
  // default; any other reason is stored as sent, spaces kept.
  for (const auto& [body, reason] : std::vector<std::pair<std::string, std::string>>{
           {"", "paused by operator"},
           {"not json", "paused by operator"},
           {R"({"reason":"  "})", "paused by operator"},
           {R"({"reason":" disk alarm "})", " disk alarm "}}) {
    Answer a = act(id, "pause", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.body, (json{{"state", "paused"}}));
    EXPECT_EQ(sql("SELECT pause_reason FROM rollouts WHERE id = $1", {id}).str(0, 0), reason) << body;
  }
  // A paused rollout continues with the hosts still pending; the reason
  // stays until the rollout ends.
  Answer resumed = act(id, "advance");
  EXPECT_EQ(resumed.body["state"], "rolling");
  EXPECT_EQ(sql("SELECT pause_reason FROM rollouts WHERE id = $1", {id}).str(0, 0), " disk alarm ");
}

TEST_F(RolloutsTest, FailedHostsStopTheAdvance) {
  const std::string h = host();
  const std::string id = plan({h, host()});
  // The failed list is set by hand in the stored progress, before any advance.
  sql("UPDATE rollouts SET progress = jsonb_set(progress, '{failed}', $2::jsonb) WHERE id = $1",
      {id, json::array({h}).dump()});
  Answer a = act(id, "advance");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "rollout has failed hosts; fix or cancel before advancing");
  EXPECT_EQ(state(id), "failed");
  // The refused advance issued nothing.
  EXPECT_EQ(sql("SELECT count(*) FROM tasks").i64(0, 0), 0);
}

// Two hosts, canary 1, batch 1: the second host's update fails.
TEST_F(RolloutsTest, AFailedUpdateStopsTheRolloutUntilTheHostSucceeds) {
  const std::string h1 = host(), h2 = host();
  const std::string id = plan({h1, h2}, 1, 1);
  ASSERT_EQ(act(id, "advance").body["state"], "canary");
  // running does not count as done; only succeeded moves h1 into done.
  EXPECT_EQ(report(id, h1, "running"), 200);
  EXPECT_EQ(progress(id)["done"], json::array());
  EXPECT_EQ(report(id, h1, "succeeded"), 200);
  EXPECT_EQ(progress(id)["done"], json::array({h1}));
  ASSERT_EQ(act(id, "advance").body["batch"], json::array({h2}));

  // h2 has not reported: the rollout goes on as it is.
  Answer inFlight = act(id, "advance");
  EXPECT_EQ(inFlight.status, 200);
  EXPECT_EQ(inFlight.body, (json{{"state", "rolling"}}));
  EXPECT_EQ(state(id), "rolling");

  EXPECT_EQ(report(id, h2, "failed", "sha256 mismatch"), 200);
  // Two batches, the canary and h2; pending is empty because both hosts are issued.
  EXPECT_EQ(progress(id), (json{{"targets", json::array({h1, h2})},
                                {"done", json::array({h1})},
                                {"failed", json::array({h2})},
                                {"pending", json::array()},
                                {"batches", 2}}));
  Answer refused = act(id, "advance");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "rollout has failed hosts; fix or cancel before advancing");
  EXPECT_EQ(state(id), "failed");
  Answer list = call("GET", "/v1/noc/rollouts");
  EXPECT_EQ(list.body[0]["progress"]["failed"], json::array({h2}));
  EXPECT_EQ(sql("SELECT status || ':' || error FROM tasks WHERE rollout_id = $1 AND node_id = $2", {id, h2}).str(0, 0),
            "failed:sha256 mismatch");

  // The agent tries again and the update goes through.
  EXPECT_EQ(report(id, h2, "succeeded"), 200);
  EXPECT_EQ(progress(id)["done"], json::array({h1, h2}));
  EXPECT_EQ(progress(id)["failed"], json::array());
  Answer done = act(id, "advance");
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, (json{{"state", "succeeded"}}));
}

// A host is in at most one list: the one of its latest outcome.
TEST_F(RolloutsTest, TheLatestOutcomeOfAHostIsTheOneRecorded) {
  struct Case {
    std::vector<const char*> reports;
    bool done, failed;
  } cases[] = {
      {{"running"}, false, false},
      {{"succeeded"}, true, false},
      {{"failed"}, false, true},
      {{"failed", "succeeded"}, true, false},
      {{"succeeded", "failed"}, false, true},
      {{"succeeded", "succeeded"}, true, false},
      {{"failed", "failed"}, false, true},
  };
  for (const Case& c : cases) {
    const std::string h = host(), other = host();
    // Batch 2 with no canary: the first advance issues both hosts.
    const std::string id = plan({h, other}, 2);
    ASSERT_EQ(act(id, "advance").status, 200);
    // other reports first, so done lists it before h.
    ASSERT_EQ(report(id, other, "succeeded"), 200);
    std::string name;
    for (const char* status : c.reports) {
      name += std::string(status) + " ";
      // Every report carries an error text, succeeded ones too; only the status decides which list
      // the host is in.
      EXPECT_EQ(report(id, h, status, "boom"), 200) << name;
    }
    const json p = progress(id);
    EXPECT_EQ(p["done"], c.done ? json::array({other, h}) : json::array({other})) << name;
    EXPECT_EQ(p["failed"], c.failed ? json::array({h}) : json::array()) << name;
  }

  // An update_component task that no rollout issued changes no rollout.
  const std::string h = host();
  const std::string id = plan({h});
  const json before = progress(id);
  const std::string loose = auth::newUUID();
  // This task has no rollout_id, so its report changes no rollout's progress.
  sql("INSERT INTO tasks (id, node_id, type, status) VALUES ($1, $2, 'update_component', 'claimed')", {loose, h});
  EXPECT_EQ(reportTask(loose, h, "failed", "x"), 200);
  EXPECT_EQ(progress(id), before);
}

// Reports of several hosts at the same moment, with an advance among them:
// the advance keeps what the reports wrote, and no report is lost.
TEST_F(RolloutsTest, ReportsAndAnAdvanceAtOnceLoseNoOutcome) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 8; ++i) hosts.push_back(host());
  // Batch 4: the first advance issues hosts 0 to 3, and the concurrent advance issues hosts 4 to
  // 7.
  const std::string id = plan(hosts, 4);
  ASSERT_EQ(act(id, "advance").status, 200);
  const std::vector<std::string> first(hosts.begin(), hosts.begin() + 4), second(hosts.begin() + 4, hosts.end());

  std::vector<std::function<int()>> calls;
  for (const std::string& h : first) calls.push_back([&, h] { return report(id, h, "succeeded"); });
  calls.push_back([&] { return act(id, "advance").status; });
  // All four reports and the advance answer 200.
  EXPECT_EQ(atOnce(calls), std::vector<int>(5, 200));
  json p = progress(id);
  EXPECT_EQ(std::set<std::string>(p["done"].begin(), p["done"].end()), std::set<std::string>(first.begin(), first.end()));
  EXPECT_EQ(p["failed"], json::array());
  EXPECT_EQ(p["pending"], json::array());
  // Two batches issued and no pending hosts left.
  EXPECT_EQ(p["batches"], 2);

  calls.clear();
  for (std::size_t i = 0; i < second.size(); ++i) {
    // Even indexes succeed and odd ones fail, so second[1] and second[3] end up in failed.
    const char* outcome = i % 2 ? "failed" : "succeeded";
    calls.push_back([&, i, outcome] { return report(id, second[i], outcome, "boom"); });
  }
  EXPECT_EQ(atOnce(calls), std::vector<int>(4, 200));
  p = progress(id);
  // Six done: the four from the first batch plus second[0] and second[2].
  EXPECT_EQ(p["done"].size(), 6u);
  EXPECT_EQ(std::set<std::string>(p["failed"].begin(), p["failed"].end()), (std::set<std::string>{second[1], second[3]}));
}

TEST_F(RolloutsTest, ConcurrentAdvancesIssueEachHostOnce) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 8; ++i) hosts.push_back(host());
  const std::string id = plan(hosts, 1);
  // All eight advances start together.
  std::latch start(8);
  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      statuses[i] = act(id, "advance").status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  // Column 1 counts distinct hosts, so eight means no host got two tasks.
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT node_id) FROM tasks WHERE rollout_id = $1", {id}).i64(0, 1), 8);
  EXPECT_EQ(sql("SELECT count(*) FROM tasks WHERE rollout_id = $1", {id}).i64(0, 0), 8);
  // Each advance issued its own batch of one, eight in all.
  EXPECT_EQ(json::parse(sql("SELECT progress::text FROM rollouts WHERE id = $1", {id}).str(0, 0))["batches"], 8);
}

TEST_F(RolloutsTest, ListShowsProgressAndObservedVersions) {
  // With no rollouts, the list is an empty array.
  EXPECT_EQ(call("GET", "/v1/noc/rollouts").body, json::array());
  const std::string seen = host(), quiet = host();
  sql("UPDATE nodes SET version_observed = '1.2.2' WHERE id = $1", {seen});
  const std::string older = plan({seen});
  // Canary 1: its first advance issues seen only, leaving quiet pending.
  const std::string newer = plan({seen, quiet}, 1, 1);
  act(newer, "advance");
  act(older, "pause", R"({"reason":"hold"})");

  Answer list = call("GET", "/v1/noc/rollouts", "", "public");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 2u);
  const json& first = list.body[0];
  // The list is newest first.
  EXPECT_EQ(first["id"], newer);
  EXPECT_EQ(first["component"], "gateway");
  EXPECT_EQ(first["version"], "1.2.3");
  EXPECT_EQ(first["state"], "canary");
  EXPECT_EQ(first["progress"], (json{{"targets", json::array({seen, quiet})},
                                     {"done", json::array()},
                                     {"failed", json::array()},
                                     {"pending", json::array({quiet})},
                                     {"batches", 1}}));
  // observed maps each target to its observed version, or to an empty string when the host has
  // none.
  EXPECT_EQ(first["observed"], (json{{seen, "1.2.2"}, {quiet, ""}}));
  EXPECT_EQ(first["strategy"]["canary_count"], 1);
  // The older rollout keeps the reason it was paused with.
  EXPECT_EQ(list.body[1]["pause_reason"], "hold");
  EXPECT_TRUE(list.body[1]["created_at"].is_string());
}

}  // namespace
}  // namespace quorvel::api::noc::releases
