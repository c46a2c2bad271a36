// Applications through the real binary: creation's defaults and refusals,
// the max_apps quota under concurrent creations, and the records that list
// and get derive from deployments, managed services and secrets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/tenant_api.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testsupport::errorOf;
using testsupport::HttpResult;
using testsupport::TenantAPIServer;
using Tenant = TenantAPIServer::Tenant;
using Rows = std::vector<std::vector<std::string>>;

// One server serves the whole suite, started over a temporary tree of OCI layouts. Each test
// creates its own tenants and counts rows by tenant id, so the tests do not see each other's apps.
class Apps : public ::testing::Test {
 protected:
  // The tree must exist before the server starts, because its allowed directory is passed at
  // start-up. The OCI cases in CreationRefusals use its paths.
  static void SetUpTestSuite() {
    // Local OCI layouts: one allowed directory with a layout inside and a
    // link that leads out of it, and a layout outside.
    char tmpl[] = "/tmp/quorvel-oci-XXXXXX";
    // mkdtemp replaces the X's in tmpl in place, so tmpl names the new directory from here on.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tree_ = fs::path(tmpl);
    fs::create_directories(tree_ / "allowed" / "layout");
    fs::create_directories(tree_ / "outside" / "layout");
    // allowed/escape points at outside, so allowed/escape/layout reaches a layout outside through
    // a path that starts inside the allowed directory. The "oci link out" case expects it refused.
    fs::create_directory_symlink(tree_ / "outside", tree_ / "allowed" / "escape");
    // The list holds an empty entry and spaces around the one directory. The cases that accept
    // oci: refs under it need the server to read that directory out of this value.
    server_ = new TenantAPIServer({{"QUORVEL_API_ALLOW_OCI_DIRS", " , " + (tree_ / "allowed").string() + " ,"}});
    ASSERT_TRUE(server_->ok());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    // Removal errors are dropped, so teardown cannot fail the suite.
    std::error_code ignored;
    fs::remove_all(tree_, ignored);
  }

  // The three members creation requires; every other field takes its default.
  static nlohmann::json app(const std::string& slug, const std::string& image = "nginx:1.27") {
    return {{"name", "App " + slug}, {"slug", slug}, {"image", image}};
  }
  // EXPECT rather than ASSERT: a refused creation records a failure and returns "" so the caller
  // carries on.
  static std::string create(const Tenant& t, const nlohmann::json& body) {
    HttpResult res = server_->call(t, "POST", "/v1/apps", body.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json().value("id", "");
  }
  // A hidden application of a managed service, as their creation writes it.
  static std::string hiddenApp(const Tenant& t, const std::string& slug, const std::string& flag) {
    // flag is a column name spliced into the statement and set true. $2 fills both name and slug,
    // and the new id is returned.
    return server_->scalar("INSERT INTO apps (id, tenant_id, name, slug, image, " + flag +
                               ") VALUES (gen_random_uuid(), $1, $2, $2, 'img', true) RETURNING id",
                           {t.id, slug});
  }

  static TenantAPIServer* server_;
  static fs::path tree_;
};

TenantAPIServer* Apps::server_ = nullptr;
fs::path Apps::tree_;

TEST_F(Apps, CreationWithOnlyNameSlugAndImageTakesTheDefaults) {
  Tenant t = server_->createTenant("apps-defaults");
  HttpResult res = server_->call(t, "POST", "/v1/apps", app("web").dump());
  ASSERT_EQ(res.status, 201) << res.body;
  // The creation answer holds the id alone.
  ASSERT_EQ(res.json().size(), 1u) << res.body;
  const std::string id = res.json()["id"];

  HttpResult got = server_->call(t, "GET", "/v1/apps/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  // ordered_json keeps members in body order, so keys is the order in which the server wrote them.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(got.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "project_id", "name", "slug", "image", "port", "env",
                                            "restart_policy", "memory_mib", "vcpus", "replicas",
                                            "database_url_injected", "cache_url_injected", "secrets", "created_at"}));
  EXPECT_EQ(j["tenant_id"], t.id);
  EXPECT_EQ(j["project_id"], server_->scalar("SELECT id FROM projects WHERE tenant_id = $1 AND slug = 'default'", {t.id}));
  EXPECT_EQ(j["name"], "App web");
  EXPECT_EQ(j["image"], "nginx:1.27");
  EXPECT_EQ(j["port"], 8080);
  EXPECT_EQ(j["env"], nlohmann::ordered_json::object());
  EXPECT_EQ(j["restart_policy"], "always");
  EXPECT_EQ(j["memory_mib"], 512);
  EXPECT_EQ(j["vcpus"], 2);
  EXPECT_EQ(j["replicas"], 1);
  EXPECT_EQ(j["database_url_injected"], false);
  EXPECT_EQ(j["cache_url_injected"], false);
  EXPECT_TRUE(j["secrets"].is_null());
  // created_at is compared as a timestamptz in the database, so any spelling of the same instant
  // passes.
  EXPECT_EQ(server_->scalar("SELECT created_at = $2::timestamptz FROM apps WHERE id = $1",
                            {id, j["created_at"].get<std::string>()}),
            "t");

  // Creation also records the image in app_images and starts no deployment.
  EXPECT_EQ(server_->column("SELECT image FROM app_images WHERE app_id = $1", {id}),
            std::vector<std::string>{"nginx:1.27"});
  EXPECT_EQ(server_->scalar("SELECT count(*) FROM deployments WHERE app_id = $1", {id}), "0");
  // The trigger placed it in its project's cluster.
  EXPECT_EQ(server_->scalar("SELECT cluster_id FROM apps WHERE id = $1", {id}), "00000000-0000-0000-0000-000000000002");
}

TEST_F(Apps, CreationStoresWhatWasGiven) {
  Tenant t = server_->createTenant("apps-given");
  const std::string project =
      server_->call(t, "POST", "/v1/projects",
                    R"({"slug":"side","name":"Side","cluster_id":"00000000-0000-0000-0000-000000000002"})")
          .json()["id"];
  nlohmann::json body = app("full");
  body["project_id"] = project;
  // Each value given here is the top of the range that CreationRefusals checks.
  body["port"] = 65535;
  body["env"] = {{"B", "2"}, {"A", "1"}};
  body["restart_policy"] = "never";
  body["memory_mib"] = 16384;
  body["vcpus"] = 16;
  body["replicas"] = 32;
  const std::string id = create(t, body);
  // jsonb's text form lists A before B, although B was sent first.
  EXPECT_EQ(server_->rows("SELECT project_id, port, env::text, restart_policy, memory_mib, vcpus, replicas FROM apps "
                          "WHERE id = $1",
                          {id}),
            (Rows{{project, "65535", R"({"A": "1", "B": "2"})", "never", "16384", "16", "32"}}));

  nlohmann::json negative = app("negative-port");
  negative["port"] = -5;
  // A negative port is not refused; the default 8080 is stored.
  EXPECT_EQ(server_->scalar("SELECT port FROM apps WHERE id = $1", {create(t, negative)}), "8080");
}

TEST_F(Apps, CreationRefusals) {
  Tenant t = server_->createTenant("apps-refuse");
  Tenant other = server_->createTenant("apps-refuse-other");
  const std::string otherProject =
      server_->scalar("SELECT id FROM projects WHERE tenant_id = $1 AND slug = 'default'", {other.id});
  // "taken" is created first, so the last case finds its slug in use.
  ASSERT_EQ(server_->call(t, "POST", "/v1/apps", app("taken").dump()).status, 201);

  const std::string badSlug = "name required; slug must match ^[a-z0-9-]{1,63}$";
  const std::string badRegistryRef = "image must be a registry reference (docker://... or host/path:tag)";
  const std::string ociRefused = "oci: image refs are not allowed";
  const std::string allowed = (tree_ / "allowed").string();
  // body arrives by value, so each case changes its own copy of app(...).
  auto with = [](nlohmann::json body, const std::string& key, nlohmann::json value) {
    body[key] = std::move(value);
    return body.dump();
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"slug of 1", app("a").dump(), 201, ""},
      {"slug of 64", app(std::string(64, 'b')).dump(), 201, ""},
      {"slug of 65", app(std::string(65, 'c')).dump(), 400, badSlug},
      {"leading hyphen", app("-d").dump(), 400, badSlug},
      {"trailing hyphen", app("d-").dump(), 400, badSlug},
      {"capital", app("Dd").dump(), 400, badSlug},
      {"no name", with(app("e"), "name", ""), 400, badSlug},
      {"secrets key", with(app("f"), "secrets", nlohmann::json::array()), 400, "invalid JSON body"},
      {"env not strings", with(app("f2"), "env", {{"A", 1}}), 400, "invalid JSON body"},
      {"no image", R"({"name":"g","slug":"g"})", 400,
       "image required (OCI reference, e.g. docker.io/library/nginx:latest)"},
      {"absolute path", app("h", "/x").dump(), 400, badRegistryRef},
      {"dot dot", app("i", "a/../b").dump(), 400, badRegistryRef},
      {"oci outside", app("j", "oci:" + (tree_ / "outside" / "layout").string()).dump(), 400, ociRefused},
      {"oci link out", app("k", "oci:" + allowed + "/escape/layout:v1").dump(), 400, ociRefused},
      {"oci missing", app("l", "oci:" + allowed + "/missing").dump(), 400, ociRefused},
      {"oci relative", app("l2", "oci:allowed/layout").dump(), 400, ociRefused},
      {"oci allowed dir itself", app("m", "oci:" + allowed).dump(), 201, ""},
      {"oci layout with tag", app("n", "oci:" + allowed + "/layout:v2").dump(), 201, ""},
      {"memory 100", with(app("o"), "memory_mib", 100), 400, "memory_mib must be 128..16384, vcpus 1..16"},
      {"memory 16385", with(app("o2"), "memory_mib", 16385), 400, "memory_mib must be 128..16384, vcpus 1..16"},
      {"vcpus 17", with(app("p"), "vcpus", 17), 400, "memory_mib must be 128..16384, vcpus 1..16"},
      {"replicas 33", with(app("q"), "replicas", 33), 400, "replicas must be 1..32"},
      {"policy x", with(app("r"), "restart_policy", "x"), 400, "restart_policy must be always|never"},
      {"port 65536", with(app("s"), "port", 65536), 400, "port must be 1..65535"},
      {"project not a UUID", with(app("t"), "project_id", "x"), 400, "bad project_id"},
      {"unknown project", with(app("u"), "project_id", "3f0c5a2e-8d7b-4e61-9a10-2c4b6d8e0f11"), 404,
       "project not found"},
      {"another tenant's project", with(app("v"), "project_id", otherProject), 404, "project not found"},
      {"slug taken", app("taken").dump(), 409, "slug already taken"},
  };
  // The cases run in order against one tenant, and each 201 case keeps its app.
  for (const Case& c : cases) {
    HttpResult res = server_->call(t, "POST", "/v1/apps", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status != 201) {
      EXPECT_EQ(errorOf(res), c.error) << c.name;
    }
  }
  // Five apps remain: "taken" plus the four 201 cases, each with one app_images row.
  EXPECT_EQ(server_->scalar("SELECT count(*) FROM apps WHERE tenant_id = $1", {t.id}), "5");
  EXPECT_EQ(server_->scalar("SELECT count(*) FROM app_images i JOIN apps a ON a.id = i.app_id WHERE a.tenant_id = $1",
                            {t.id}),
            "5");
}

TEST_F(Apps, QuotaCountsCachesButNotDatabases) {
  Tenant withCache = server_->createTenant("apps-quota-cache", R"({"max_apps":2})");
  create(withCache, app("one"));
  // The hidden cache app counts toward max_apps, so together with "one" the tenant is at its limit
  // of 2.
  hiddenApp(withCache, "cache-c", "is_cache");
  HttpResult refused = server_->call(withCache, "POST", "/v1/apps", app("two").dump());
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(errorOf(refused), "app quota exceeded (max_apps=2)");

  Tenant withDatabase = server_->createTenant("apps-quota-db", R"({"max_apps":2})");
  create(withDatabase, app("one"));
  hiddenApp(withDatabase, "db-d", "is_database");
  // A hidden database app does not count, so this second visible app still gets 201, which create
  // checks.
  create(withDatabase, app("two"));
}

TEST_F(Apps, ConcurrentCreationsStopAtTheQuota) {
  Tenant t = server_->createTenant("apps-race", R"({"max_apps":5})");
  // Atomic because the ten threads update the counters at the same time.
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    // i is captured by value, so each thread keeps its own slug after the loop moves on.
    threads.emplace_back([&, i] {
      HttpResult res = server_->call(t, "POST", "/v1/apps", app("race-" + std::to_string(i)).dump());
      if (res.status == 201) {
        ++created;
      } else if (res.status == 429 && errorOf(res) == "app quota exceeded (max_apps=5)") {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Exactly five of the ten get through and the rest see the quota message. The row count shows
  // that no creation slipped past the limit.
  EXPECT_EQ(created.load(), 5);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(server_->scalar("SELECT count(*) FROM apps WHERE tenant_id = $1", {t.id}), "5");
}

TEST_F(Apps, ListAndGetDeriveStatusFlagsAndSecrets) {
  Tenant t = server_->createTenant("apps-read");
  Tenant other = server_->createTenant("apps-read-other");
  // An empty list is written as "[]" followed by a newline.
  EXPECT_EQ(server_->call(t, "GET", "/v1/apps").body, "[]\n");

  const std::string first = create(t, app("first"));
  const std::string second = create(t, app("second"));
  const std::string third = create(t, app("third"));
  const std::string database = hiddenApp(t, "db-main", "is_database");
  const std::string cache = hiddenApp(t, "cache-main", "is_cache");
  create(other, app("elsewhere"));

  // Deployments of "first": the newest decides, whatever its status.
  const std::string deploy =
      "INSERT INTO deployments (id, app_id, tenant_id, image, status, created_at) "
      "VALUES (gen_random_uuid(), $1, $2, 'nginx', $3, now() + $4::interval)";
  server_->rows(deploy, {first, t.id, "running", "-2 minutes"});
  server_->rows(deploy, {first, t.id, "failed", "-1 minute"});
  // second has a single running deployment; third has none.
  server_->rows(deploy, {second, t.id, "running", "-1 minute"});

  // Managed services: only running ones switch the flags on.
  server_->rows("INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, db_user, "
                "db_password, db_name) VALUES (gen_random_uuid(), $1, $2, 'main', '16', 'img', 64, 'running', 'u', "
                "'p', 'd')",
                {t.id, database});
  // The cache is still provisioning, so its flag stays off until the update below.
  server_->rows("INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, status, password) "
                "VALUES (gen_random_uuid(), $1, $2, 'main', '8', 'img', 64, 'provisioning', 'p')",
                {t.id, cache});

  // Secrets: one live, one expired, one deleted; "third" declares them and
  // one the tenant does not have, "second" only an unknown one.
  const std::string secret =
      "INSERT INTO secrets (id, tenant_id, slug, path, status, version, last_rotated_at, expires_at) "
      "VALUES (gen_random_uuid(), $1, $2, $2, $3, $4, NULLIF($5, '')::timestamptz, NULLIF($6, '')::timestamptz) "
      "RETURNING id";
  // NULLIF turns an empty argument into a NULL timestamp, so live has only last_rotated_at and old
  // has only expires_at.
  const std::string live = server_->scalar(secret, {t.id, "api-key", "ready", "3", "2026-01-02T03:04:05Z", ""});
  const std::string old = server_->scalar(secret, {t.id, "old-token", "ready", "1", "", "2020-01-01T00:00:00Z"});
  server_->scalar(secret, {t.id, "gone", "deleted", "1", "", ""});
  // A secret with a matching slug but another tenant, so third's reference to it must not resolve.
  server_->scalar(secret, {other.id, "theirs", "ready", "1", "", ""});
  server_->rows("UPDATE apps SET secrets = $2::jsonb WHERE id = $1",
                {third, R"([{"slug":"old-token","env":"OLD"},{"slug":"missing","env":"M"},{"slug":"gone","env":"G"},)"
                        R"({"slug":"api-key","env":"KEY"},{"slug":"api-key","env":"KEY2"},{"slug":"theirs","env":"T"}])"});
  server_->rows("UPDATE apps SET secrets = $2::jsonb WHERE id = $1", {second, R"([{"slug":"missing","env":"M"}])"});

  HttpResult list = server_->call(t, "GET", "/v1/apps");
  ASSERT_EQ(list.status, 200) << list.body;
  nlohmann::json apps = list.json();
  // The other tenant's app and the hidden database and cache apps are left out of the list.
  ASSERT_EQ(apps.size(), 3u) << list.body;
  // Newest first: third was created last.
  EXPECT_EQ(apps[0]["id"], third);
  EXPECT_EQ(apps[1]["id"], second);
  EXPECT_EQ(apps[2]["id"], first);
  // third has no deployment, so status is absent, not null.
  EXPECT_FALSE(apps[0].contains("status"));
  EXPECT_EQ(apps[1]["status"], "running");
  EXPECT_EQ(apps[2]["status"], "failed");
  for (const auto& a : apps) {
    // The flags are set per tenant: the one running database turns database_url_injected on for
    // every app, not only its own hidden app.
    EXPECT_EQ(a["database_url_injected"], true);
    EXPECT_EQ(a["cache_url_injected"], false);
  }
  // An app that declares nothing gets null; one whose declarations all fail to resolve gets an
  // empty array.
  EXPECT_TRUE(apps[2]["secrets"].is_null());
  EXPECT_EQ(apps[1]["secrets"], nlohmann::json::array());
  const nlohmann::json wantRefs = nlohmann::json::parse(
      R"([{"id":")" + old + R"(","slug":"old-token","env":"OLD","version":1,"status":"expired",)"
      R"("expires_at":"2020-01-01T00:00:00Z"},)"
      R"({"id":")" + live + R"(","slug":"api-key","env":"KEY","version":3,"status":"ready",)"
      R"("last_rotated_at":"2026-01-02T03:04:05Z"},)"
      R"({"id":")" + live + R"(","slug":"api-key","env":"KEY2","version":3,"status":"ready",)"
      R"("last_rotated_at":"2026-01-02T03:04:05Z"}])");
  // Only old-token and api-key resolve, in declaration order, and api-key appears once per env
  // name. The missing, deleted and foreign slugs are dropped, the past expiry shows as "expired",
  // and each timestamp member appears only when set.
  EXPECT_EQ(apps[0]["secrets"], wantRefs);
  // Field order of a resolved reference.
  const std::string body = list.body;
  // JSON equality ignores member order, so the raw body is searched for the members in their
  // written order.
  EXPECT_NE(body.find(R"({"id":")" + old + R"(","slug":"old-token","env":"OLD","version":1,"status":"expired",)"
                      R"("expires_at":"2020-01-01T00:00:00Z"})"),
            std::string::npos)
      << body;

  HttpResult got = server_->call(t, "GET", "/v1/apps/" + third);
  ASSERT_EQ(got.status, 200) << got.body;
  // The single record is the same object the list gave for third.
  EXPECT_EQ(got.json(), apps[0]);

  // Once the cache runs, cache_url_injected turns on as well.
  server_->rows("UPDATE caches SET status = 'running' WHERE tenant_id = $1", {t.id});
  EXPECT_EQ(server_->call(t, "GET", "/v1/apps/" + first).json()["cache_url_injected"], true);

  struct Case {
    std::string name;
    const Tenant* caller;
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {"bad id", &t, "x", 400, "bad app id"},
      {"database app", &t, database, 404, "app not found"},
      {"cache app", &t, cache, 404, "app not found"},
      {"another tenant's", &other, first, 404, "app not found"},
      {"unknown", &t, "3f0c5a2e-8d7b-4e61-9a10-2c4b6d8e0f11", 404, "app not found"},
  };
  // Hidden database and cache apps answer 404 just like an unknown id, and so does another
  // tenant's app.
  for (const Case& c : cases) {
    HttpResult res = server_->call(*c.caller, "GET", "/v1/apps/" + c.id);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
