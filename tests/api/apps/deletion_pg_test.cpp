// Application deletion in-process on a fresh database: its guards, what the
// transaction removes and queues, and the registry repositories deleted
// after the commit against a registry stub on loopback.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/api/tenant_harness.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/registry_token.h"

namespace quorvel::testroutes {
namespace {

using Json = nlohmann::json;
using quorvel::testing::FakeAnswer;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::ReceivedRequest;

// Application deletion is tested in-process: the guards that refuse it, the rows the deletion
// transaction removes, and the delete_volume tasks it queues. Repositories are removed afterwards
// through a registry stub on loopback. The fixture points the server's registry base at the stub
// and signs with kKey. The stub checks each request's token with that key and replies with
// whatever answer() last set. deletedRepos then checks each recorded request and returns the
// repositories in the order they were asked for. Registry requests are expected only after a
// committed deletion: the failed-transaction and disabled-registry tests require the stub to
// receive none.
constexpr const char* kKey = "delete-registry-key";

class AppDeletePg : public TenantHarnessTest {
 protected:
  AppDeletePg()
      : stub_([this](const ReceivedRequest& req) {
          // Any request whose Authorization does not verify under kKey gets 401, so a wrongly
          // signed request shows up as a logged failure instead of a success.
          if (testsupport::verifiedRegistryClaims(req.header("Authorization"), kKey).is_null()) {
            return FakeAnswer::of(401, "{}");
          }
          // The stub's handler runs on the server's side while the test thread may call answer(),
          // so both take answerMu_.
          std::lock_guard lock(answerMu_);
          return answer_;
        }) {}

  std::map<std::string, std::string> serverEnv() override { return env(true); }
  // Split out from serverEnv so that RegistryDisabledSendsNothing can build a second harness with
  // the registry switched off and the same stub address.
  std::map<std::string, std::string> env(bool enabled) {
    return {{"QUORVEL_REGISTRY_BASE", stub_.base()},
            {"QUORVEL_REGISTRY_HOST", "registry.test"},
            {"QUORVEL_REGISTRY_ENABLED", enabled ? "true" : "false"},
            {"QUORVEL_REGISTRY_HMAC_KEY", kKey}};
  }

  void SetUp() override {
    TenantHarnessTest::SetUp();
    owner_ = tenant();
    other_ = tenant();
  }

  void answer(int status) {
    std::lock_guard lock(answerMu_);
    answer_ = FakeAnswer::of(status, "{}");
  }

  std::string app(const Tenant& t, const std::string& image = "nginx:1") {
    // The slug takes 8 random characters, so several applications of one tenant never clash.
    return sql().insertApp(t.id, "a-" + auth::newUUID().substr(0, 8), image);
  }
  std::string deployment(const std::string& appID, const std::string& status, const std::string& image = "") {
    const std::string id = sql().insertDeployment(appID, status);
    // The image is only overwritten when one is given. Otherwise the deployment keeps whatever the
    // fixture inserted.
    if (!image.empty()) sql().query("UPDATE deployments SET image = $2 WHERE id = $1", {id, image});
    return id;
  }
  http::Response remove(const Tenant& t, const std::string& appID) {
    return call(t, "DELETE", "/v1/apps/" + appID);
  }
  std::string exists(const std::string& table, const std::string& column, const std::string& value) {
    // Table and column are joined into the statement text, and only the value is bound as $1. The
    // count comes back as text, for example "0" or "1".
    return sql().value("SELECT count(*) FROM " + table + " WHERE " + column + " = $1", {value});
  }

  // The repositories the stub was asked to delete, in order.
  std::vector<std::string> deletedRepos() {
    std::vector<std::string> out;
    for (const ReceivedRequest& req : stub_.requests()) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.target, "/v1/internal/repos/delete");
      EXPECT_EQ(req.header("Content-Type"), "application/json");
      const std::string repo = Json::parse(req.body).value("repo", "");
      Json claims = testsupport::verifiedRegistryClaims(req.header("Authorization"), kKey);
      // The token must grant exactly one scope: the "delete" action on the repository named in the
      // body.
      EXPECT_EQ(claims["scopes"], Json::parse(R"([{"repo":")" + repo + R"(","actions":["delete"]}])"));
      out.push_back(repo);
    }
    return out;
  }

  std::mutex answerMu_;
  // Declared before stub_, so the mutex and the default 200 answer exist before the stub is
  // constructed with a handler that reads them.
  FakeAnswer answer_ = FakeAnswer::of(200, "{}");
  FakeHttpServer stub_;
  Tenant owner_, other_;
};

TEST_F(AppDeletePg, GuardsAnswerBeforeAnythingIsDeleted) {
  const std::string busy = app(owner_), database = app(owner_), cache = app(owner_), foreign = app(other_);
  const std::string stopping = deployment(busy, "stopping");
  sql().query("UPDATE apps SET is_database = true WHERE id = $1", {database});
  sql().query("UPDATE apps SET is_cache = true WHERE id = $1", {cache});
  const std::string cacheDeployment = deployment(cache, "stopped");

  struct Case {
    std::string name, path;
    int status;
    std::string answer;
  };
  // Database and cache applications answer 404 like unknown ones, and a deployment in "stopping"
  // still blocks deletion with 409.
  const std::vector<Case> cases = {
      {"stopping counts as active", busy, 409, "stop all active deployments before deleting the app"},
      {"a database's", database, 404, "app not found"},
      {"a cache's", cache, 404, "app not found"},
      {"another tenant's", foreign, 404, "app not found"},
      {"no such app", auth::newUUID(), 404, "app not found"},
      {"not an id", "x", 400, "invalid app id"},
  };
  for (const Case& tc : cases) {
    http::Response w = remove(owner_, tc.path);
    EXPECT_EQ(w.status, tc.status) << tc.name << ": " << w.body;
    EXPECT_EQ(w.body, errBody(tc.answer)) << tc.name;
  }
  // No guard case deleted anything: all four applications and the cache's stopped deployment are
  // still there.
  for (const std::string& id : {busy, database, cache, foreign}) EXPECT_EQ(exists("apps", "id", id), "1");
  EXPECT_EQ(exists("deployments", "id", cacheDeployment), "1");

  // With its only deployment moved to stopped, the same application that was refused with 409 now
  // deletes with 204 and an empty body.
  sql().query("UPDATE deployments SET status = 'stopped' WHERE id = $1", {stopping});
  http::Response w = remove(owner_, busy);
  EXPECT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(exists("apps", "id", busy), "0");
}

TEST_F(AppDeletePg, RemovesTheApplicationAndQueuesItsStorage) {
  const std::string id = app(owner_), neighbour = app(owner_);
  const std::string node = sql().insertNode("host-" + auth::newUUID().substr(0, 8));
  const std::string stopped = deployment(id, "stopped"), failed = deployment(id, "failed");
  const std::string task = sql().insertTask(node, "stop_vm", "{}", stopped);
  // A finished task that points at one of the application's deployments. The assertions below
  // require the deletion to remove it as well.
  sql().query("UPDATE tasks SET status = 'done' WHERE id = $1", {task});
  const std::string placed = sql().insertVolume(id, "ready", node);
  const std::string gone = sql().insertVolume(id, "deleted", node);
  // Three volumes: one placed on a node and ready, one already marked deleted, and one still
  // provisioning with no node.
  const std::string unplaced = sql().insertVolume(id, "provisioning");
  sql().query("INSERT INTO custom_domains (id, tenant_id, app_id, domain) VALUES (gen_random_uuid(), $1, $2, $3)",
              {owner_.id, id, "d-" + id.substr(0, 8) + ".example.test"});
  sql().query("INSERT INTO app_images (id, app_id, image) VALUES (gen_random_uuid(), $1, 'nginx:1')", {id});
  // Another application's deployment that once replaced one of these.
  testsupport::SqlWorker::DeploymentRow row;
  row.status = "running";
  row.replacementOf = failed;
  // The neighbour's deployment points at a deployment of the application being deleted. The
  // deletion must clear that link (shown below as 'none') instead of removing the neighbour's row.
  const std::string successor = sql().insertDeployment(neighbour, row);

  http::Response w = remove(owner_, id);
  ASSERT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(exists("apps", "id", id), "0");
  EXPECT_EQ(exists("deployments", "app_id", id), "0");
  EXPECT_EQ(exists("volumes", "app_id", id), "0");
  EXPECT_EQ(exists("custom_domains", "app_id", id), "0");
  EXPECT_EQ(exists("app_images", "app_id", id), "0");
  EXPECT_EQ(exists("tasks", "id", task), "0");
  EXPECT_EQ(sql().value("SELECT coalesce(replacement_of::text, 'none') FROM deployments WHERE id = $1", {successor}),
            "none");
  // Only the placed, live volume gets its storage released.
  auto tasks = sql().query("SELECT node_id, payload::text, status, deployment_id FROM tasks WHERE type = 'delete_volume' "
                           "AND payload->>'volume_id' = ANY($1::text[])",
                           {"{" + placed + "," + gone + "," + unplaced + "}"});
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks.at(0, 0), node);
  EXPECT_EQ(Json::parse(tasks.at(0, 1)), (Json{{"volume_id", placed}}));
  EXPECT_EQ(tasks.at(0, 2), "pending");
  // The query helper renders SQL NULL as "<null>", so the queued task is tied to no deployment.
  EXPECT_EQ(tasks.at(0, 3), "<null>");
  // None of the images is in the registry.
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(AppDeletePg, RegistryRepositoriesGoAfterTheCommit) {
  const std::string id = app(owner_, "registry.test/team/web:2");
  deployment(id, "stopped", "registry.test/team/web:1");
  deployment(id, "stopped", "registry.test/team/web:2");
  // web:1 and web:2 are two images in repository team/web, and they give the two team/web entries
  // expected below. A second reference to web:2 does not add a third.
  deployment(id, "failed", "registry.test/team/web:2");  // the same image: one request
  deployment(id, "stopped", "registry.test/team/api@sha256:0123");
  deployment(id, "stopped", "docker.io/library/nginx:1");  // not the registry's
  // Repositories another application still names, each in one of the three places.
  deployment(id, "stopped", "registry.test/team/by-image:1");
  deployment(id, "stopped", "registry.test/team/by-history:1");
  deployment(id, "stopped", "registry.test/team/by-deployment:1");
  // Each of the three by-* repositories is still referenced by another tenant's application. One
  // is its current image, one is an entry in its image history, and one is an older deployment's
  // image. The references use other tags or digests, and none of these repositories is requested.
  app(other_, "registry.test/team/by-image:7");
  const std::string neighbour = app(other_);
  sql().query("INSERT INTO app_images (id, app_id, image) VALUES (gen_random_uuid(), $1, "
              "'registry.test/team/by-history@sha256:99')",
              {neighbour});
  deployment(neighbour, "stopped", "registry.test/team/by-deployment:old");
  // Any status other than 200 counts as failed, and a failed cleanup is only logged: the deletion
  // below still answers 204.
  answer(202);  // not 200: a failure, only logged

  http::Response w = remove(owner_, id);
  ASSERT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(exists("apps", "id", id), "0");
  std::vector<std::string> repos = deletedRepos();
  std::sort(repos.begin(), repos.end());
  // Sorted, because the order of the requests is not what is being checked. team/api comes from
  // the digest reference.
  EXPECT_EQ(repos, (std::vector<std::string>{"team/api", "team/web", "team/web"}));
  auto logged = logsWith("app delete: registry cleanup failed");
  // One ERROR log per failed repository request, three in all, each carrying the application id
  // and the stub's 202 in its error text.
  ASSERT_EQ(logged.size(), 3u);
  for (const auto& l : logged) {
    EXPECT_EQ(l["app"], id);
    EXPECT_EQ(l["level"], "ERROR");
    EXPECT_NE(l["err"].get<std::string>().find("202"), std::string::npos) << l.dump();
  }
}

TEST_F(AppDeletePg, RegistryDisabledSendsNothing) {
  // Shares the database pool, but has the registry disabled. The request goes straight to this
  // harness's public listener with the owner's key.
  Harness disabled(db_->pool, env(false));
  const std::string id = app(owner_);
  deployment(id, "stopped", "registry.test/team/web:1");
  Call c;
  c.method = "DELETE";
  c.path = "/v1/apps/" + id;
  c.headers = {{"Authorization", "Bearer " + owner_.key}};
  http::Response w = disabled.call(disabled.pub, c);
  EXPECT_EQ(w.status, 204) << w.body;
  EXPECT_EQ(exists("apps", "id", id), "0");
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(AppDeletePg, AFailedTransactionKeepsTheApplicationAndItsImages) {
  const std::string id = app(owner_);
  const std::string dep = deployment(id, "stopped", "registry.test/team/kept:1");
  const std::string vol = sql().insertVolume(id, "ready", sql().insertNode("host-" + auth::newUUID().substr(0, 8)));
  sql().query("CREATE OR REPLACE FUNCTION refuse_app_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
              "IF OLD.id = '" + id + "' THEN RAISE EXCEPTION 'refused by the test'; END IF; RETURN OLD; END $$");
  sql().query("CREATE TRIGGER refuse_app_delete BEFORE DELETE ON apps FOR EACH ROW EXECUTE FUNCTION refuse_app_delete()");

  http::Response w = remove(owner_, id);
  // Dropped straight after the request and before any checks, so the trigger cannot affect any
  // later statement on apps.
  sql().query("DROP TRIGGER refuse_app_delete ON apps");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, errBody("internal error"));
  EXPECT_EQ(exists("apps", "id", id), "1");
  EXPECT_EQ(exists("deployments", "id", dep), "1");
  EXPECT_EQ(exists("volumes", "id", vol), "1");
  // No delete_volume task exists for the volume, so the queued tasks were rolled back together
  // with the rest of the transaction.
  EXPECT_EQ(sql().value("SELECT count(*) FROM tasks WHERE payload->>'volume_id' = $1", {vol}), "0");
  // No registry request was sent, because repository cleanup only happens after a successful
  // commit.
  EXPECT_TRUE(stub_.requests().empty());
}

}  // namespace
}  // namespace quorvel::testroutes
