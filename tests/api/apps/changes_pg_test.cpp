// Application changes in-process on a fresh database: PATCH with its checks
// in order and the scale-up, the blue/green redeploy and the transfer.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/api/tenant_harness.h"

namespace quorvel::testroutes {
namespace {

using Json = nlohmann::json;
using testsupport::SqlWorker;

class AppChangesPg : public TenantHarnessTest {
 protected:
  // Each test gets two tenants: the owner who makes the calls and another one whose applications
  // must answer 404.
  void SetUp() override {
    TenantHarnessTest::SetUp();
    owner_ = tenant();
    other_ = tenant();
  }

  std::string app(const Tenant& t, const std::string& restartPolicy = "always") {
    // An eight-character random suffix keeps slugs apart within a test; every such application
    // starts on image registry.test/team/web:1.
    return sql().insertApp(t.id, "a-" + auth::newUUID().substr(0, 8), "registry.test/team/web:1", restartPolicy);
  }

  // A running deployment of the revision with the index, created ageSeconds ago.
  std::string running(const std::string& appID, const std::string& revision, int index, int ageSeconds = 60,
                      const std::string& status = "running") {
    SqlWorker::DeploymentRow row;
    row.status = status;
    row.revisionID = revision;
    row.replicaIndex = index;
    row.vmIP = "10.0.0." + std::to_string(index);
    const std::string id = sql().insertDeployment(appID, row);
    // created_at is backdated, so a test decides which revision is the newest: one made 600 s ago
    // is older than one made 60 s ago.
    sql().query("UPDATE deployments SET created_at = now() - make_interval(secs => $2::int) WHERE id = $1",
                {id, std::to_string(ageSeconds)});
    return id;
  }

  // index → status of the revision's deployments.
  std::map<int, std::string> revision(const std::string& appID, const std::string& rev) {
    std::map<int, std::string> out;
    // coalesce(revision_id, id) lets a deployment without a revision id count as a revision of its
    // own. Rows with the same index overwrite each other in the map, so the last one read wins.
    auto rows = sql().query(
        "SELECT replica_index, status FROM deployments WHERE app_id = $1 AND coalesce(revision_id, id) = $2::uuid",
        {appID, rev});
    for (const auto& row : rows.rows) out[std::stoi(*row[0])] = *row[1];
    return out;
  }

  std::string count(const std::string& sqlText, const std::string& param) { return sql().value(sqlText, {param}); }

  // An empty body asks for a plain redeploy, with no change of image.
  http::Response redeploy(const Tenant& t, const std::string& appID, const std::string& body = "") {
    return call(t, "POST", "/v1/apps/" + appID + "/redeploy", body);
  }

  Tenant owner_, other_;
};

// The cases pin down the order of the checks. Body shape comes first, then the field checks, with
// secrets ahead of sizes. "live volume before range" answers 409, not 400, for 33 replicas, so the
// live-volume rule is applied before the replica range.
TEST_F(AppChangesPg, PatchChecksInOrder) {
  const std::string plain = app(owner_), foreign = app(other_);
  const std::string database = sql().insertApp(owner_.id, "db-x");
  // A database application answers 404 to this route, exactly as if it did not exist.
  sql().query("UPDATE apps SET is_database = true WHERE id = $1", {database});
  const std::string degraded = app(owner_), deletedOnly = app(owner_);
  // A degraded volume still counts as a writable block volume; a deleted one does not, so
  // deletedOnly may scale.
  sql().insertVolume(degraded, "degraded");
  sql().insertVolume(deletedOnly, "deleted");

  struct Case {
    std::string name, appID, body;
    int status;
    std::string answer;  // error text; "" for no body
  };
  const std::vector<Case> cases = {
      {"empty object", plain, "{}", 400, "nothing to update"},
      {"nulls only", plain, R"({"env":null,"replicas":null})", 400, "nothing to update"},
      {"undeclared key", plain, R"({"image":"x"})", 400, "invalid JSON body"},
      {"memory below the patch range", plain, R"({"memory_mib":128})", 400, "memory_mib must be 256..16384"},
      {"vcpus", plain, R"({"vcpus":9})", 400, "vcpus must be 1..8"},
      {"policy", plain, R"({"restart_policy":"x"})", 400, "restart_policy must be 'always' or 'never'"},
      {"replicas", plain, R"({"replicas":33})", 400, "replicas must be 1..32"},
      {"secret slug", plain, R"({"secrets":[{"slug":"Bad","env":"X"}]})", 400,
       "secrets entries need a valid slug and a non-empty env name"},
      {"secret env", plain, R"({"secrets":[{"slug":"ok","env":""}]})", 400,
       "secrets entries need a valid slug and a non-empty env name"},
      {"secret checked before sizes", plain, R"({"vcpus":9,"secrets":[{"slug":"-a","env":"X"}]})", 400,
       "secrets entries need a valid slug and a non-empty env name"},
      {"another tenant's", foreign, R"({"vcpus":2})", 404, "app not found"},
      {"a database's", database, R"({"vcpus":2})", 404, "app not found"},
      {"degraded volume", degraded, R"({"replicas":3})", 409, "a writable block volume requires exactly one replica"},
      {"live volume before range", degraded, R"({"replicas":33})", 409,
       "a writable block volume requires exactly one replica"},
      {"one replica with a volume", degraded, R"({"replicas":1})", 204, ""},
      {"deleted volume only", deletedOnly, R"({"replicas":3})", 204, ""},
  };
  for (const Case& tc : cases) {
    http::Response w = call(owner_, "PATCH", "/v1/apps/" + tc.appID, tc.body);
    EXPECT_EQ(w.status, tc.status) << tc.name << ": " << w.body;
    // An empty answer in the table means the response must have no body at all, as for 204.
    EXPECT_EQ(w.body, tc.answer.empty() ? "" : errBody(tc.answer)) << tc.name;
  }
  // An id that is not a UUID is refused before any lookup.
  http::Response w = call(owner_, "PATCH", "/v1/apps/x", R"({"vcpus":2})");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errBody("invalid app id"));
  // The foreign application keeps vcpus 2, the default, so the refused patch changed nothing.
  EXPECT_EQ(sql().value("SELECT vcpus FROM apps WHERE id = $1", {foreign}), "2");
  // The scale to three on the app whose only volume is deleted did take effect.
  EXPECT_EQ(sql().value("SELECT replicas FROM apps WHERE id = $1", {deletedOnly}), "3");
}

TEST_F(AppChangesPg, PatchWritesTheGivenKeysOnly) {
  const std::string id = app(owner_);
  // A cache application, unlike a database, may be patched. The env is seeded first so that the
  // patch below visibly replaces it.
  sql().query("UPDATE apps SET env = '{\"A\":\"1\"}', is_cache = true WHERE id = $1", {id});  // a cache's may change

  // An empty env object is a real value, not "nothing to update": it replaces {"A":"1"}, while
  // memory, vcpus and policy keep their defaults of 512, 2 and always.
  http::Response w = call(owner_, "PATCH", "/v1/apps/" + id, R"({"env":{}})");
  ASSERT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(sql().value("SELECT env::text || ' ' || memory_mib || ' ' || vcpus || ' ' || restart_policy FROM apps "
                        "WHERE id = $1",
                        {id}),
            "{} 512 2 always");
  // The log record names the app; replicas is null because this patch did not touch them.
  auto logged = logsWith("app updated");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["app"], id);
  EXPECT_TRUE(logged[0]["replicas"].is_null());

  w = call(owner_, "PATCH", "/v1/apps/" + id,
           R"({"memory_mib":1024,"vcpus":4,"restart_policy":"never","replicas":2,)"
           R"("secrets":[{"slug":"zeta","env":"Z"},{"slug":"db-pass","env":"PASS"}]})");
  ASSERT_EQ(w.status, 204) << w.body;
  auto row = sql().query("SELECT env::text, memory_mib, vcpus, restart_policy, replicas, secrets::text FROM apps "
                         "WHERE id = $1",
                         {id});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row.at(0, 0), "{}");
  EXPECT_EQ(row.at(0, 1), "1024");
  EXPECT_EQ(row.at(0, 2), "4");
  EXPECT_EQ(row.at(0, 3), "never");
  EXPECT_EQ(row.at(0, 4), "2");
  // Stored in the order given.
  EXPECT_EQ(Json::parse(row.at(0, 5)),
            Json::parse(R"([{"slug":"zeta","env":"Z"},{"slug":"db-pass","env":"PASS"}])"));
  // When replicas are patched, the newest record carries the new count.
  EXPECT_EQ(logsWith("app updated").back()["replicas"], 2);
}

// Raising replicas to 3 adds pending rows only for the indexes missing from the newest running
// revision R, chosen by created_at. R, at 60 s, beats the older one at 600 s even though the older
// has more instances. A failed index counts as present and is not retried. When nothing runs, no
// row is added, yet the count is still stored.
TEST_F(AppChangesPg, ScaleUpFillsTheNewestRunningRevision) {
  struct Case {
    std::string name;
    bool running;
    bool failedTwo;
    std::map<int, std::string> after;  // of revision R
  };
  const std::vector<Case> cases = {
      {"missing indexes join R", true, false, {{1, "running"}, {2, "pending"}, {3, "pending"}}},
      {"a failed index is not retried", true, true, {{1, "running"}, {2, "failed"}, {3, "pending"}}},
      {"nothing runs", false, false, {{1, "stopped"}}},
  };
  for (const Case& tc : cases) {
    const std::string id = app(owner_);
    const std::string older = auth::newUUID(), rev = auth::newUUID();
    // An older revision still running two instances: it is not the one filled.
    running(id, older, 1, 600, tc.running ? "running" : "stopped");
    running(id, older, 2, 600, tc.running ? "running" : "stopped");
    running(id, rev, 1, 60, tc.running ? "running" : "stopped");
    // At 30 s this failed row is younger than index 1, but it belongs to the same revision R, so R
    // stays the one filled.
    if (tc.failedTwo) running(id, rev, 2, 30, "failed");
    http::Response w = call(owner_, "PATCH", "/v1/apps/" + id, R"({"replicas":3})");
    ASSERT_EQ(w.status, 204) << tc.name << ": " << w.body;
    EXPECT_EQ(revision(id, rev), tc.after) << tc.name;
    // The older revision keeps exactly its two rows: nothing was added to it.
    EXPECT_EQ(revision(id, older).size(), 2u) << tc.name;
    EXPECT_EQ(sql().value("SELECT replicas FROM apps WHERE id = $1", {id}), "3") << tc.name;
    // Expected new rows: three indexes minus the rows R already had, so 3 - 1 = 2, or 3 - 2 = 1
    // when index 2 failed.
    if (tc.running) {
      // The new rows take the application's image, tenant and index.
      EXPECT_EQ(sql().value("SELECT count(*) FROM deployments WHERE app_id = $1 AND status = 'pending' AND tenant_id = "
                            "$2 AND image = 'registry.test/team/web:1'",
                            {id, owner_.id}),
                std::to_string(tc.after.size() - (tc.failedTwo ? 2 : 1)));
    }
  }
}

// Blue/green: each running instance gets a pending replacement whose replacement_of points at it.
// The answer lists the new ids, and deployment_id repeats the first of them.
TEST_F(AppChangesPg, RedeployReplacesTheRunningInstances) {
  const std::string id = app(owner_);
  sql().query("UPDATE apps SET replicas = 2 WHERE id = $1", {id});
  const std::string rev = auth::newUUID();
  const std::string one = running(id, rev, 1), two = running(id, rev, 2);

  http::Response w = redeploy(owner_, id);
  ASSERT_EQ(w.status, 202) << w.body;
  Json out = Json::parse(w.body);
  ASSERT_EQ(out["deployment_ids"].size(), 2u) << w.body;
  EXPECT_EQ(out["deployment_id"], out["deployment_ids"][0]);
  EXPECT_EQ(out["replicas"], 2);
  EXPECT_EQ(out["status"], "pending");
  // The replacements come back in no fixed order, so both lists are sorted before they are
  // compared.
  std::vector<std::string> replaced;
  for (const auto& newID : out["deployment_ids"]) {
    replaced.push_back(sql().value("SELECT replacement_of FROM deployments WHERE id = $1 AND status = 'pending'",
                                   {newID.get<std::string>()}));
  }
  std::sort(replaced.begin(), replaced.end());
  std::vector<std::string> olds{one, two};
  std::sort(olds.begin(), olds.end());
  EXPECT_EQ(replaced, olds);
  // The replaced instances keep serving until the worker retires them.
  EXPECT_EQ(revision(id, rev), (std::map<int, std::string>{{1, "running"}, {2, "running"}}));

  // At once again: the replacements are in flight, none is made.
  w = redeploy(owner_, id);
  // A second redeploy while the replacements are still pending makes none and answers an empty
  // list with replicas 0. It still records an event, with replicas 0, and a log line, which makes
  // two of each.
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(w.body, R"({"deployment_id":"","deployment_ids":[],"replicas":0,"status":"pending"})"
                    "\n");
  auto events = sql().query("SELECT payload::text FROM events WHERE tenant_id = $1 AND type = 'app_redeployed' "
                            "ORDER BY created_at",
                            {owner_.id});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Json::parse(events.at(0, 0)), (Json{{"app_id", id}, {"replicas", 2}}));
  EXPECT_EQ(Json::parse(events.at(1, 0)), (Json{{"app_id", id}, {"replicas", 0}}));
  EXPECT_EQ(logsWith("app redeployed (blue-green)").size(), 2u);
}

// Lowering replicas from 3 to 1 and then redeploying makes one replacement, for index 1. The
// surplus indexes 2 and 3 are set to stopping instead of being replaced.
TEST_F(AppChangesPg, RedeployAfterLoweringReplicasStopsTheSurplus) {
  const std::string id = app(owner_);
  sql().query("UPDATE apps SET replicas = 3 WHERE id = $1", {id});
  const std::string rev = auth::newUUID();
  const std::string one = running(id, rev, 1);
  running(id, rev, 2);
  running(id, rev, 3);
  ASSERT_EQ(call(owner_, "PATCH", "/v1/apps/" + id, R"({"replicas":1})").status, 204);

  http::Response w = redeploy(owner_, id);
  ASSERT_EQ(w.status, 202) << w.body;
  Json out = Json::parse(w.body);
  ASSERT_EQ(out["deployment_ids"].size(), 1u);
  EXPECT_EQ(sql().value("SELECT replacement_of FROM deployments WHERE id = $1", {out["deployment_id"].get<std::string>()}),
            one);
  EXPECT_EQ(revision(id, rev), (std::map<int, std::string>{{1, "running"}, {2, "stopping"}, {3, "stopping"}}));
}

// With nothing running, where a pending row is not "running", a redeploy starts a fresh revision
// of the app's replica count. The new rows have indexes 1 and 2 and one shared revision id.
TEST_F(AppChangesPg, RedeployWithNothingRunningStartsARevision) {
  const std::string id = app(owner_);
  sql().query("UPDATE apps SET replicas = 2 WHERE id = $1", {id});
  running(id, auth::newUUID(), 1, 60, "pending");  // an earlier revision still on its way

  http::Response w = redeploy(owner_, id);
  ASSERT_EQ(w.status, 202) << w.body;
  Json out = Json::parse(w.body);
  ASSERT_EQ(out["deployment_ids"].size(), 2u);
  EXPECT_EQ(out["deployment_id"], out["deployment_ids"][0]);
  EXPECT_EQ(out["replicas"], 2);
  // The two ids are passed as one PostgreSQL array literal of the form {a,b}, cast to uuid[].
  auto rows = sql().query(
      "SELECT replica_index, status, revision_id FROM deployments WHERE id = ANY($1::uuid[]) ORDER BY replica_index",
      {"{" + out["deployment_ids"][0].get<std::string>() + "," + out["deployment_ids"][1].get<std::string>() + "}"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(0, 0), "1");
  EXPECT_EQ(rows.at(1, 0), "2");
  EXPECT_EQ(rows.at(0, 1), "pending");
  EXPECT_EQ(rows.at(0, 2), rows.at(1, 2));
  // The shared revision id must be set, not NULL.
  EXPECT_NE(rows.at(0, 2), "<null>");
  // The revision's id is the id of its index-1 deployment, which is also the first id of the
  // answer.
  EXPECT_EQ(sql().value("SELECT id FROM deployments WHERE replica_index = 1 AND revision_id = $1", {rows.at(0, 2)}),
            out["deployment_ids"][0]);
  // Starting a fresh revision, unlike replacing running instances, records no event for the
  // tenant.
  EXPECT_EQ(sql().value("SELECT count(*) FROM events WHERE tenant_id = $1", {owner_.id}), "0");
}

// A zip- or git-built app's new instances must be built from its source:
// a row that says image "railpack" with source "oci" and no reference can
// never be built or pulled.
TEST_F(AppChangesPg, NewInstancesOfASourceAppKeepItsSource) {
  struct Case {
    std::string name;
    std::string status;  // of the built instance
    bool redeploy;       // else a scale-up to 3
  };
  const std::vector<Case> cases = {
      {"scale-up beside a running build", "running", false},
      {"redeploy with nothing running", "stopped", true},
  };
  for (const Case& tc : cases) {
    // The application's image is "railpack"; the source that the new rows must copy lives on its
    // deployments.
    const std::string id = sql().insertApp(owner_.id, "src-" + auth::newUUID().substr(0, 8), "railpack");
    const std::string built = running(id, auth::newUUID(), 1, 60, tc.status);
    sql().query("UPDATE deployments SET image = 'railpack', source_kind = 'zip', source_ref = 'uploads/a.zip' "
                "WHERE id = $1",
                {built});
    // An older build of another source: the newest one counts.
    const std::string older = running(id, auth::newUUID(), 1, 600, "stopped");
    // This older, stopped git build must not be the one copied, because the newest deployment
    // decides the source.
    sql().query("UPDATE deployments SET source_kind = 'git', source_ref = 'old' WHERE id = $1", {older});
    if (tc.redeploy) {
      sql().query("UPDATE apps SET replicas = 2 WHERE id = $1", {id});
      ASSERT_EQ(redeploy(owner_, id).status, 202) << tc.name;
    } else {
      ASSERT_EQ(call(owner_, "PATCH", "/v1/apps/" + id, R"({"replicas":3})").status, 204) << tc.name;
    }
    auto rows = sql().query(
        "SELECT image, source_kind, coalesce(source_ref, '<none>') FROM deployments WHERE app_id = $1 AND status = "
        "'pending'",
        {id});
    // Both paths give two pending rows. The scale-up to 3 beside a running index 1 adds indexes 2
    // and 3, and the redeploy with two replicas starts two. Each row must copy the zip source.
    ASSERT_EQ(rows.size(), 2u) << tc.name;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows.at(i, 0), "railpack") << tc.name;
      EXPECT_EQ(rows.at(i, 1), "zip") << tc.name;
      EXPECT_EQ(rows.at(i, 2), "uploads/a.zip") << tc.name;
    }
  }
}

TEST_F(AppChangesPg, RedeployImageChecks) {
  const std::string id = app(owner_), never = app(owner_, "never"), foreign = app(other_);
  // All three applications get web:2 in their history, so only ownership, restart policy or a
  // malformed body can cause a refusal.
  for (const std::string& a : {id, never, foreign}) {
    sql().query("INSERT INTO app_images (id, app_id, image) VALUES (gen_random_uuid(), $1, 'registry.test/team/web:2')",
                {a});
  }
  struct Case {
    std::string name, appID, body;
    int status;
    std::string answer, imageAfter;
  };
  // The "never" case shows that the image is stored before the restart-policy refusal: the app
  // ends on web:2 even though it answers 409.
  const std::vector<Case> cases = {
      {"outside the history", id, R"({"image":"registry.test/team/web:9"})", 400,
       "image not in the app's history (POST /v1/apps/{id}/images first)", "registry.test/team/web:1"},
      {"refused reference", id, R"({"image":"/etc/passwd"})", 400, "image must be a registry reference (host/path:tag)",
       "registry.test/team/web:1"},
      {"another tenant's", foreign, R"({"image":"registry.test/team/web:2"})", 404, "app not found",
       "registry.test/team/web:1"},
      {"never: the image is set, then 409", never, R"({"image":"registry.test/team/web:2"})", 409,
       "restart_policy=never apps are never redeployed automatically", "registry.test/team/web:2"},
      // An undeclared key spoils the body, but the image read from it counts.
      {"partly decodable body", id, R"({"image":"registry.test/team/web:2","force":true})", 202, "",
       "registry.test/team/web:2"},
  };
  for (const Case& tc : cases) {
    http::Response w = redeploy(owner_, tc.appID, tc.body);
    EXPECT_EQ(w.status, tc.status) << tc.name << ": " << w.body;
    if (!tc.answer.empty()) {
      EXPECT_EQ(w.body, errBody(tc.answer)) << tc.name;
    }
    // Each refusal other than the "never" one leaves the application's image at web:1.
    EXPECT_EQ(sql().value("SELECT image FROM apps WHERE id = $1", {tc.appID}), tc.imageAfter) << tc.name;
  }
  // The fresh revision of the last case boots the chosen image.
  EXPECT_EQ(sql().value("SELECT image FROM deployments WHERE app_id = $1", {id}), "registry.test/team/web:2");
  // Neither the foreign nor the never application got a deployment: the 404 and the 409 both stop
  // before any row is written.
  EXPECT_EQ(sql().value("SELECT count(*) FROM deployments WHERE app_id = ANY($1::uuid[])",
                        {"{" + foreign + "," + never + "}"}),
            "0");
  // A non-UUID id is refused on redeploy too.
  http::Response w = redeploy(owner_, "x");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, errBody("invalid app id"));
}

TEST_F(AppChangesPg, TransferMovesEverythingToTheTargetsDefaultProject) {
  // Stored as sign-up stores it; asked for as a person types it.
  const Tenant target = tenant("target.person@example.test");
  // The app gets one deployment bound to a cluster, a deleted volume and a custom domain, so the
  // transfer can be shown to move every kind of row.
  const std::string id = app(owner_), foreign = app(other_);
  const std::string cluster = sql().insertCluster("c-" + auth::newUUID().substr(0, 8));
  const std::string dep = running(id, auth::newUUID(), 1);
  sql().query("UPDATE deployments SET cluster_id = $2 WHERE id = $1", {dep, cluster});
  const std::string vol = sql().insertVolume(id, "deleted");
  sql().query("INSERT INTO custom_domains (id, tenant_id, app_id, domain) VALUES (gen_random_uuid(), $1, $2, $3)",
              {owner_.id, id, "shop-" + id.substr(0, 8) + ".example.test"});

  struct Case {
    std::string name, appID, body;
    int status;
    std::string answer;
  };
  // The refusals run in the order of the checks: an empty e-mail, then an undeclared key (both
  // 400), a foreign app (404), an unknown target (404), and the owner's own address (400).
  const std::vector<Case> cases = {
      {"empty e-mail", id, R"({"tenant_email":""})", 400, "tenant_email required"},
      {"undeclared key", id, R"({"email":"x"})", 400, "invalid JSON body"},
      {"another tenant's app", foreign, R"({"tenant_email":"Target.Person@example.test"})", 404, "app not found"},
      {"nobody's", id, R"({"tenant_email":"nobody@example.test"})", 404,
       "target tenant not found (register with that email first)"},
      {"own e-mail", id, Json{{"tenant_email", owner_.email}}.dump(), 400, "the app already belongs to this tenant"},
  };
  for (const Case& tc : cases) {
    http::Response w = call(owner_, "POST", "/v1/apps/" + tc.appID + "/transfer", tc.body);
    EXPECT_EQ(w.status, tc.status) << tc.name << ": " << w.body;
    EXPECT_EQ(w.body, errBody(tc.answer)) << tc.name;
  }
  // After every refused case, the application still belongs to its owner.
  EXPECT_EQ(sql().value("SELECT tenant_id FROM apps WHERE id = $1", {id}), owner_.id);

  // Leading space and mixed case still find the target, so the e-mail is trimmed and matched
  // without regard to case.
  http::Response w =
      call(owner_, "POST", "/v1/apps/" + id + "/transfer", R"({"tenant_email":" Target.Person@Example.TEST"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, Json({{"status", "transferred"}, {"tenant_id", target.id}}).dump() + "\n");
  // The rows move into the target's project with slug "default".
  const std::string project =
      sql().value("SELECT id FROM projects WHERE tenant_id = $1 AND slug = 'default'", {target.id});
  // The project moves along with the tenant; the deployment below keeps its cluster.
  EXPECT_EQ(sql().value("SELECT tenant_id || ' ' || project_id FROM apps WHERE id = $1", {id}), target.id + " " + project);
  EXPECT_EQ(sql().value("SELECT tenant_id || ' ' || project_id || ' ' || cluster_id FROM deployments WHERE id = $1", {dep}),
            target.id + " " + project + " " + cluster);
  EXPECT_EQ(sql().value("SELECT tenant_id || ' ' || project_id FROM volumes WHERE id = $1", {vol}),
            target.id + " " + project);
  EXPECT_EQ(sql().value("SELECT tenant_id FROM custom_domains WHERE app_id = $1", {id}), target.id);
  auto logged = logsWith("app transferred");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["from"], owner_.id);
  // The log record names both the former and the new owner.
  EXPECT_EQ(logged[0]["to"], target.id);
  // The former owner no longer sees it.
  EXPECT_EQ(call(owner_, "POST", "/v1/apps/" + id + "/redeploy").status, 404);
}

// The target already owns an app with this slug, so the transfer fails with a 500. Both the app
// and its deployment stay with the owner, so either every row moves or none does.
TEST_F(AppChangesPg, TransferIntoASlugClashRollsBack) {
  const std::string id = app(owner_);
  const std::string slug = sql().value("SELECT slug FROM apps WHERE id = $1", {id});
  sql().insertApp(other_.id, slug);
  const std::string dep = running(id, auth::newUUID(), 1);

  http::Response w = call(owner_, "POST", "/v1/apps/" + id + "/transfer", Json{{"tenant_email", other_.email}}.dump());
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, errBody("internal error"));
  EXPECT_EQ(sql().value("SELECT tenant_id FROM apps WHERE id = $1", {id}), owner_.id);
  EXPECT_EQ(sql().value("SELECT tenant_id FROM deployments WHERE id = $1", {dep}), owner_.id);
}

}  // namespace
}  // namespace quorvel::testroutes
