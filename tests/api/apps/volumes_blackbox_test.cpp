// Block volumes through the real binary: the node a volume lands on, the
// tasks queued for the agents, deletion's guards and the autoscale merge.
// Each case runs its applications in a cluster of its own, so the nodes of
// one case never qualify for another.
#include <gtest/gtest.h>

#include "tests/support/tenant_api.h"

namespace quorvel {
namespace {

using testsupport::errorOf;
using testsupport::HttpResult;
using testsupport::TenantAPIServer;
using Tenant = TenantAPIServer::Tenant;
using Rows = std::vector<std::vector<std::string>>;

class Volumes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new TenantAPIServer();
    ASSERT_TRUE(server_->ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A tenant with an application in a fresh cluster of the default datacenter.
  struct Scene {
    Tenant tenant;
    std::string cluster, app;
  };
  // Builds a tenant with a project and an app. The cluster is inserted straight into the database
  // under the fixed default datacenter id; the project and app go through the API so they belong
  // to the tenant. EXPECT rather than ASSERT lets a failed step carry on, and then `s.app` falls
  // back to "". Every case passes a slug no other case uses, which keeps tenants and clusters
  // apart on the one shared server.
  static Scene scene(const std::string& slug) {
    Scene s;
    s.tenant = server_->createTenant(slug);
    s.cluster = server_->scalar(
        "INSERT INTO clusters (id, datacenter_id, slug) VALUES (gen_random_uuid(), "
        "'00000000-0000-0000-0000-000000000001', $1) RETURNING id",
        {slug});
    HttpResult project = server_->call(s.tenant, "POST", "/v1/projects",
                                       nlohmann::json{{"slug", "p"}, {"name", "P"}, {"cluster_id", s.cluster}}.dump());
    EXPECT_EQ(project.status, 201) << project.body;
    HttpResult app = server_->call(
        s.tenant, "POST", "/v1/apps",
        nlohmann::json{{"name", "db"}, {"slug", "db"}, {"image", "postgres"}, {"project_id", project.json()["id"]}}
            .dump());
    EXPECT_EQ(app.status, 201) << app.body;
    s.app = app.json().value("id", "");
    return s;
  }

  // The defaults describe a node that qualifies: ready, last heartbeat five seconds ago, no VMs,
  // room for 8 and not in maintenance. A case changes one field to disqualify it.
  struct Node {
    std::string id = "";  // "" for a random one
    std::string status = "ready";
    std::string seen = "-5 seconds";  // last heartbeat relative to now; "" for never
    int vms = 0;
    std::string capacity = R"({"max_vms": 8})";
    bool maintenance = false;
  };
  // Inserts a node row and returns its id. NULLIF turns an empty id into NULL, so COALESCE falls
  // back to a random uuid. An empty `seen` makes the interval NULL, so `now() + NULL` leaves
  // last_seen_at NULL. The count and the flag are sent as text and cast in SQL. The random
  // hostname suffix lets a case add any number of nodes.
  static std::string node(const std::string& cluster, const Node& n) {
    return server_->scalar(
        "INSERT INTO nodes (id, hostname, status, cluster_id, last_seen_at, vms_count, capacity, maintenance) "
        "VALUES (COALESCE(NULLIF($1, '')::uuid, gen_random_uuid()), 'host-' || gen_random_uuid(), $2, $3, "
        "now() + NULLIF($4, '')::interval, $5::int, $6::jsonb, $7::boolean) RETURNING id",
        {n.id, n.status, cluster, n.seen, std::to_string(n.vms), n.capacity, n.maintenance ? "true" : "false"});
  }

  static HttpResult createVolume(const Scene& s, const std::string& body) {
    return server_->call(s.tenant, "POST", "/v1/apps/" + s.app + "/volumes", body);
  }

  static TenantAPIServer* server_;
};

TenantAPIServer* Volumes::server_ = nullptr;

TEST_F(Volumes, CreationPicksTheNodeAndQueuesTheDisk) {
  Scene s = scene("vol-create");
  const std::string nodeID = node(s.cluster, Node{});
  HttpResult res = createVolume(s, R"({"size_mb":64})");
  ASSERT_EQ(res.status, 201) << res.body;
  // ordered_json keeps keys in the order the server wrote them, so the key list pins the
  // response's field order. Plain json would sort the keys and lose that order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "app_id", "size_mb", "status", "node_id", "created_at",
                                            "updated_at"}));
  const std::string id = j["id"];
  EXPECT_EQ(j["tenant_id"], s.tenant.id);
  EXPECT_EQ(j["app_id"], s.app);
  EXPECT_EQ(j["size_mb"], 64);
  EXPECT_EQ(j["status"], "provisioning");
  EXPECT_EQ(j["node_id"], nodeID);
  // The timestamps are compared inside SQL, so the text in the response must parse back to exactly
  // the stored values.
  EXPECT_EQ(server_->scalar("SELECT created_at = $2::timestamptz AND updated_at = $3::timestamptz FROM volumes "
                            "WHERE id = $1",
                            {id, j["created_at"], j["updated_at"]}),
            "t");
  EXPECT_EQ(server_->rows("SELECT status, node_id, cluster_id, size_mb FROM volumes WHERE id = $1", {id}),
            (Rows{{"provisioning", nodeID, s.cluster, "64"}}));
  // The task belongs to no deployment, so deployment_id is NULL. Its payload is jsonb's canonical
  // text, with a space after each colon and shorter keys first, so "size_mb" comes before
  // "volume_id".
  Rows tasks = server_->rows(
      "SELECT deployment_id, node_id, type, payload::text, status, cluster_id FROM tasks WHERE node_id = $1", {nodeID});
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0], (std::vector<std::string>{"<null>", nodeID, "create_volume",
                                                R"({"size_mb": 64, "volume_id": ")" + id + R"("})", "pending",
                                                s.cluster}));

  HttpResult list = server_->call(s.tenant, "GET", "/v1/apps/" + s.app + "/volumes");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 1u);
  nlohmann::json listed = list.json()[0];
  // Only the list carries an autoscale object, which is empty for a new volume. Removing it makes
  // the rest equal the create response.
  EXPECT_EQ(listed["autoscale"], nlohmann::json::object());
  listed.erase("autoscale");
  EXPECT_EQ(listed, res.json());
}

TEST_F(Volumes, CreationRefusals) {
  Scene s = scene("vol-refuse");
  Scene other = scene("vol-refuse-other");
  node(s.cluster, Node{});
  Scene noCluster = scene("vol-refuse-nocluster");
  // Clearing the app's cluster directly is what leads to the 409 "no execution cluster" refusal.
  server_->rows("UPDATE apps SET cluster_id = NULL WHERE id = $1", {noCluster.app});
  struct Case {
    std::string name;
    Tenant caller;
    std::string app;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"63 MiB", s.tenant, s.app, R"({"size_mb":63})", 400, "size_mb must be 64..102400"},
      {"102401 MiB", s.tenant, s.app, R"({"size_mb":102401})", 400, "size_mb must be 64..102400"},
      {"no size", s.tenant, s.app, "{}", 400, "size_mb must be 64..102400"},
      {"unknown key", s.tenant, s.app, R"({"size_mb":64,"x":1})", 400, "invalid JSON body"},
      {"bad app id", s.tenant, "x", R"({"size_mb":64})", 400, "invalid app id"},
      {"another tenant's app", other.tenant, s.app, R"({"size_mb":64})", 404, "app not found"},
      {"app without cluster", noCluster.tenant, noCluster.app, R"({"size_mb":64})", 409,
       "app has no execution cluster"},
      {"102400 MiB", s.tenant, s.app, R"({"size_mb":102400})", 201, ""},
  };
  // The bounds 64 and 102400 are inclusive: 63 and 102401 are refused, and 102400 is accepted in
  // the last case. A missing size counts as out of range, and an unknown key rejects the whole
  // body.
  for (const Case& c : cases) {
    HttpResult res = server_->call(c.caller, "POST", "/v1/apps/" + c.app + "/volumes", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status != 201) {
      EXPECT_EQ(errorOf(res), c.error) << c.name;
    }
  }
  // Exactly one volume exists, the 102400 MiB one, which proves that none of the refused bodies
  // created a row.
  EXPECT_EQ(server_->scalar("SELECT count(*) FROM volumes WHERE app_id = $1", {s.app}), "1");
}

TEST_F(Volumes, OnlyHealthyNodesOfTheClusterWithRoomQualify) {
  Scene s = scene("vol-nodes");
  Scene elsewhere = scene("vol-nodes-elsewhere");
  // The five nodes of this cluster fail one rule each: a stale heartbeat, never seen, maintenance,
  // full (8 of max_vms 8) and draining. The sixth node is healthy but belongs to another cluster.
  node(s.cluster, Node{.seen = "-1 hour"});
  node(s.cluster, Node{.seen = ""});
  node(s.cluster, Node{.maintenance = true});
  node(s.cluster, Node{.vms = 8});
  node(s.cluster, Node{.status = "draining"});
  node(elsewhere.cluster, Node{});
  HttpResult res = createVolume(s, R"({"size_mb":64})");
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(errorOf(res), "no healthy node available to host the volume");
  EXPECT_EQ(server_->scalar("SELECT count(*) FROM volumes WHERE app_id = $1", {s.app}), "0");

  // Without max_vms a node holds up to 150 VMs; of equals the lower id wins.
  node(s.cluster, Node{.id = "22222222-0000-4000-8000-000000000000", .vms = 149, .capacity = "{}"});
  node(s.cluster, Node{.id = "11111111-0000-4000-8000-000000000000", .vms = 149, .capacity = "{}"});
  res = createVolume(s, R"({"size_mb":64})");
  ASSERT_EQ(res.status, 201) << res.body;
  // Both nodes have 149 VMs against the default ceiling of 150, so the id breaks the tie. The node
  // with the lower id wins even though it was inserted second, so insertion order does not decide.
  EXPECT_EQ(res.json()["node_id"], "11111111-0000-4000-8000-000000000000");
  // Fewer VMs beat a lower id.
  node(s.cluster, Node{.id = "33333333-0000-4000-8000-000000000000", .vms = 3});
  // This node holds three VMs against the others' 149 or more, so it wins despite its higher id.
  EXPECT_EQ(createVolume(s, R"({"size_mb":64})").json()["node_id"], "33333333-0000-4000-8000-000000000000");
}

TEST_F(Volumes, DeletionWaitsForItsDeploymentsAndQueuesTheDiskRemoval) {
  Scene s = scene("vol-delete");
  Scene other = scene("vol-delete-other");
  const std::string nodeID = node(s.cluster, Node{});
  const std::string ready = createVolume(s, R"({"size_mb":64})").json()["id"];
  const std::string provisioning = createVolume(s, R"({"size_mb":128})").json()["id"];
  // Setting an error here lets the test see deletion clear that column later.
  server_->rows("UPDATE volumes SET status = 'ready', error = 'old' WHERE id = $1", {ready});
  const std::string deployment = server_->scalar(
      "INSERT INTO deployments (id, app_id, tenant_id, image, status, volume_id) "
      "VALUES (gen_random_uuid(), $1, $2, 'postgres', 'running', $3) RETURNING id",
      {s.app, s.tenant.id, ready});
  // This failed deployment stays attached to the volume to the end, yet the delete still succeeds,
  // so a failed deployment does not block deletion.
  server_->rows("INSERT INTO deployments (id, app_id, tenant_id, image, status, volume_id) "
                "VALUES (gen_random_uuid(), $1, $2, 'postgres', 'failed', $3)",
                {s.app, s.tenant.id, ready});
  const std::string path = "/v1/apps/" + s.app + "/volumes/";
  auto deleteTasks = [&] {
    return server_->column("SELECT payload::text FROM tasks WHERE type = 'delete_volume' AND node_id = $1", {nodeID});
  };

  // Both running and stopping count as in use. Each gets a 409, and no delete task is queued.
  for (const std::string status : {"running", "stopping"}) {
    server_->rows("UPDATE deployments SET status = $2 WHERE id = $1", {deployment, status});
    HttpResult busy = server_->call(s.tenant, "DELETE", path + ready);
    EXPECT_EQ(busy.status, 409) << status;
    EXPECT_EQ(errorOf(busy), "volume in use by a running deployment") << status;
  }
  EXPECT_TRUE(deleteTasks().empty());

  struct Case {
    std::string name;
    Tenant caller;
    std::string path;
    int status;
    std::string error;
  } refusals[] = {
      {"bad app id", s.tenant, "/v1/apps/x/volumes/" + ready, 400, "invalid app id"},
      {"bad volume id", s.tenant, path + "x", 400, "invalid volume id"},
      {"another tenant", other.tenant, path + ready, 404, "volume not found"},
      {"another app", s.tenant, "/v1/apps/" + other.app + "/volumes/" + ready, 404, "volume not found"},
  };
  for (const Case& c : refusals) {
    HttpResult res = server_->call(c.caller, "DELETE", c.path);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
  }

  // Once stopped, the deployment no longer blocks deletion; only the failed one still points at
  // the volume.
  server_->rows("UPDATE deployments SET status = 'stopped' WHERE id = $1", {deployment});
  HttpResult done = server_->call(s.tenant, "DELETE", path + ready);
  EXPECT_EQ(done.status, 204) << done.body;
  EXPECT_EQ(done.body, "");
  // The delete task's payload holds only the volume id. Like the create task, it goes to the
  // volume's node and cluster with no deployment.
  EXPECT_EQ(deleteTasks(), std::vector<std::string>{R"({"volume_id": ")" + ready + R"("})"});
  EXPECT_EQ(server_->rows("SELECT deployment_id, status, cluster_id FROM tasks WHERE type = 'delete_volume' "
                          "AND node_id = $1",
                          {nodeID}),
            (Rows{{"<null>", "pending", s.cluster}}));
  // Deletion is soft: the row stays with status "deleted", and its error is set back to NULL.
  EXPECT_EQ(server_->rows("SELECT status, error FROM volumes WHERE id = $1", {ready}), (Rows{{"deleted", "<null>"}}));

  // A volume still provisioning can be deleted too, but this queues no second delete_volume task,
  // so the count stays 1.
  EXPECT_EQ(server_->call(s.tenant, "DELETE", path + provisioning).status, 204);
  EXPECT_EQ(deleteTasks().size(), 1u);

  // A deleted volume is "not found" to a second delete, yet it still appears in the list.
  HttpResult again = server_->call(s.tenant, "DELETE", path + ready);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorOf(again), "volume not found");
  HttpResult list = server_->call(s.tenant, "GET", "/v1/apps/" + s.app + "/volumes");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 2u);
  EXPECT_EQ(list.json()[0]["id"], ready);
  EXPECT_EQ(list.json()[0]["status"], "deleted");
  // A NULL error is left out of the listed object rather than sent as null.
  EXPECT_FALSE(list.json()[0].contains("error"));
  EXPECT_EQ(list.json()[1]["id"], provisioning);

  // A well-formed but unknown app id lists as an empty array, not a 404.
  EXPECT_EQ(server_->call(s.tenant, "GET", "/v1/apps/3f0c5a2e-8d7b-4e61-9a10-2c4b6d8e0f11/volumes").body, "[]\n");
  EXPECT_EQ(errorOf(server_->call(s.tenant, "GET", "/v1/apps/x/volumes")), "invalid app id");
}

TEST_F(Volumes, AutoscaleSettingsAreValidatedAndMerged) {
  Scene s = scene("vol-autoscale");
  node(s.cluster, Node{});
  const std::string id = createVolume(s, R"({"size_mb":64})").json()["id"];
  const std::string path = "/v1/apps/" + s.app + "/volumes/" + id + "/autoscale";
  // The "note" key is written directly and survives every patch, which shows that settings are
  // merged into the stored object rather than replacing it.
  server_->rows(R"(UPDATE volumes SET autoscale = '{"note": "kept"}' WHERE id = $1)", {id});
  const std::string ceiling =
      "max_size_mb (a billing ceiling) is required and must exceed the current size when enabling autoscale";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"threshold_pct":49})", 400, "threshold_pct must be 50..95"},
      {R"({"threshold_pct":96})", 400, "threshold_pct must be 50..95"},
      {R"({"threshold_pct":50})", 204, ""},
      {R"({"threshold_pct":95})", 204, ""},
      {R"({"grow_pct":9})", 400, "grow_pct must be 10..50"},
      {R"({"grow_pct":51})", 400, "grow_pct must be 10..50"},
      {R"({"grow_pct":10})", 204, ""},
      {R"({"grow_pct":50})", 204, ""},
      {R"({"cooldown_hours":0})", 400, "cooldown_hours must be >= 1"},
      {R"({"max_size_mb":32})", 400, "max_size_mb must be >= current size (64 MiB)"},
      {R"({"enabled":true})", 400, ceiling},
      {R"({"enabled":true,"max_size_mb":64})", 400, ceiling},
      {R"({"max_size_mb":64})", 204, ""},
      {R"({"enabled":true})", 400, ceiling},
      {R"({"threshold_pct":1.5})", 400, "invalid JSON body"},
      {"{}", 204, ""},
      {R"({"enabled":null,"cooldown_hours":null})", 204, ""},
  };
  // Accepted patches build on each other. After `{"max_size_mb":64}` is stored, a bare enable is
  // still refused, because the ceiling must exceed the current 64 MiB. A fractional threshold
  // fails JSON decoding itself, and null fields leave their keys untouched.
  for (const Case& c : cases) {
    HttpResult res = server_->call(s.tenant, "PATCH", path, c.body);
    EXPECT_EQ(res.status, c.status) << c.body << ": " << res.body;
    if (c.status != 204) {
      EXPECT_EQ(errorOf(res), c.error) << c.body;
    }
  }
  // Later accepted values overwrite earlier ones: threshold 50 then 95 leaves 95, and grow 10 then
  // 50 leaves 50. Refused patches change nothing, and the null patch added no enabled or cooldown
  // key.
  EXPECT_EQ(server_->call(s.tenant, "GET", "/v1/apps/" + s.app + "/volumes").json()[0]["autoscale"],
            nlohmann::json::parse(R"({"note":"kept","threshold_pct":95,"grow_pct":50,"max_size_mb":64})"));

  HttpResult on = server_->call(s.tenant, "PATCH", path, R"({"enabled":true,"max_size_mb":1024,"cooldown_hours":6})");
  EXPECT_EQ(on.status, 204) << on.body;
  // jsonb orders keys by length and then by bytes: note (4), enabled (7), grow_pct (8),
  // max_size_mb (11), threshold_pct (13), cooldown_hours (14).
  EXPECT_EQ(server_->scalar("SELECT autoscale::text FROM volumes WHERE id = $1", {id}),
            R"({"note": "kept", "enabled": true, "grow_pct": 50, "max_size_mb": 1024, "threshold_pct": 95, )"
            R"("cooldown_hours": 6})");
  // Polls the server process's log for up to five seconds for the record of the configured
  // autoscale.
  EXPECT_TRUE(server_->process().waitForRecord("volume autoscale configured", std::chrono::seconds(5)).has_value());

  // A volume soft-deleted directly counts as missing for autoscale too.
  server_->rows("UPDATE volumes SET status = 'deleted' WHERE id = $1", {id});
  struct Missing {
    std::string name;
    std::string path;
    int status;
    std::string error;
  } missing[] = {
      {"deleted", path, 404, "volume not found"},
      {"bad volume id", "/v1/apps/" + s.app + "/volumes/x/autoscale", 400, "invalid volume id"},
      {"bad app id", "/v1/apps/x/volumes/" + id + "/autoscale", 400, "invalid app id"},
      {"unknown volume", "/v1/apps/" + s.app + "/volumes/3f0c5a2e-8d7b-4e61-9a10-2c4b6d8e0f11/autoscale", 404,
       "volume not found"},
  };
  for (const Missing& m : missing) {
    HttpResult res = server_->call(s.tenant, "PATCH", m.path, "{}");
    EXPECT_EQ(res.status, m.status) << m.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), m.error) << m.name;
  }
}

}  // namespace
}  // namespace quorvel
