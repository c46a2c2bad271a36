// Operations on the local datacenter against a real database: the
// inventory's counts and labels, the incident lifecycle, the drain's refusal
// rule, and the backup, certificate and audit views.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/api/noc/records_fixture.h"
#include "tests/support/deploy_fixtures.h"
#include "tests/support/sql.h"

namespace quorvel::api::noc {
namespace {

// Builds on NocRecordsTest. It opens a second connection to the same test database for the
// deployment fixture helpers, then creates one tenant and app that own every deployment and volume
// the tests insert.
class NocOps : public NocRecordsTest {
 protected:
  void SetUp() override {
    NocRecordsTest::SetUp();
    fixtures_ = std::make_unique<testsupport::Sql>(db_.tdb.url());
    tenant_ = one("INSERT INTO tenants (id, name, slug, api_key_hash) VALUES (gen_random_uuid(), 'Acme', 'acme', "
                  "'\\x00') RETURNING id");
    app_ = testsupport::insertApp(*fixtures_, tenant_, testsupport::AppSpec{.slug = "web"});
  }

  // A host of the cluster last seen that many seconds ago (never when empty).
  std::string host(const std::string& name, const std::string& cluster, const std::string& status = "ready",
                   std::optional<int> seenAgo = 0) {
    // A seenAgo of nullopt binds NULL, which makes the interval and last_seen_at NULL; the default
    // 0 stamps now.
    return one(
        "INSERT INTO nodes (id, hostname, status, cluster_id, last_seen_at) VALUES (gen_random_uuid(), $1, $2, $3, "
        "now() - make_interval(secs => $4::int)) RETURNING id",
        {name, status, cluster, seenAgo ? db::Param(*seenAgo) : db::Param(std::nullopt)});
  }
  // The deployment is placed on the given node; the cluster is set only when passed.
  std::string deployment(const std::string& node, const std::string& status,
                         std::optional<std::string> cluster = std::nullopt) {
    return testsupport::insertDeployment(
        *fixtures_, {.appID = app_, .tenantID = tenant_, .status = status, .nodeID = node, .clusterID = cluster});
  }
  // Every extra cluster is created in the default datacenter, so its nodes add to that
  // datacenter's totals.
  std::string cluster(const std::string& slug) {
    return one("INSERT INTO clusters (id, datacenter_id, slug) VALUES (gen_random_uuid(), $1, $2) RETURNING id",
               {kDefaultDatacenter, slug});
  }

  std::unique_ptr<testsupport::Sql> fixtures_;
  std::string tenant_, app_;
};

TEST_F(NocOps, InventoryOfTheSeededDatabase) {
  // The seeded database holds the "default" datacenter, with one cluster and no ready nodes, and
  // an "other" datacenter listed after it.
  auto dcs = noc("GET", "/v1/noc/datacenters", session(observer_));
  ASSERT_EQ(dcs.status, 200) << dcs.body;
  const json seeded = bodyOf(dcs)[0];
  EXPECT_EQ(seeded["slug"], "default");
  EXPECT_EQ(seeded["clusters"], 1);
  EXPECT_EQ(seeded["nodes_ready"], 0);
  EXPECT_EQ(bodyOf(dcs)[1]["slug"], "other");

  auto clusters = noc("GET", std::string("/v1/noc/clusters?datacenter_id=") + kDefaultDatacenter, session(observer_));
  ASSERT_EQ(clusters.status, 200) << clusters.body;
  // A cluster with no nodes reports zero counts and a null last_seen.
  EXPECT_EQ(bodyOf(clusters),
            json::parse(R"([{"id":"00000000-0000-0000-0000-000000000002",
              "datacenter_id":"00000000-0000-0000-0000-000000000001","slug":"default","name":"Default","region":"",
              "failure_domain":"","status":"active","nodes_ready":0,"nodes_draining":0,"nodes_other":0,"vms":0,
              "capacity_vms":0,"last_seen":null,"deployments_running":0}])"));
  // An empty datacenter_id is no filter and returns both seeded clusters.
  EXPECT_EQ(bodyOf(noc("GET", "/v1/noc/clusters?datacenter_id=", session(observer_))).size(), 2u);
  // A malformed uuid is not rejected up front; the list fails with 500.
  EXPECT_EQ(noc("GET", "/v1/noc/clusters?datacenter_id=zzz", session(observer_)).status, 500);
}

// Node counts split by status: r1 and r2 are ready, d1 is draining, and dead x1 counts as other.
// Load and capacity sum over ready nodes only. r1 gives 3 VMs and max 10, and r2's empty capacity
// adds nothing, so the result is 3 and 10 while the dead node's 7 VMs are left out.
TEST_F(NocOps, ClusterCountsSplitNodesByStatusAndLoadOnlyReadyOnes) {
  const std::string c = cluster("counted");
  const std::string ready = host("r1", c);
  host("r2", c, "ready", std::nullopt);
  host("d1", c, "draining", 5);
  const std::string dead = host("x1", c, "dead", 1);
  sql("UPDATE nodes SET vms_count = 3, capacity = '{\"max_vms\": 10}' WHERE id = $1", {ready});
  sql("UPDATE nodes SET capacity = '{}' WHERE hostname = 'r2'");
  // A dead node's load counts nowhere, but its heartbeat is the cluster's newest.
  sql("UPDATE nodes SET vms_count = 7, last_seen_at = now() + interval '1 hour' WHERE id = $1", {dead});
  // Formatted to the minute so it can match the first 16 characters of the API's timestamp
  // whatever seconds precision or zone suffix the API writes.
  const std::string newest = one("SELECT to_char(last_seen_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI') "
                                 "FROM nodes WHERE id = $1",
                                 {dead});
  // Only the running deployment counts, so deployments_running is 1 of these 2.
  deployment(ready, "running", c);
  deployment(ready, "pending", c);

  const json list = bodyOf(noc("GET", "/v1/noc/clusters", session(observer_)));
  json got;
  for (const json& e : list) {
    if (e["id"] == c) got = e;
  }
  ASSERT_FALSE(got.is_null()) << list;
  EXPECT_EQ(got["nodes_ready"], 2);
  EXPECT_EQ(got["nodes_draining"], 1);
  EXPECT_EQ(got["nodes_other"], 1);
  EXPECT_EQ(got["vms"], 3);
  EXPECT_EQ(got["capacity_vms"], 10);
  EXPECT_EQ(got["deployments_running"], 1);
  EXPECT_EQ(got["last_seen"].get<std::string>().substr(0, 16), newest);
  const json dcs = bodyOf(noc("GET", "/v1/noc/datacenters", session(observer_)));
  // The seeded cluster plus "counted" makes 2 clusters; the 2 ready nodes are r1 and r2.
  EXPECT_EQ(dcs[0]["clusters"], 2);
  EXPECT_EQ(dcs[0]["nodes_ready"], 2);
}

// Telemetry follows the heartbeat's age; a host never seen is "unknown" with a null last_seen_at.
// The cluster filter must leave out "elsewhere".
TEST_F(NocOps, HostListLabelsTelemetryAndFilters) {
  const std::string c = cluster("hosts");
  host("a-fresh", c, "ready", 45);
  host("b-stale", c, "ready", 60);
  host("c-never", c, "new", std::nullopt);
  host("elsewhere", kOtherCluster);
  auto res = noc("GET", "/v1/noc/hosts?cluster_id=" + c, session(observer_));
  ASSERT_EQ(res.status, 200) << res.body;
  const json hosts = bodyOf(res);
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0]["telemetry"], "fresh");
  EXPECT_EQ(hosts[1]["telemetry"], "stale");
  EXPECT_EQ(hosts[2]["telemetry"], "unknown");
  EXPECT_TRUE(hosts[2]["last_seen_at"].is_null());
  EXPECT_EQ(hosts[0]["cluster_id"], c);
  EXPECT_EQ(hosts[0]["maintenance"], false);
  // An empty cluster_id is no filter: the three hosts here plus "elsewhere".
  EXPECT_EQ(bodyOf(noc("GET", "/v1/noc/hosts?cluster_id=", session(observer_))).size(), 4u);
  EXPECT_EQ(noc("GET", "/v1/noc/hosts?cluster_id=zzz", session(observer_)).status, 500);

  // The names are zero-padded so text order matches number order. The unfiltered list is capped at
  // 500 in hostname order: a-fresh and b-stale take indexes 0 and 1, and bulk-0001 starts at index
  // 2. Index 499 is therefore bulk-0498, and c-never and elsewhere fall past the cap.
  sql("INSERT INTO nodes (id, hostname, cluster_id) SELECT gen_random_uuid(), 'bulk-' || lpad(g::text, 4, '0'), $1 "
      "FROM generate_series(1, 520) g",
      {c});
  const json capped = bodyOf(noc("GET", "/v1/noc/hosts", session(observer_)));
  ASSERT_EQ(capped.size(), 500u);
  EXPECT_EQ(capped[0]["hostname"], "a-fresh");
  EXPECT_EQ(capped[499]["hostname"], "bulk-0498");
}

// Host detail reports capacity as base64 of the stored JSON bytes and has no telemetry label. Its
// active tasks exclude the succeeded one and run oldest first: the component task from 3 minutes
// ago with no deployment, then the claimed task, then the pending one.
TEST_F(NocOps, HostDetailCarriesCapacityBytesAndActiveTasksOldestFirst) {
  const std::string id = host("detail", kDefaultCluster);
  sql("UPDATE nodes SET capacity = '{\"max_vms\": 8}' WHERE id = $1", {id});
  const std::string older = deployment(id, "running"), newer = deployment(id, "booting");
  const std::string done = deployment(id, "stopped");
  sql("INSERT INTO tasks (id, deployment_id, node_id, type, status, attempt, created_at) VALUES "
      "(gen_random_uuid(), $1, $4, 'boot_vm', 'claimed', 2, now() - interval '1 minute'), "
      "(gen_random_uuid(), $2, $4, 'boot_vm', 'pending', 0, now()), "
      "(gen_random_uuid(), $3, $4, 'boot_vm', 'succeeded', 1, now() - interval '2 minutes'), "
      "(gen_random_uuid(), NULL, $4, 'update_component', 'running', 0, now() - interval '3 minutes')",
      {older, newer, done, id});
  auto res = noc("GET", "/v1/noc/hosts/" + id, session(observer_));
  ASSERT_EQ(res.status, 200) << res.body;
  const json h = bodyOf(res);
  EXPECT_EQ(h["capacity"], "eyJtYXhfdm1zIjogOH0=");  // {"max_vms": 8}
  EXPECT_FALSE(h.contains("telemetry"));
  ASSERT_EQ(h["active_tasks"].size(), 3u) << h;
  EXPECT_TRUE(h["active_tasks"][0]["deployment_id"].is_null());
  EXPECT_EQ(h["active_tasks"][1]["deployment_id"], older);
  EXPECT_EQ(h["active_tasks"][1]["attempt"], 2);
  EXPECT_EQ(h["active_tasks"][2]["deployment_id"], newer);

  // A non-uuid id is refused with 400 before any lookup; a well-formed unknown id gets 404.
  EXPECT_EQ(errOf(noc("GET", "/v1/noc/hosts/x", session(observer_))), "bad host id");
  auto unknown = noc("GET", std::string("/v1/noc/hosts/") + kUnknownID, session(observer_));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errOf(unknown), "host not found");
}

// Each case fails at the first check it breaks. Severity is case-sensitive and is checked before
// the title, so the second case reports severity even with a blank title. A title of only
// whitespace is refused. A string for evidence and an unknown "state" field both fail while the
// body is decoded.
TEST_F(NocOps, IncidentCreationChecksInOrder) {
  struct Case {
    json body;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{{"severity", "Critical"}, {"title", "x"}}, "severity must be critical|warning|info"},
      {{{"severity", "bad"}, {"title", "  "}}, "severity must be critical|warning|info"},
      {{{"severity", "info"}, {"title", " \t "}}, "title required"},
      {{{"severity", "info"}, {"title", "x"}, {"datacenter_id", "x"}}, "bad datacenter_id"},
      {{{"severity", "info"}, {"title", "x"}, {"cluster_id", "x"}}, "bad cluster_id"},
      {{{"severity", "info"}, {"title", "x"}, {"evidence", "text"}}, "invalid JSON body"},
      {{{"severity", "info"}, {"title", "x"}, {"state", "open"}}, "invalid JSON body"},
  };
  for (const Case& c : refused) {
    auto res = noc("POST", "/v1/noc/incidents", session(infra_), c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(errOf(res), c.error) << c.body;
  }
  // A well-formed but unknown cluster id reaches the insert and fails with 500. The counts below
  // show that none of the refusals stored an incident or wrote an audit entry.
  auto unknownCluster = noc("POST", "/v1/noc/incidents", session(infra_),
                            json{{"severity", "info"}, {"title", "x"}, {"cluster_id", kUnknownID}});
  EXPECT_EQ(unknownCluster.status, 500);
  EXPECT_EQ(one("SELECT count(*) FROM incidents"), "0");
  EXPECT_TRUE(auditOf("noc.incident.open").empty());

  // An empty cluster_id is stored as NULL, the title is kept untrimmed, and a missing evidence is
  // stored as JSON null.
  auto bare = noc("POST", "/v1/noc/incidents", session(infra_),
                  json{{"severity", "warning"}, {"title", " Disk "}, {"cluster_id", ""}});
  ASSERT_EQ(bare.status, 201) << bare.body;
  const std::string bareID = bodyOf(bare)["id"];
  EXPECT_EQ(one("SELECT title || '|' || evidence::text || '|' || (cluster_id IS NULL) FROM incidents WHERE id = $1",
                {bareID}),
            " Disk |null|true");
  auto scoped = noc("POST", "/v1/noc/incidents", session(infra_),
                    json{{"severity", "critical"},
                         {"title", "Down"},
                         {"datacenter_id", kOtherDatacenter},
                         {"cluster_id", kOtherCluster},
                         {"evidence", {{"probe", 3}}}});
  ASSERT_EQ(scoped.status, 201) << scoped.body;
  EXPECT_EQ(one("SELECT evidence::text FROM incidents WHERE id = $1", {bodyOf(scoped)["id"].get<std::string>()}),
            R"({"probe": 3})");
  // Audit entries come in creation order, carry the operator's id, and hold only the title and
  // severity.
  EXPECT_EQ(auditOf("noc.incident.open"),
            (std::vector<std::pair<std::string, std::string>>{
                {infra_.id, R"({"title": " Disk ", "severity": "warning"})"},
                {infra_.id, R"({"title": "Down", "severity": "critical"})"}}));
}

// An ack by an operator records them as assignee, while an ack by a service token leaves the
// assignee empty. An open incident can be resolved directly without acknowledged_at being set.
TEST_F(NocOps, IncidentTransitionsGuardTheirStates) {
  auto open = [&](const std::string& title) {
    auto res = noc("POST", "/v1/noc/incidents", session(infra_), json{{"severity", "info"}, {"title", title}});
    EXPECT_EQ(res.status, 201) << res.body;
    return bodyOf(res)["id"].get<std::string>();
  };
  const std::string byOperator = open("one"), byToken = open("two"), direct = open("three");
  auto step = [&](const std::string& id, const std::string& verb, const Headers& who) {
    return noc("POST", "/v1/noc/incidents/" + id + "/" + verb, who);
  };

  auto acked = step(byOperator, "ack", session(infra_));
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(acked.body, "{\"state\":\"acknowledged\"}\n");
  EXPECT_EQ(step(byToken, "ack", bearer(serviceToken_)).status, 200);
  EXPECT_EQ(step(byOperator, "resolve", session(infra_)).body, "{\"state\":\"resolved\"}\n");
  EXPECT_EQ(step(direct, "resolve", session(infra_)).status, 200);
  // Ordered by title: one, three, two.
  EXPECT_EQ(one("SELECT string_agg(title || ':' || state || ':' || COALESCE(assignee::text, '-') || ':' || "
                "(acknowledged_at IS NOT NULL) || ':' || (resolved_at IS NOT NULL), ' ' ORDER BY title) "
                "FROM incidents"),
            "one:resolved:" + infra_.id + ":true:true three:resolved:-:false:true two:acknowledged:-:true:false");

  struct Case {
    std::string id, verb;
  };
  // Acking an acknowledged or resolved incident, resolving a resolved one, and either verb on an
  // unknown id all get the same 409. The unknown id is not answered with 404.
  const std::vector<Case> refused = {
      {byToken, "ack"}, {byOperator, "ack"}, {byOperator, "resolve"}, {kUnknownID, "ack"}, {kUnknownID, "resolve"}};
  for (const Case& c : refused) {
    auto res = step(c.id, c.verb, session(infra_));
    EXPECT_EQ(res.status, 409) << c.id << " " << c.verb;
    EXPECT_EQ(errOf(res), "incident not in a transitionable state");
  }
  // A malformed id is refused with 400 before any state check.
  EXPECT_EQ(errOf(step("x", "ack", session(infra_))), "bad incident id");
  // The audit names the token by its own id.
  EXPECT_EQ(one("SELECT string_agg(action || ':' || actor_id, ' ' ORDER BY at, action) FROM audit_log "
                "WHERE action IN ('noc.incident.acknowledged', 'noc.incident.resolved') AND target_id = $1",
                {byToken}),
            "noc.incident.acknowledged:" + serviceID_);

  // The list can filter by state and omits evidence. The severity filter is case-sensitive, so
  // "Info" matches nothing. A malformed cluster_id fails with 500.
  const json acknowledged = bodyOf(noc("GET", "/v1/noc/incidents?state=acknowledged", session(observer_)));
  ASSERT_EQ(acknowledged.size(), 1u);
  EXPECT_EQ(acknowledged[0]["id"], byToken);
  EXPECT_TRUE(acknowledged[0]["assignee"].is_null());
  EXPECT_FALSE(acknowledged[0].contains("evidence"));
  EXPECT_EQ(bodyOf(noc("GET", "/v1/noc/incidents?severity=Info", session(observer_))).size(), 0u);
  EXPECT_EQ(noc("GET", "/v1/noc/incidents?cluster_id=x", session(observer_)).status, 500);
  const json all = bodyOf(noc("GET", "/v1/noc/incidents", session(observer_)));
  ASSERT_EQ(all.size(), 3u);
  // Newest first: "three" was opened last.
  EXPECT_EQ(all[0]["title"], "three");
}

// A drain of a host that still runs a workload needs another node in the same cluster that is
// ready, seen within the window, not cordoned, not draining, and not full. vms_count 8 is full for
// a peer with the default capacity, while a peer whose capacity is '{}' is accepted even at 149
// VMs.
TEST_F(NocOps, DrainIsRefusedWithoutASchedulablePeer) {
  struct Case {
    std::string name;
    std::string peerSQL;  // makes the peer $1 what the case needs; empty: no peer
    int status;
  };
  const std::vector<Case> cases = {
      {"no peer", "", 409},
      {"silent peer", "UPDATE nodes SET last_seen_at = now() - interval '31 seconds' WHERE id = $1", 409},
      {"never seen peer", "UPDATE nodes SET last_seen_at = NULL WHERE id = $1", 409},
      {"cordoned peer", "UPDATE nodes SET maintenance = true WHERE id = $1", 409},
      {"full peer", "UPDATE nodes SET vms_count = 8 WHERE id = $1", 409},
      {"draining peer", "UPDATE nodes SET status = 'draining' WHERE id = $1", 409},
      {"peer of another cluster", "UPDATE nodes SET cluster_id = '" + std::string(kOtherCluster) + "' WHERE id = $1",
       409},
      {"peer without a stated capacity", "UPDATE nodes SET capacity = '{}', vms_count = 149 WHERE id = $1", 200},
      {"fresh peer", "UPDATE nodes SET vms_count = 7 WHERE id = $1", 200},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own cluster, so peers from earlier cases never count.
    const std::string cl = cluster("drain-" + std::to_string(++n));
    const std::string target = host("target-" + std::to_string(n), cl);
    deployment(target, "running");
    // The peer is created here and its id bound as $1 of the case's update.
    if (!c.peerSQL.empty()) sql(c.peerSQL, {host("peer-" + std::to_string(n), cl)});
    auto res = noc("POST", "/v1/noc/hosts/" + target + "/drain", session(infra_));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 409) {
      EXPECT_EQ(errOf(res),
                "drain refused: no other schedulable node in the cluster and this host still runs workloads");
      // A refusal leaves the target ready and uncordoned.
      EXPECT_EQ(one("SELECT status || ':' || maintenance FROM nodes WHERE id = $1", {target}), "ready:false");
    } else {
      EXPECT_EQ(one("SELECT status || ':' || maintenance FROM nodes WHERE id = $1", {target}), "draining:true");
    }
  }
  // Only the two that passed were audited.
  EXPECT_EQ(auditOf("noc.host.drain").size(), 2u);
}

// The only host in its cluster, seen 500 seconds ago. None of its deployments is placed as a
// running VM, so running_vms is 0 and the drain needs no peer. Of its two volumes, only the ready
// one counts as pinned.
TEST_F(NocOps, DrainCountsOnlyPlacedVMsAndReportsPinnedVolumes) {
  const std::string lonely = host("lonely", cluster("alone"), "ready", 500);
  for (const char* status : {"pending", "stopping", "stopped", "failed"}) deployment(lonely, status);
  const std::string pinned = testsupport::insertVolume(*fixtures_, tenant_, app_, "ready");
  const std::string unready = testsupport::insertVolume(*fixtures_, tenant_, app_, "provisioning");
  sql("UPDATE volumes SET node_id = $1 WHERE id IN ($2, $3)", {lonely, pinned, unready});

  auto drained = noc("POST", "/v1/noc/hosts/" + lonely + "/drain", session(infra_));
  ASSERT_EQ(drained.status, 200) << drained.body;
  EXPECT_EQ(drained.body,
            "{\"status\":\"draining\",\"running_vms\":0,\"pinned_volumes\":1,\"note\":\"volumes stay pinned without "
            "fencing; volume-bound replacements keep landing here\"}\n");
  // The action counts as a sign of life.
  EXPECT_EQ(one("SELECT (last_seen_at > now() - interval '1 minute')::text FROM nodes WHERE id = $1", {lonely}),
            "true");
  EXPECT_EQ(auditOf("noc.host.drain"),
            (std::vector<std::pair<std::string, std::string>>{
                {infra_.id, R"({"running_vms": 0, "pinned_volumes": 1})"}}));
  // A second drain is refused because the host is already draining, not by the peer rule.
  auto again = noc("POST", "/v1/noc/hosts/" + lonely + "/drain", session(infra_));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errOf(again), "host already draining");

  // An unknown host gets 404 rather than the peer refusal.
  auto unknown = noc("POST", std::string("/v1/noc/hosts/") + kUnknownID + "/drain", session(infra_));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errOf(unknown), "host not found");
  // A dead host passes the checks, stays as it is, and still answers.
  const std::string dead = host("dead", kDefaultCluster, "dead", 900);
  EXPECT_EQ(noc("POST", "/v1/noc/hosts/" + dead + "/drain", session(infra_)).status, 200);
  EXPECT_EQ(one("SELECT status || ':' || maintenance FROM nodes WHERE id = $1", {dead}), "dead:false");
}

// A cordon on a draining host keeps the status and sets the flag. Undrain sets ready and clears
// maintenance. Undrain also promotes a "new" host to ready and stamps its heartbeat, but refuses a
// dead host with 404.
TEST_F(NocOps, CordonAndUndrainMoveTheFlagAndTheStatus) {
  const std::string id = host("h", kDefaultCluster, "ready", 300);
  EXPECT_EQ(noc("POST", "/v1/noc/hosts/" + id + "/drain", session(infra_)).status, 200);
  auto cordoned = noc("POST", "/v1/noc/hosts/" + id + "/cordon", session(infra_));
  EXPECT_EQ(cordoned.body, "{\"maintenance\":\"true\"}\n");
  EXPECT_EQ(one("SELECT status || ':' || maintenance FROM nodes WHERE id = $1", {id}), "draining:true");
  auto undrained = noc("POST", "/v1/noc/hosts/" + id + "/undrain", session(infra_));
  EXPECT_EQ(undrained.body, "{\"status\":\"ready\"}\n");
  EXPECT_EQ(one("SELECT status || ':' || maintenance FROM nodes WHERE id = $1", {id}), "ready:false");

  const std::string fresh = host("new", kDefaultCluster, "new", std::nullopt);
  EXPECT_EQ(noc("POST", "/v1/noc/hosts/" + fresh + "/undrain", session(infra_)).status, 200);
  EXPECT_EQ(one("SELECT status || ':' || (last_seen_at IS NOT NULL) FROM nodes WHERE id = $1", {fresh}), "ready:true");

  const std::string dead = host("dead", kDefaultCluster, "dead", 900);
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const std::vector<Case> refused = {
      {"/v1/noc/hosts/" + dead + "/undrain", 404, "host not found or not active"},
      {std::string("/v1/noc/hosts/") + kUnknownID + "/undrain", 404, "host not found or not active"},
      {std::string("/v1/noc/hosts/") + kUnknownID + "/cordon", 404, "host not found"},
      {"/v1/noc/hosts/x/cordon", 400, "bad host id"},
      {"/v1/noc/hosts/x/drain", 400, "bad host id"},
      {"/v1/noc/hosts/x/undrain", 400, "bad host id"},
  };
  for (const Case& c : refused) {
    auto res = noc("POST", c.path, session(infra_));
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(errOf(res), c.error) << c.path;
  }
  // A dead host can still be cordoned.
  EXPECT_EQ(noc("POST", "/v1/noc/hosts/" + dead + "/cordon", session(infra_)).status, 200);
  EXPECT_EQ(one("SELECT string_agg(action, ' ' ORDER BY at, action) FROM audit_log WHERE action LIKE 'noc.host.%'"),
            "noc.host.drain noc.host.cordon noc.host.undrain noc.host.undrain noc.host.cordon");
}

// The backup list includes running and provisioning databases and caches, leaving out deleted
// ones, even when their cluster is NULL. Secrets pools are listed when they have a deployment,
// despite their deleted status. Order is databases, then caches, then pools, each by slug. The age
// is "never" when there has been no backup.
TEST_F(NocOps, BackupsListDatabasesCachesThenPoolsWithTheirAges) {
  // Inserts into databases or caches with that table's credential columns. An empty backedUp binds
  // a NULL last_backup_at, and a null cluster binds a NULL cluster_id.
  auto service = [&](const std::string& table, const std::string& slug, const std::string& status,
                     const std::string& backedUp, const char* cluster) {
    const std::string app = testsupport::insertApp(*fixtures_, tenant_, testsupport::AppSpec{.slug = table + slug});
    sql("INSERT INTO " + table +
            " (id, tenant_id, app_id, slug, version, image, size_mb, status, cluster_id, last_backup_at, " +
            (table == "databases" ? "db_user, db_password, db_name" : "password") +
            ") VALUES (gen_random_uuid(), $1, $2, $3, '1', 'img', 64, $4, $5, now() - $6::interval, " +
            (table == "databases" ? "'u', 'p', 'd'" : "'p'") + ")",
        {tenant_, app, slug, status, db::Param(cluster ? std::optional<std::string>(cluster) : std::nullopt),
         backedUp.empty() ? db::Param(std::nullopt) : db::Param(backedUp)});
  };
  // 3725.2 seconds is 1h 2m 5.2s, so the age reads "1h2m5s", or "1h2m6s" if a second passes while
  // the request is served.
  service("databases", "b-main", "running", "3725.2 seconds", kDefaultCluster);
  service("databases", "a-never", "provisioning", "", kDefaultCluster);
  service("databases", "c-gone", "deleted", "1 second", kDefaultCluster);
  service("databases", "d-unscoped", "running", "1 second", nullptr);
  service("caches", "a-cache", "running", "45 seconds", kOtherCluster);
  service("caches", "z-gone", "deleted", "1 second", kOtherCluster);
  const std::string poolApp = testsupport::insertApp(*fixtures_, tenant_, testsupport::AppSpec{.slug = "pool"});
  const std::string poolDeployment = testsupport::insertDeployment(
      *fixtures_, {.appID = poolApp, .tenantID = tenant_, .status = "stopped", .clusterID = kOtherCluster});
  for (const char* slug : {"vault-old", "vault-orphan"}) {
    // Pool backups are stamped 5 seconds ahead, so their age reads "-5s" or "-4s".
    sql("INSERT INTO secrets_pools (id, tenant_id, app_id, slug, version, image, size_mb, status, deployment_id, "
        "last_backup_at) VALUES (gen_random_uuid(), $1, $2, $3, '1', 'img', 64, 'deleted', $4, "
        "now() + interval '5 seconds')",
        {tenant_, poolApp, slug, std::string(slug) == "vault-old" ? db::Param(poolDeployment) : db::Param(std::nullopt)});
  }

  auto res = noc("GET", "/v1/noc/backups", session(observer_));
  ASSERT_EQ(res.status, 200) << res.body;
  std::vector<std::string> seen, ages;
  for (const json& e : bodyOf(res)) {
    seen.push_back(e["kind"].get<std::string>() + ":" + e["slug"].get<std::string>());
    ages.push_back(e["age"]);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"database:a-never", "database:b-main", "database:d-unscoped",
                                            "cache:a-cache", "secrets:vault-old"}));
  ASSERT_EQ(ages.size(), 5u);
  EXPECT_EQ(ages[0], "never");
  EXPECT_TRUE(bodyOf(res)[0]["last_backup_at"].is_null());
  // Ages run on while the request is served: each may be a second on.
  const std::vector<std::vector<std::string>> near = {
      {"never"}, {"1h2m5s", "1h2m6s"}, {"1s", "2s"}, {"45s", "46s"}, {"-5s", "-4s"}};
  for (std::size_t i = 1; i < ages.size(); ++i) {
    EXPECT_TRUE(ages[i] == near[i][0] || ages[i] == near[i][1]) << seen[i] << " " << ages[i];
  }

  // The cluster filter keeps the other cluster's cache and vault-old, which takes its cluster from
  // its deployment. A malformed id here returns an empty list with 200, unlike the host and
  // cluster lists.
  const json scoped = bodyOf(noc("GET", std::string("/v1/noc/backups?cluster_id=") + kOtherCluster, session(observer_)));
  ASSERT_EQ(scoped.size(), 2u) << scoped;
  EXPECT_EQ(scoped[0]["slug"], "a-cache");
  EXPECT_EQ(scoped[1]["kind"], "secrets");
  auto malformed = noc("GET", "/v1/noc/backups?cluster_id=zzz", session(observer_));
  EXPECT_EQ(malformed.status, 200);
  EXPECT_EQ(malformed.body, "[]\n");
}

// The wildcard note is a fixed text, present even when there are no custom domains.
TEST_F(NocOps, CertificatesAlwaysCarryTheWildcardNote) {
  auto empty = noc("GET", "/v1/noc/certificates", session(observer_));
  EXPECT_EQ(empty.body,
            "{\"custom_domains\":[],\"wildcard\":\"manual DNS-01 TXT (see runbook); HTTP-01 timers cover "
            "panel/API/base\"}\n");
  sql("INSERT INTO custom_domains (id, tenant_id, app_id, domain, status, error) VALUES "
      "(gen_random_uuid(), $1, $2, 'b.example', 'failed', 'acme said no'), "
      "(gen_random_uuid(), $1, $2, 'a.example', 'issued', NULL)",
      {tenant_, app_});
  // Domains come sorted by name, with a null error when none was stored.
  const json listed = bodyOf(noc("GET", "/v1/noc/certificates", session(observer_)))["custom_domains"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["domain"], "a.example");
  EXPECT_TRUE(listed[0]["error"].is_null());
  EXPECT_EQ(listed[1]["error"], "acme said no");
}

// Seeds three host actions by the infra operator, one incident opened with the service token, and
// two machine entries whose action contains an X. The filters are then checked one at a time and
// combined.
TEST_F(NocOps, AuditFiltersByPrefixActorAndTargetWithABoundedLimit) {
  const std::string id = host("audited", kDefaultCluster, "ready", 1);
  for (const char* verb : {"cordon", "drain", "undrain"}) {
    ASSERT_EQ(noc("POST", "/v1/noc/hosts/" + id + "/" + verb, session(infra_)).status, 200) << verb;
  }
  ASSERT_EQ(noc("POST", "/v1/noc/incidents", bearer(serviceToken_), json{{"severity", "info"}, {"title", "x"}}).status,
            201);
  sql("INSERT INTO audit_log (id, actor_kind, action) SELECT gen_random_uuid(), 'machine', 'noc_hostXdrain' "
      "FROM generate_series(1, 2)");
  auto actions = [&](const std::string& query) {
    auto res = noc("GET", "/v1/noc/audit?" + query, session(observer_));
    EXPECT_EQ(res.status, 200) << query << ": " << res.body;
    std::vector<std::string> out;
    for (const json& e : bodyOf(res)) out.push_back(e["action"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(actions("action=noc.host"), (V{"noc.host.undrain", "noc.host.drain", "noc.host.cordon"}));
  EXPECT_EQ(actions("action=noc.host.drain"), (V{"noc.host.drain"}));
  // LIKE's wildcards act in the prefix.
  EXPECT_EQ(actions("action=noc_host_drain").size(), 3u);
  EXPECT_EQ(actions("actor=operator").size(), 4u);
  // An actor filter that is an id matches the actor's id.
  EXPECT_EQ(actions("actor=" + serviceID_), (V{"noc.incident.open"}));
  // Filters combine with AND: no machine entry starts with noc.host.
  EXPECT_EQ(actions("actor=machine&action=noc.host"), V{});
  EXPECT_EQ(actions("target=" + id).size(), 3u);
  // The word "incident" selects the incident entry as its target.
  EXPECT_EQ(actions("target=incident"), (V{"noc.incident.open"}));
  // Entries with no datacenter never match a datacenter filter.
  EXPECT_EQ(actions(std::string("datacenter_id=") + kDefaultDatacenter), V{});
  // A malformed cluster_id fails with 500.
  EXPECT_EQ(noc("GET", "/v1/noc/audit?cluster_id=nope", session(observer_)).status, 500);

  const json drain = bodyOf(noc("GET", "/v1/noc/audit?action=noc.host.drain", session(observer_)))[0];
  // {"running_vms": 0, "pinned_volumes": 0}, as the database writes it.
  EXPECT_EQ(drain["detail"], "eyJydW5uaW5nX3ZtcyI6IDAsICJwaW5uZWRfdm9sdW1lcyI6IDB9");
  EXPECT_EQ(drain["actor_kind"], "operator");
  EXPECT_EQ(drain["actor_id"], infra_.id);
  // A host action carries no datacenter.
  EXPECT_TRUE(drain["datacenter_id"].is_null());

  // 600 extra rows, so every limit up to 500 can be filled.
  sql("INSERT INTO audit_log (id, actor_kind, action, at) SELECT gen_random_uuid(), 'machine', 'bulk', "
      "now() - interval '1 hour' FROM generate_series(1, 600)");
  struct Case {
    std::string limit;
    std::size_t want;
  };
  // A limit that is zero, negative, above 500, not a number or empty falls back to 100; 7 and 500
  // are used as given.
  const std::vector<Case> limits = {{"0", 100}, {"-5", 100}, {"501", 100}, {"abc", 100}, {"", 100},
                                    {"7", 7},   {"500", 500}};
  for (const Case& c : limits) EXPECT_EQ(actions("limit=" + c.limit).size(), c.want) << c.limit;
}

}  // namespace
}  // namespace quorvel::api::noc
