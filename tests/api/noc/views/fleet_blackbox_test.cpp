// The fleet view through the real binary: the local cards and their health,
// the attention list, the rollouts, silences and busiest applications; a
// connected datacenter scripted to fail in each way it can; and real
// instances as each other's remote datacenters.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "internal/auth/tokens.h"
#include "tests/api/noc/instance_blackbox.h"
#include "tests/api/noc/operator_blackbox.h"
#include "tests/support/fake_remote.h"
#include "tests/support/quick_outbound.h"
#include "tests/support/sql_worker.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpResult;
using testsupport::httpRequest;
using testsupport::SqlWorker;

// Master keys for the hub and, in the two-instance test, for the remote. The two keys differ.
constexpr const char* kMasterKey = "hub-master-key-0123456789abcdefg";
constexpr const char* kOtherMasterKey = "remote-master-key-0123456789abcd";
// Id of the datacenter that a freshly seeded database holds, which the fleet shows with slug
// default.
constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";

// The 19 keys of a locally computed datacenter card, in the order the answer writes them.
const std::vector<std::string> kCardKeys = {
    "id",           "slug",           "name",           "status",        "clusters",           "nodes_ready",
    "nodes_total",  "vms",            "capacity_vms",   "deployments_running", "active_critical", "active_warning",
    "open_incidents", "req_per_s_15m", "telemetry",     "queue_pending", "oldest_pending_s",   "avg_lat_ms_15m",
    "uptime_30d"};
// Keys of the card written for a connected datacenter whose fleet could not be read, in written
// order.
const std::vector<std::string> kUnreachableKeys = {"id", "slug", "name", "status", "source", "telemetry", "note"};

// Returns key names in nlohmann::json's sorted order, so it is used only where the order does not
// matter.
std::vector<std::string> keysOf(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// nlohmann::json sorts keys; the order an answer gave them is read from its text.
std::vector<std::string> keysInOrder(const std::string& text) {
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order of the text, which is what the order checks compare.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// Starts the real binary for each test through OperatorBlackbox, with a master key and
// quickOutbound's short outbound limits. Each test seeds the binary's database through a
// SqlWorker.
class Fleet : public testsupport::OperatorBlackbox {
 protected:
  void SetUp() override {
    start({{"QUORVEL_MASTER_KEY", kMasterKey}}, testsupport::quickOutbound());
    // A fatal failure inside start does not end SetUp by itself. Stopping here keeps the tests off
    // a server that never came up.
    ASSERT_FALSE(HasFatalFailure());
    sql_ = std::make_unique<SqlWorker>(tdb_.url());
  }

  // The fleet view, requested as the admin on the noc port.
  HttpResult fleet() { return httpRequest("GET", noc("/v1/noc/fleet"), as(admin_, ports_.noc)); }

  // Inserts a datacenter with a fresh id and uses the slug, upper-cased, as its name, so gru is
  // named GRU.
  std::string datacenter(const std::string& slug) {
    const std::string id = auth::newUUID();
    sql_->query("INSERT INTO datacenters (id, slug, name) VALUES ($1, $2, upper($2))", {id, slug});
    return id;
  }
  // Inserts an alert titled 'T ' plus its fingerprint and last seen minutesAgo minutes back. That
  // time orders the attention list within a severity.
  void alert(const std::string& datacenterID, const std::string& severity, int minutesAgo,
             const std::string& fingerprint) {
    sql_->query("INSERT INTO alerts (id, datacenter_id, fingerprint, title, severity, last_seen_at) "
                "VALUES (gen_random_uuid(), $1, $2, 'T ' || $2, $3, now() - make_interval(mins => $4::int))",
                {datacenterID, fingerprint, severity, std::to_string(minutesAgo)});
  }

  std::unique_ptr<SqlWorker> sql_;
};

TEST_F(Fleet, SeededDatabaseWithoutNodesAndWithoutDatacenters) {
  HttpResult got = fleet();
  ASSERT_EQ(got.status, 200) << got.body;
  // Top-level keys are checked in the order of the text, which keysInOrder preserves.
  EXPECT_EQ(keysInOrder(got.body), (std::vector<std::string>{"at", "health", "control_plane", "datacenters",
                                                             "attention", "top_apps", "rollouts_in_flight",
                                                             "silenced_fingerprints"}));
  json body = got.json();
  // at is a UTC timestamp to the second, ending in Z.
  EXPECT_TRUE(std::regex_match(body["at"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << body["at"];
  EXPECT_EQ(body["health"], "healthy");
  EXPECT_EQ(body["control_plane"], (json{{"db_role", "primary"}, {"replication_lag_s", nullptr}}));
  ASSERT_EQ(body["datacenters"].size(), 1u);
  const std::string cardText = nlohmann::ordered_json::parse(got.body)["datacenters"][0].dump();
  EXPECT_EQ(keysInOrder(cardText), kCardKeys);
  // The name comes from the answer itself, so only its presence is checked. Every count is 0,
  // figures without data are null, telemetry is unknown and uptime is 1.
  EXPECT_EQ(body["datacenters"][0],
            (json{{"id", kDefaultDatacenter}, {"slug", "default"}, {"name", body["datacenters"][0]["name"]},
                  {"status", "active"}, {"clusters", 1}, {"nodes_ready", 0}, {"nodes_total", 0}, {"vms", 0},
                  {"capacity_vms", 0}, {"deployments_running", 0}, {"active_critical", 0}, {"active_warning", 0},
                  {"open_incidents", 0}, {"req_per_s_15m", nullptr}, {"telemetry", "unknown"},
                  {"queue_pending", 0}, {"oldest_pending_s", nullptr}, {"avg_lat_ms_15m", nullptr},
                  {"uptime_30d", 1}}));
  for (const char* list : {"attention", "top_apps", "rollouts_in_flight", "silenced_fingerprints"})
    EXPECT_EQ(body[list], json::array()) << list;

  // Without any datacenter there is no card and so no health; an incident
  // that names no datacenter still needs attention.
  sql_->query("INSERT INTO incidents (id, severity, title) VALUES (gen_random_uuid(), 'info', 'bare')");
  sql_->query("DELETE FROM tenants");  // the seeded tenant and its project hold the default cluster
  sql_->query("DELETE FROM datacenters");
  got = fleet();
  ASSERT_EQ(got.status, 200) << got.body;
  body = got.json();
  EXPECT_EQ(body["datacenters"], json::array());
  // With no card there is nothing to judge health by, so health is unknown rather than healthy.
  EXPECT_EQ(body["health"], "unknown");
  ASSERT_EQ(body["attention"].size(), 1u);
  EXPECT_EQ(body["attention"][0]["kind"], "incident");
  EXPECT_EQ(body["attention"][0]["severity"], "info");
  // A missing datacenter or cluster is written as an empty string, not null.
  EXPECT_EQ(body["attention"][0]["datacenter"], "");
  EXPECT_EQ(body["attention"][0]["cluster"], "");
}

TEST_F(Fleet, HealthAndAttentionFollowTheAlertsOfEveryDatacenter) {
  alert(kDefaultDatacenter, "warning", 1, "disk");
  // A single warning anywhere turns health from healthy to attention.
  EXPECT_EQ(fleet().json()["health"], "attention");

  // A critical alert decides, whether its datacenter sorts before or after
  // the one with the warning.
  for (const char* slug : {"aaa", "zzz"}) {
    SCOPED_TRACE(slug);
    const std::string other = datacenter(slug);
    alert(other, "critical", 2, "power");
    json body = fleet().json();
    EXPECT_EQ(body["health"], "critical");
    ASSERT_EQ(body["datacenters"].size(), 2u);
    EXPECT_EQ(body["datacenters"][slug == std::string("aaa") ? 0 : 1]["active_critical"], 1);
    // Removing the datacenter again leaves only the default for the next pass and for the rest of
    // the test.
    sql_->query("DELETE FROM datacenters WHERE id = $1", {other});
  }

  // Thirty active alerts (10 critical, 20 warning) and an info incident:
  // 25 items, critical first, newest first within a severity.
  sql_->query("DELETE FROM alerts");
  // i % 3 == 0 makes f0, f3 through f27 critical. The alert for i is 30 - i minutes old, so a
  // larger i is newer.
  for (int i = 0; i < 30; ++i)
    alert(kDefaultDatacenter, i % 3 == 0 ? "critical" : "warning", 30 - i, "f" + std::to_string(i));
  sql_->query("INSERT INTO incidents (id, datacenter_id, severity, title) "
              "VALUES (gen_random_uuid(), $1, 'info', 'noted')",
              {kDefaultDatacenter});
  json body = fleet().json();
  EXPECT_EQ(body["health"], "critical");
  const json& items = body["attention"];
  ASSERT_EQ(items.size(), 25u);
  std::vector<std::string> got;
  for (const json& item : items) got.push_back(item["id"]);
  std::vector<std::string> want;
  // Ten critical ids from f27 down, then warnings from f29 down (skipping multiples of 3) until
  // there are 25. The last item is f8, and the incident is cut off.
  for (int i = 27; i >= 0; i -= 3) want.push_back("f" + std::to_string(i));  // critical, newest first
  for (int i = 29; want.size() < 25; --i)
    if (i % 3 != 0) want.push_back("f" + std::to_string(i));
  EXPECT_EQ(got, want);
  // Each attention item writes its keys in this order.
  EXPECT_EQ(keysInOrder(nlohmann::ordered_json::parse(fleet().body)["attention"][0].dump()),
            (std::vector<std::string>{"kind", "id", "title", "severity", "state", "datacenter", "cluster", "at"}));
  EXPECT_EQ(items[0]["datacenter"], "default");
  EXPECT_EQ(items[0]["title"], "T f27");

  // With fewer alerts the info incident shows, last.
  sql_->query("DELETE FROM alerts WHERE severity = 'warning'");
  body = fleet().json();
  // Ten critical alerts and the incident.
  ASSERT_EQ(body["attention"].size(), 11u);
  EXPECT_EQ(body["attention"][10]["kind"], "incident");
  EXPECT_EQ(body["attention"][10]["severity"], "info");
}

TEST_F(Fleet, CardFiguresRolloutsSilencesAndBusiestApplications) {
  const std::string cluster = sql_->insertCluster("second");
  const std::string ready = sql_->insertNode("edge-1", "ready");
  const std::string draining = sql_->insertNode("edge-2", "draining", cluster);
  // edge-1 carries 3 VMs and a heartbeat from now. edge-2 carries 1 VM, an hour-old heartbeat and
  // an empty capacity.
  sql_->query("UPDATE nodes SET vms_count = 3, last_seen_at = now() WHERE id = $1", {ready});
  sql_->query("UPDATE nodes SET vms_count = 1, capacity = '{}', last_seen_at = now() - interval '1 hour' "
              "WHERE id = $1",
              {draining});
  const std::string tenant = sql_->insertTenant("acme");
  const std::string web = sql_->insertApp(tenant, "web");
  // Of the three deployments, only the running one counts in deployments_running.
  sql_->insertDeployment(web, "running");
  sql_->insertDeployment(web, "stopped");
  const std::string pending = sql_->insertDeployment(web, "pending");
  // A boot task pending for 100 s is the oldest pending task, which bounds oldest_pending_s from
  // below.
  sql_->query("INSERT INTO tasks (id, deployment_id, node_id, type, status, created_at) "
              "VALUES (gen_random_uuid(), $1, $2, 'boot_vm', 'pending', now() - interval '100 seconds')",
              {pending, ready});
  // 600 requests of growth over ten minutes, 30 of them errors.
  sql_->query("INSERT INTO app_metrics (app_id, ts, requests, errors, lat_sum_ms, lat_count) VALUES "
              "($1, date_trunc('second', now()) - interval '11 minutes', 100, 10, 0, 0), "
              "($1, date_trunc('second', now()) - interval '1 minute', 700, 40, 1200, 600)",
              {web});

  // Two rollouts in flight, one ended; three outstanding agent updates.
  const std::string release = auth::newUUID();
  // One node-agent release at 2.0.0, which every rollout below points to.
  sql_->query("INSERT INTO releases (id, version, component, sha256, artifact_uri) "
              "VALUES ($1, '2.0.0', 'node-agent', repeat('a', 64), 'https://dl.example/a')",
              {release});
  // Rolling and paused rollouts count as in flight and succeeded does not, giving the two items
  // checked below.
  for (const char* state : {"rolling", "paused", "succeeded"})
    sql_->query("INSERT INTO rollouts (id, release_id, datacenter_id, state) VALUES (gen_random_uuid(), $1, $2, $3)",
                {release, kDefaultDatacenter, state});
  // Of the four update_component tasks, the pending, claimed and running ones are outstanding (3).
  // Only the pending one joins queue_pending.
  for (const char* status : {"pending", "claimed", "running", "succeeded"})
    sql_->query("INSERT INTO tasks (id, node_id, type, status) VALUES (gen_random_uuid(), $1, 'update_component', $2)",
                {ready, status});

  // A live cluster-scoped silence for the disk fingerprint. The datacenter silence below expired
  // an hour ago and is left out.
  sql_->query("INSERT INTO alert_silences (id, cluster_id, fingerprint, reason, expires_at) "
              "VALUES (gen_random_uuid(), $1, 'disk', 'moving racks', now() + interval '1 hour')",
              {cluster});
  sql_->query("INSERT INTO alert_silences (id, datacenter_id, reason, created_at, expires_at) "
              "VALUES (gen_random_uuid(), $1, 'over', now() - interval '2 hours', now() - interval '1 hour')",
              {kDefaultDatacenter});

  HttpResult got = fleet();
  ASSERT_EQ(got.status, 200) << got.body;
  json body = got.json();
  // There are no alerts, so health stays healthy even though a node is draining with an hour-old
  // heartbeat.
  EXPECT_EQ(body["health"], "healthy");
  json card = body["datacenters"][0];
  EXPECT_EQ(card["clusters"], 2);
  EXPECT_EQ(card["nodes_ready"], 1);
  EXPECT_EQ(card["nodes_total"], 2);
  EXPECT_EQ(card["vms"], 4);
  EXPECT_EQ(card["capacity_vms"], 150);  // the node without max_vms adds nothing
  EXPECT_EQ(card["deployments_running"], 1);
  EXPECT_EQ(card["telemetry"], "fresh");  // the newest heartbeat counts
  EXPECT_EQ(card["queue_pending"], 2);  // the boot and the pending agent update
  EXPECT_GE(card["oldest_pending_s"].get<double>(), 100);
  EXPECT_LT(card["oldest_pending_s"].get<double>(), 3600);
  // The app_metrics rows give (700 - 100) requests over the 600 s between the two samples, which
  // is 1.0 per second. They give 1,200 ms over 600 timed requests, which is 2.0 ms.
  EXPECT_EQ(card["req_per_s_15m"], 1.0);
  EXPECT_EQ(card["avg_lat_ms_15m"], 2.0);

  ASSERT_EQ(body["rollouts_in_flight"].size(), 2u);
  for (const json& item : body["rollouts_in_flight"]) {
    // Each rollout item has six keys. tasks_outstanding counts the three unfinished agent updates.
    EXPECT_EQ(keysOf(item).size(), 6u);
    EXPECT_EQ(item["component"], "node-agent");
    EXPECT_EQ(item["version"], "2.0.0");
    EXPECT_EQ(item["datacenter"], "default");
    EXPECT_EQ(item["tasks_outstanding"], 3);
  }
  ASSERT_EQ(body["silenced_fingerprints"].size(), 1u);
  const json& silence = body["silenced_fingerprints"][0];
  EXPECT_EQ(silence["cluster_id"], cluster);
  // A cluster-scoped silence has no datacenter id, and its datacenter name is written as an empty
  // string next to the cluster's slug.
  EXPECT_TRUE(silence["datacenter_id"].is_null());
  EXPECT_EQ(silence["fingerprint"], "disk");
  EXPECT_EQ(silence["reason"], "moving racks");
  EXPECT_EQ(silence["datacenter"], "");
  EXPECT_EQ(silence["cluster"], "second");
  // requests_24h and errors_24h are the growths 700 - 100 and 40 - 10 from the two samples.
  EXPECT_EQ(body["top_apps"], (json::array({json{{"app", "web"},
                                                 {"datacenter", "default"},
                                                 {"cluster", "default"},
                                                 {"requests_24h", 600},
                                                 {"errors_24h", 30}}})));
}

TEST_F(Fleet, ConnectedDatacenterAnswersOrIsUnreachable) {
  // The fake serves scripted answers and records each request it receives.
  testing::FakeRemote remote;
  const std::string gru = datacenter("gru");
  // Connects gru to the fake using the fake's base URL and a bearer token.
  HttpResult connected = httpRequest(
      "PUT", noc("/v1/noc/datacenters/" + gru + "/connection"), as(admin_, ports_.noc),
      json{{"endpoints", {remote.base()}}, {"token", "remote-token-7Hq2xZ"}}.dump());
  ASSERT_EQ(connected.status, 200) << connected.body;

  // The remote's answer. Its card claims source theirs, which the hub overwrites.
  const json canned = {
      {"health", "critical"},
      {"datacenters", {{{"id", "r-1"}, {"slug", "default"}, {"telemetry", "fresh"}, {"source", "theirs"}}}},
      {"attention",
       {{{"kind", "alert"}, {"id", "far"}, {"severity", "critical"}, {"at", "2026-01-01T00:00:00Z"}}}},
      {"rollouts_in_flight", {{{"id", "ro-1"}, {"state", "rolling"}}}},
  };
  remote.on("GET", "/v1/noc/fleet", testing::FakeAnswer::standard(200, canned.dump()));
  json body = fleet().json();
  EXPECT_EQ(body["health"], "critical");
  ASSERT_EQ(body["datacenters"].size(), 2u);
  EXPECT_EQ(body["datacenters"][0]["slug"], "default");  // the hub's own, computed
  // Remote cards pass through as sent, except that source is set to the connection's slug.
  EXPECT_EQ(body["datacenters"][1],
            (json{{"id", "r-1"}, {"slug", "default"}, {"telemetry", "fresh"}, {"source", "gru"}}));
  ASSERT_EQ(body["attention"].size(), 1u);
  EXPECT_EQ(body["attention"][0]["source"], "gru");
  ASSERT_EQ(body["rollouts_in_flight"].size(), 1u);
  EXPECT_EQ(body["rollouts_in_flight"][0]["source"], "gru");
  // Exactly one fleet request reaches the remote, marked with X-Noc-Fanout and carrying the
  // connection's token.
  int asked = 0;
  for (const auto& request : remote.requests()) {
    if (request.target != "/v1/noc/fleet") continue;
    ++asked;
    EXPECT_EQ(request.header("X-Noc-Fanout"), "1");
    EXPECT_EQ(request.header("Authorization"), "Bearer remote-token-7Hq2xZ");
  }
  EXPECT_EQ(asked, 1);

  testing::FakeAnswer sleeping = testing::FakeAnswer::standard(200, canned.dump());
  // A 15 s delay, which the checks below expect the server to stop waiting for before the answer
  // arrives.
  sleeping.delay = 15s;
  struct Case {
    const char* name;
    testing::FakeAnswer answer;
    bool meetsTheLimit;  // answers only after the call's limit has passed
  } cases[] = {
      {"revoked token", testing::FakeAnswer::standard(401, R"({"error":"unauthorized"})"), false},
      {"undecodable", testing::FakeAnswer::standard(200, "<html>maintenance</html>", "text/html"), false},
      {"sleeping", sleeping, true},
  };
  // The limits this server was started with; a deployment's own (10 s a
  // call, 12 s a fetch) are longer than the upper bound below.
  const config::Outbound limits = testsupport::quickOutbound();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote.on("GET", "/v1/noc/fleet", c.answer);
    const auto began = std::chrono::steady_clock::now();
    // The client's own limit, the last argument, is set high so that the server's limit ends the
    // wait rather than the client's.
    HttpResult got = httpRequest("GET", noc("/v1/noc/fleet"), as(admin_, ports_.noc), "", 30000);
    const auto took = std::chrono::steady_clock::now() - began;
    if (c.meetsTheLimit) {
      // The call's own limit is the behaviour: the view waits for a silent
      // remote that long and no longer.
      EXPECT_GE(took, limits.RemoteCall - 250ms);
      // The upper bound is the whole remote fetch limit plus 4 s of slack.
      EXPECT_LT(took, limits.RemoteFleet + 4s);
    }
    ASSERT_EQ(got.status, 200) << got.body;
    body = got.json();
    // An unreadable remote lowers health to attention even with nothing wrong locally.
    EXPECT_EQ(body["health"], "attention");
    ASSERT_EQ(body["datacenters"].size(), 2u);
    const std::string unreachable = nlohmann::ordered_json::parse(got.body)["datacenters"][1].dump();
    EXPECT_EQ(keysInOrder(unreachable), kUnreachableKeys);
    // The card for an unreadable remote is built from the hub's own datacenter row: its id, slug,
    // upper-cased name and status.
    EXPECT_EQ(body["datacenters"][1], (json{{"id", gru},
                                            {"slug", "gru"},
                                            {"name", "GRU"},
                                            {"status", "active"},
                                            {"source", "gru"},
                                            {"telemetry", "unreachable"},
                                            {"note", "control plane unreachable"}}));
    // A remote that failed contributes no rollouts.
    EXPECT_EQ(body["rollouts_in_flight"], json::array());
  }
}

// Two real control planes: the hub shows the remote's own computed card
// and its critical alert; connected to each other, each shows the other's
// card instead of asking back and forth.
TEST(FleetBetweenInstances, RemoteCardsAndInstancesConnectedToEachOther) {
  // Two instances, each with its own database, started with different master keys.
  testsupport::Instance hub, remote;
  hub.start(kMasterKey);
  remote.start(kOtherMasterKey);
  hub.bootstrap();
  remote.bootstrap();
  // Stops the test if either start or bootstrap failed.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  SqlWorker hubSQL(hub.db.url()), remoteSQL(remote.db.url());

  // Mints a releases-role service token on to, records slug as a datacenter on from, and connects
  // that datacenter to to's noc address with the token. Returns the new datacenter id.
  auto connect = [](testsupport::Instance& from, SqlWorker& fromSQL, const testsupport::Instance& to,
                    const std::string& slug) {
    HttpResult minted = to.call("POST", "/v1/noc/service-tokens", json{{"name", slug}, {"role", "releases"}}.dump());
    EXPECT_EQ(minted.status, 201) << minted.body;
    const std::string dc = auth::newUUID();
    fromSQL.query("INSERT INTO datacenters (id, slug, name) VALUES ($1, $2, $2)", {dc, slug});
    HttpResult connected =
        from.call("PUT", "/v1/noc/datacenters/" + dc + "/connection",
                  json{{"endpoints", {to.noc()}}, {"token", minted.json().value("token", "")}}.dump());
    EXPECT_EQ(connected.status, 200) << connected.body;
    return dc;
  };
  connect(hub, hubSQL, remote, "gru");
  // A critical alert on the remote's default datacenter, which the hub sees only through the
  // fan-out.
  remoteSQL.query("INSERT INTO alerts (id, datacenter_id, fingerprint, severity) "
                  "VALUES (gen_random_uuid(), '00000000-0000-0000-0000-000000000001', 'power', 'critical')");

  HttpResult got = hub.call("GET", "/v1/noc/fleet");
  ASSERT_EQ(got.status, 200) << got.body;
  json body = got.json();
  EXPECT_EQ(body["health"], "critical");
  ASSERT_EQ(body["datacenters"].size(), 2u);
  const json& far = body["datacenters"][1];
  EXPECT_EQ(far["source"], "gru");
  // The remote's card keeps its own slug, default; only source tells it apart from the hub's card.
  EXPECT_EQ(far["slug"], "default");
  EXPECT_EQ(far["active_critical"], 1);
  EXPECT_EQ(far.size(), 20u);  // the remote's 19 keys and the hub's tag
  ASSERT_EQ(body["attention"].size(), 1u);
  EXPECT_EQ(body["attention"][0]["id"], "power");
  EXPECT_EQ(body["attention"][0]["source"], "gru");

  // The remote connects back to the hub: each asks the other once.
  connect(remote, remoteSQL, hub, "hub");
  for (const testsupport::Instance* side : {&hub, &remote}) {
    const auto began = std::chrono::steady_clock::now();
    HttpResult answer = side->call("GET", "/v1/noc/fleet");
    // Asking back and forth would only end when the 10-second call limits
    // ran out; the marker ends it after one hop.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
    ASSERT_EQ(answer.status, 200) << answer.body;
    json view = answer.json();
    const std::string otherSlug = side == &hub ? "gru" : "hub";
    // Own default, then the other's two datacenters as the other computes
    // them (its default and its own row for this side).
    ASSERT_EQ(view["datacenters"].size(), 3u) << answer.body;
    for (std::size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(view["datacenters"][i]["source"], otherSlug);
      // Each side reached the other, so none of the other's cards is an unreachable one.
      EXPECT_NE(view["datacenters"][i]["telemetry"], "unreachable");
      EXPECT_EQ(view["datacenters"][i].size(), 20u);
    }
  }
}

}  // namespace
}  // namespace quorvel
