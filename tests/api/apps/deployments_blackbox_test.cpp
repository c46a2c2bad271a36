// Tenant deployments seen from outside: creation of a revision and its
// refusals, quota and volume races, the list, the single view and the stop,
// against the real binary and a fresh database.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/deploy_fixtures.h"

namespace quorvel {
namespace {

using testsupport::AppSpec;
using testsupport::bearer;
using testsupport::DeploymentSpec;
using testsupport::errorOf;
using testsupport::HttpResult;
using testsupport::httpRequest;

// Deployments are tested from the outside, against the real binary and a fresh database: creation
// of a replica revision, quota and volume refusals, races between concurrent creations, listing,
// the single view and stopping. The Deployments fixture sends HTTP requests to the stack's public
// listener, authenticated with a tenant's API key. Rows are inserted directly through sql() to set
// up applications, volumes, clusters and deployments in the states each test needs. The ten-way
// and two-way races use concurrently(), which runs each request on its own thread and sorts the
// statuses, so assertions do not depend on which request won.
class Deployments : public testsupport::TenantStackTest {
 protected:
  HttpResult create(const testsupport::Account& who, const std::string& appID, const std::string& body = "") {
    auto headers = bearer(who.apiKey);
    // Content-Type is added only when there is a body, so a creation with no body sends no body
    // and no JSON header.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return httpRequest("POST", stack_->pub("/v1/apps/" + appID + "/deployments"), headers, body);
  }
  HttpResult get(const testsupport::Account& who, const std::string& path) {
    return httpRequest("GET", stack_->pub(path), bearer(who.apiKey));
  }
  HttpResult del(const testsupport::Account& who, const std::string& path) {
    return httpRequest("DELETE", stack_->pub(path), bearer(who.apiKey));
  }
  void setMaxVMs(const testsupport::Account& who, int n) {
    // Replaces the whole limits object with one containing only max_vms.
    sql().rows("UPDATE tenants SET limits = jsonb_build_object('max_vms', $2::int) WHERE id = $1",
               {who.id, std::to_string(n)});
  }
};

TEST_F(Deployments, CreateInsertsOneRevisionOfPendingReplicas) {
  const std::string app = testsupport::insertApp(sql(), owner_.id, {.slug = "web", .replicas = 3});
  HttpResult res = create(owner_, app);
  ASSERT_EQ(res.status, 201) << res.body;
  nlohmann::json j = res.json();
  ASSERT_EQ(j["deployment_ids"].size(), 3u) << res.body;
  EXPECT_EQ(j["replicas"], 3);
  EXPECT_EQ(j["status"], "pending");
  // The creation answer names its first replica twice, as "id" and as "deployment_id", alongside
  // the full list of ids.
  EXPECT_EQ(j["id"], j["deployment_ids"][0]);
  EXPECT_EQ(j["deployment_id"], j["deployment_ids"][0]);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Five keys in all: id, deployment_id, deployment_ids, replicas and status.
  EXPECT_EQ(keys.size(), 5u);

  auto rows = sql().rows(
      "SELECT id::text, replica_index::text, revision_id::text, status, image, volume_id IS NULL "
      "FROM deployments WHERE app_id = $1 ORDER BY replica_index",
      {app});
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i][0], j["deployment_ids"][i].get<std::string>());
    // replica_index counts from 1, following the order of deployment_ids. All replicas share the
    // first row's non-null revision id and start with no volume.
    EXPECT_EQ(rows[i][1], std::to_string(i + 1));
    EXPECT_EQ(rows[i][2], rows[0][2]);
    EXPECT_NE(rows[i][2], "<null>");
    EXPECT_EQ(rows[i][3], "pending");
    EXPECT_EQ(rows[i][4], "nginx:1.27");
    EXPECT_EQ(rows[i][5], "t");
  }

  // An empty object and a null volume are the same as no body.
  for (const char* body : {"{}", R"({"volume_id":null})"}) {
    HttpResult again = create(owner_, app, body);
    EXPECT_EQ(again.status, 201) << body << ": " << again.body;
  }
}

TEST_F(Deployments, QuotaCountsActiveDeploymentsAndAllowsReachingTheLimit) {
  const std::string app = testsupport::insertApp(sql(), owner_.id, {.slug = "web", .replicas = 3});
  const std::string cache = testsupport::insertApp(sql(), owner_.id, {.slug = "cache-x", .flag = "is_cache"});
  // Two active deployments (one of a service application), and inactive
  // ones that do not count.
  testsupport::insertDeployment(sql(), {.appID = cache, .tenantID = owner_.id, .status = "running"});
  // Scheduled counts as active, like the cache's running deployment. Stopped and failed do not, so
  // 2 deployments count toward the quota.
  testsupport::insertDeployment(sql(), {.appID = app, .tenantID = owner_.id, .status = "scheduled"});
  testsupport::insertDeployment(sql(), {.appID = app, .tenantID = owner_.id, .status = "stopped"});
  testsupport::insertDeployment(sql(), {.appID = app, .tenantID = owner_.id, .status = "failed"});

  setMaxVMs(owner_, 4);
  // The new revision needs 3 replicas: 2 active + 3 = 5, which exceeds max_vms=4, so the request
  // is refused with 429.
  HttpResult refused = create(owner_, app);
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(errorOf(refused), "vm quota exceeded (max_vms=4)");
  // The refused creation wrote nothing; the app's 3 rows are the ones inserted above.
  EXPECT_EQ(sql().value("SELECT count(*) FROM deployments WHERE app_id = $1", {app}), "3");

  setMaxVMs(owner_, 5);
  // With max_vms=5 the same total of 5 is exactly the limit, and reaching it is allowed.
  HttpResult created = create(owner_, app);
  EXPECT_EQ(created.status, 201) << created.body;
}

TEST_F(Deployments, Refusals) {
  auto& db = sql();
  const std::string app = testsupport::insertApp(db, owner_.id, {.slug = "web"});
  const std::string twin = testsupport::insertApp(db, owner_.id, {.slug = "twin"});
  const std::string wide = testsupport::insertApp(db, owner_.id, {.slug = "wide", .replicas = 2});
  const std::string database = testsupport::insertApp(db, owner_.id, {.slug = "db-main", .flag = "is_database"});
  const std::string source = testsupport::insertApp(db, owner_.id, {.slug = "src", .image = "railpack"});
  const std::string elsewhere = testsupport::insertCluster(db, "east");
  const std::string ready = testsupport::insertVolume(db, owner_.id, app, "ready");
  const std::string twinVolume = testsupport::insertVolume(db, owner_.id, twin, "ready");
  const std::string provisioning = testsupport::insertVolume(db, owner_.id, app, "provisioning");
  const std::string foreign = testsupport::insertVolume(db, owner_.id, app, "ready", elsewhere);
  const std::string held = testsupport::insertVolume(db, owner_.id, app, "ready");
  testsupport::insertDeployment(db, {.appID = app, .tenantID = owner_.id, .status = "booting", .volumeID = held});
  const std::string released = testsupport::insertVolume(db, owner_.id, app, "ready");
  // The old deployment of a replacement is stopping: it no longer holds the volume.
  testsupport::insertDeployment(db, {.appID = app, .tenantID = owner_.id, .status = "stopping", .volumeID = released});
  auto volume = [](const std::string& id) { return R"({"volume_id":")" + id + R"("})"; };

  struct Case {
    std::string name;
    std::string appID;
    std::string body;
    long status;
    std::string error;
  };
  // The other tenant's application is inserted while this vector is built, so the case targets an
  // application that really exists. A wrong tenant still gets the same 404 as an unknown
  // application.
  const std::vector<Case> cases = {
      {"app id not a UUID", "x", "", 400, "bad app id"},
      {"database application", database, "", 404, "app not found"},
      {"another tenant's application", testsupport::insertApp(db, other_.id, {.slug = "web"}), "", 404,
       "app not found"},
      {"source application", source, "", 400,
       "this is a source app (railpack): deploy via git push or ZIP upload"},
      {"body not JSON", app, "{", 400, "invalid JSON body"},
      {"unknown key", app, R"({"volume":"x"})", 400, "invalid JSON body"},
      {"empty volume id", app, R"({"volume_id":""})", 400, "invalid volume_id"},
      {"volume with two replicas", wide, volume(ready), 409, "a writable block volume requires exactly one replica"},
      {"another application's volume", app, volume(twinVolume), 404, "volume not found"},
      {"unknown volume", app, volume("3f0c5a2e-8d7b-4e61-9a10-2c4b6d8e0f11"), 404, "volume not found"},
      {"volume not ready", app, volume(provisioning), 409, "volume not ready (status: provisioning)"},
      {"volume of another cluster", app, volume(foreign), 409,
       "volume belongs to another cluster and cannot attach here"},
      {"volume held by an active deployment", app, volume(held), 409,
       "volume already attached to an active deployment"},
  };
  const std::string before = db.value("SELECT count(*) FROM deployments");
  for (const Case& c : cases) {
    HttpResult res = create(owner_, c.appID, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
  }
  // Every refusal, from malformed input to volume conflicts, wrote no row anywhere in deployments.
  EXPECT_EQ(db.value("SELECT count(*) FROM deployments"), before) << "a refused creation wrote rows";

  HttpResult attached = create(owner_, app, volume(released));
  ASSERT_EQ(attached.status, 201) << attached.body;
  // The accepted creation records the released volume on its single replica.
  EXPECT_EQ(db.value("SELECT volume_id::text FROM deployments WHERE id = $1", {attached.json()["id"].get<std::string>()}),
            released);

  HttpResult anonymous = httpRequest("POST", stack_->pub("/v1/apps/" + app + "/deployments"));
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(errorOf(anonymous), "unauthorized");
}

// Concurrent requests, each on a connection of its own; the statuses in any order.
std::vector<long> concurrently(int n, const std::function<HttpResult()>& call) {
  std::vector<std::future<HttpResult>> calls;
  // std::launch::async forces each request onto its own thread, so the requests really overlap
  // instead of running one after another when get() is called.
  for (int i = 0; i < n; ++i) calls.push_back(std::async(std::launch::async, call));
  std::vector<long> statuses;
  for (auto& f : calls) statuses.push_back(f.get().status);
  // Sorted, so callers can compare against a fixed list such as {201, 409}.
  std::sort(statuses.begin(), statuses.end());
  return statuses;
}

TEST_F(Deployments, ConcurrentCreationsNeverOvershootTheQuotaOrShareAVolume) {
  const std::string app = testsupport::insertApp(sql(), owner_.id, {.slug = "web"});
  setMaxVMs(owner_, 3);
  std::vector<long> statuses = concurrently(10, [&] { return create(owner_, app); });
  // With max_vms=3 and one replica per creation, exactly 3 of the 10 racing requests may succeed,
  // and the quota table confirms only 3 rows.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 7);
  EXPECT_EQ(sql().value("SELECT count(*) FROM deployments WHERE tenant_id = $1", {owner_.id}), "3");

  const std::string stateful = testsupport::insertApp(sql(), other_.id, {.slug = "db-like"});
  const std::string free = testsupport::insertVolume(sql(), other_.id, stateful, "ready");
  const std::string body = R"({"volume_id":")" + free + R"("})";
  statuses = concurrently(2, [&] { return create(other_, stateful, body); });
  // Two racing attachments of the same free volume: exactly one succeeds and the other gets 409,
  // leaving one deployment on the volume.
  EXPECT_EQ(statuses, (std::vector<long>{201, 409}));
  EXPECT_EQ(sql().value("SELECT count(*) FROM deployments WHERE volume_id = $1", {free}), "1");
}

TEST_F(Deployments, ListGetAndStop) {
  auto& db = sql();
  const std::string app = testsupport::insertApp(db, owner_.id, {.slug = "web"});
  const std::string git = testsupport::insertDeployment(db, {.appID = app,
                                                             .tenantID = owner_.id,
                                                             .status = "running",
                                                             .vmIP = "10.0.0.5",
                                                             .vmID = "vm-1",
                                                             .sourceKind = "git",
                                                             .sourceRef = "abc123",
                                                             .ageSeconds = 600});
  HttpResult created = create(owner_, app);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string fresh = created.json()["id"];

  HttpResult list = get(owner_, "/v1/apps/" + app + "/deployments");
  ASSERT_EQ(list.status, 200) << list.body;
  nlohmann::json items = list.json();
  ASSERT_EQ(items.size(), 2u);
  // The newest deployment comes first. A creation through the API is recorded as "oci", fields
  // with no value are left out, and health starts as "unknown".
  EXPECT_EQ(items[0]["id"], fresh);
  EXPECT_EQ(items[0]["source_kind"], "oci");
  EXPECT_FALSE(items[0].contains("source_ref"));
  EXPECT_FALSE(items[0].contains("node_id"));
  EXPECT_FALSE(items[0].contains("vm_ip"));
  EXPECT_EQ(items[0]["health"], "unknown");
  EXPECT_EQ(items[1]["id"], git);
  EXPECT_EQ(items[1]["source_kind"], "git");
  EXPECT_EQ(items[1]["source_ref"], "abc123");
  EXPECT_EQ(items[1]["vm_ip"], "10.0.0.5");

  HttpResult one = get(owner_, "/v1/deployments/" + git);
  ASSERT_EQ(one.status, 200) << one.body;
  nlohmann::json d = one.json();
  EXPECT_EQ(d["id"], git);
  EXPECT_EQ(d["app_id"], app);
  EXPECT_EQ(d["tenant_id"], owner_.id);
  EXPECT_EQ(d["vm_id"], "vm-1");
  EXPECT_EQ(d["attempts"], 0);
  EXPECT_EQ(d["replica_index"], 1);
  // The single view has a different shape from the list: it adds vm_id, attempts and
  // replica_index, and drops the source and revision fields.
  EXPECT_FALSE(d.contains("source_kind"));
  EXPECT_FALSE(d.contains("source_ref"));
  EXPECT_FALSE(d.contains("revision_id"));
  EXPECT_EQ(d["created_at"], items[1]["created_at"]);

  HttpResult foreign = get(other_, "/v1/deployments/" + git);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "{\"error\":\"not found\"}\n");
  HttpResult foreignList = get(other_, "/v1/apps/" + app + "/deployments");
  EXPECT_EQ(foreignList.status, 200);
  // Listing another tenant's application is not an error: it answers 200 with an empty array.
  EXPECT_EQ(foreignList.body, "[]\n");
  EXPECT_EQ(errorOf(get(owner_, "/v1/deployments/x")), "bad deployment id");
  EXPECT_EQ(errorOf(get(owner_, "/v1/apps/x/deployments")), "bad app id");

  EXPECT_EQ(del(other_, "/v1/deployments/" + git).status, 404);
  const std::string updatedBefore = db.value("SELECT updated_at::text FROM deployments WHERE id = $1", {git});
  HttpResult stop = del(owner_, "/v1/deployments/" + git);
  EXPECT_EQ(stop.status, 202);
  EXPECT_EQ(stop.body, "{\"status\":\"stopping\"}\n");
  EXPECT_EQ(db.value("SELECT status FROM deployments WHERE id = $1", {git}), "stopping");
  // Stopping changes the status to "stopping" but leaves updated_at unchanged.
  EXPECT_EQ(db.value("SELECT updated_at::text FROM deployments WHERE id = $1", {git}), updatedBefore);
  HttpResult again = del(owner_, "/v1/deployments/" + git);
  // A deployment already stopping is no longer active, so a second stop answers 404.
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errorOf(again), "deployment not found or not active");
  EXPECT_EQ(errorOf(del(owner_, "/v1/deployments/x")), "bad deployment id");

  for (const std::string& path : {"/v1/apps/" + app + "/deployments", "/v1/deployments/" + git}) {
    HttpResult anonymous = httpRequest("GET", stack_->pub(path));
    EXPECT_EQ(anonymous.status, 401) << path;
    EXPECT_EQ(errorOf(anonymous), "unauthorized") << path;
  }
}

}  // namespace
}  // namespace quorvel
