// Projects through the real binary: creation's checks in their order, the
// default project every tenant has, and deletion's refusals.
#include <gtest/gtest.h>

#include "tests/support/tenant_api.h"

namespace quorvel {
namespace {

using testsupport::errorOf;
using testsupport::HttpResult;
using testsupport::TenantAPIServer;
using Tenant = TenantAPIServer::Tenant;

// A new tenant's projects go on this cluster, and a tenant whose datacenter is NULL is also
// allowed to use it.
constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";

class Projects : public ::testing::Test {
 protected:
  // One server and one extra cluster serve every test; each test makes tenants with distinct names
  // so their projects never collide.
  static void SetUpTestSuite() {
    server_ = new TenantAPIServer();
    ASSERT_TRUE(server_->ok());
    // A second datacenter with a cluster of its own.
    otherCluster_ = server_->scalar(
        "WITH dc AS (INSERT INTO datacenters (id, slug, name) VALUES (gen_random_uuid(), 'far', 'Far') RETURNING id) "
        "INSERT INTO clusters (id, datacenter_id, slug) SELECT gen_random_uuid(), id, 'far-1' FROM dc RETURNING id");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Builds a create body from the three required keys; limits is left out, so the stored limits
  // start as an empty object.
  static nlohmann::json project(const std::string& slug, const std::string& name,
                                const std::string& cluster = kDefaultCluster) {
    return {{"slug", slug}, {"name", name}, {"cluster_id", cluster}};
  }

  static TenantAPIServer* server_;
  static std::string otherCluster_;
};

TenantAPIServer* Projects::server_ = nullptr;
std::string Projects::otherCluster_;

TEST_F(Projects, CreationTrimsTheNameAndAnswersTheStoredRecord) {
  Tenant t = server_->createTenant("proj-create");
  HttpResult res = server_->call(t, "POST", "/v1/projects", project("web", " Web ").dump());
  ASSERT_EQ(res.status, 201) << res.body;
  // ordered_json keeps the keys in the order the server wrote them, so the check on the next lines
  // tests field order, not just content.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "slug", "name", "limits"}));
  EXPECT_EQ(j["tenant_id"], t.id);
  EXPECT_EQ(j["slug"], "web");
  EXPECT_EQ(j["name"], "Web");
  EXPECT_EQ(j["limits"], nlohmann::ordered_json::object());
  const std::string id = j["id"];
  // The database holds the trimmed name and the cluster sent, although the reply does not echo
  // cluster_id.
  EXPECT_EQ(server_->rows("SELECT name, cluster_id FROM projects WHERE id = $1", {id}),
            (std::vector<std::vector<std::string>>{{"Web", kDefaultCluster}}));

  HttpResult got = server_->call(t, "GET", "/v1/projects/" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json(), res.json());

  // Zero is an accepted limit value, and the limits object comes back with the values that were
  // sent.
  HttpResult limited =
      server_->call(t, "POST", "/v1/projects", R"({"slug":"capped","name":"C","cluster_id":")" +
                                                   std::string(kDefaultCluster) + R"(","limits":{"vms":0,"disk":5}})");
  ASSERT_EQ(limited.status, 201) << limited.body;
  EXPECT_EQ(limited.json()["limits"], (nlohmann::json{{"vms", 0}, {"disk", 5}}));
}

TEST_F(Projects, CreationRefusals) {
  Tenant t = server_->createTenant("proj-refuse");
  // Creates "taken" first so that the duplicate case further down gets 409, not 201.
  ASSERT_EQ(server_->call(t, "POST", "/v1/projects", project("taken", "T").dump()).status, 201);
  // Slug and name faults share this one message: the slug must be 1 to 64 lower-case characters
  // without a leading or trailing hyphen, and the name must be 1 to 100 bytes once trimmed.
  const std::string badName = "valid slug and name (1..100 chars) required";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"slug of 1", project("a", "A").dump(), 201, ""},
      {"slug of 64", project(std::string(64, 'b'), "B").dump(), 201, ""},
      {"name of 100 bytes", project("long-name", std::string(100, 'n')).dump(), 201, ""},
      {"slug of 65", project(std::string(65, 'c'), "C").dump(), 400, badName},
      {"leading hyphen", project("-web", "W").dump(), 400, badName},
      {"trailing hyphen", project("web-", "W").dump(), 400, badName},
      {"capital", project("Web", "W").dump(), 400, badName},
      {"name of spaces", project("spaces", "   ").dump(), 400, badName},
      {"name of 101 bytes", project("longer", std::string(101, 'n')).dump(), 400, badName},
      {"no cluster", R"({"slug":"nocluster","name":"N"})", 400, "cluster_id required"},
      {"cluster not a UUID", project("badcluster", "N", "x").dump(), 400, "cluster_id required"},
      {"unknown cluster", project("lost", "L", "3f0c5a2e-8d7b-4e61-9a10-2c4b6d8e0f11").dump(), 400, "unknown cluster"},
      {"other datacenter", project("far", "F", otherCluster_).dump(), 403, "cluster belongs to another datacenter"},
      {"negative limit",
       R"({"slug":"neg","name":"N","cluster_id":")" + std::string(kDefaultCluster) + R"(","limits":{"vms":-1}})", 400,
       "project limits cannot be negative"},
      {"fractional limit",
       R"({"slug":"frac","name":"N","cluster_id":")" + std::string(kDefaultCluster) + R"(","limits":{"vms":1.5}})",
       400, "invalid JSON body"},
      {"unknown key", R"({"slug":"k","name":"K","cluster_id":")" + std::string(kDefaultCluster) + R"(","x":1})", 400,
       "invalid JSON body"},
      {"slug taken", project("taken", "T").dump(), 409, "project slug already taken"},
      {"the default slug", project("default", "D").dump(), 409, "project slug already taken"},
  };
  // Cases run in order against one tenant; the accepted ones stay in the database and appear in
  // the slug list checked below.
  for (const Case& c : cases) {
    HttpResult res = server_->call(t, "POST", "/v1/projects", c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status != 201) {
      EXPECT_EQ(errorOf(res), c.error) << c.name;
    }
  }
  // Nothing refused was written.
  EXPECT_EQ(server_->column("SELECT slug FROM projects WHERE tenant_id = $1 ORDER BY slug", {t.id}),
            (std::vector<std::string>{"a", std::string(64, 'b'), "default", "long-name", "taken"}));
}

TEST_F(Projects, ATenantWithoutDatacenterIsComparedWithTheDefaultOne) {
  Tenant t = server_->createTenant("proj-nodc");
  // rows() here just runs the UPDATE; the server then uses the default datacenter for the check,
  // which the two results below show.
  server_->rows("UPDATE tenants SET datacenter_id = NULL WHERE id = $1", {t.id});
  EXPECT_EQ(server_->call(t, "POST", "/v1/projects", project("here", "H").dump()).status, 201);
  HttpResult far = server_->call(t, "POST", "/v1/projects", project("there", "T", otherCluster_).dump());
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(errorOf(far), "cluster belongs to another datacenter");
}

// Every new tenant starts with exactly one project, the default, and the list is read before
// anything else is created.
TEST_F(Projects, ListGetAndDelete) {
  Tenant t = server_->createTenant("proj-life");
  Tenant other = server_->createTenant("proj-other");

  HttpResult list = server_->call(t, "GET", "/v1/projects");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_EQ(list.json().size(), 1u) << list.body;
  const std::string defaultID = list.json()[0]["id"];
  EXPECT_EQ(list.json()[0], (nlohmann::json{{"id", defaultID},
                                            {"tenant_id", t.id},
                                            {"slug", "default"},
                                            {"name", "Default"},
                                            {"limits", nlohmann::json::object()}}));

  const std::string empty = server_->call(t, "POST", "/v1/projects", project("empty", "E").dump()).json()["id"];
  const std::string busy = server_->call(t, "POST", "/v1/projects", project("busy", "B").dump()).json()["id"];
  // An app placed in busy is what makes its deletion answer 409 further down.
  HttpResult app = server_->call(
      t, "POST", "/v1/apps", nlohmann::json{{"name", "a"}, {"slug", "a"}, {"image", "nginx"}, {"project_id", busy}}.dump());
  ASSERT_EQ(app.status, 201) << app.body;

  list = server_->call(t, "GET", "/v1/projects");
  std::vector<std::string> slugs;
  for (const auto& p : list.json()) slugs.push_back(p["slug"]);
  // The list comes back sorted by slug.
  EXPECT_EQ(slugs, (std::vector<std::string>{"busy", "default", "empty"}));

  struct Case {
    std::string name;
    const Tenant* caller;
    std::string method;
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {"get of another tenant's", &other, "GET", empty, 404, "project not found"},
      {"delete of another tenant's", &other, "DELETE", empty, 404, "project not found"},
      {"get of a bad id", &t, "GET", "x", 400, "bad project id"},
      {"delete of a bad id", &t, "DELETE", "x", 400, "bad project id"},
      {"delete of the default", &t, "DELETE", defaultID, 409, "default project cannot be deleted"},
      {"delete of one with an app", &t, "DELETE", busy, 409, "project has resources"},
      {"delete of an empty one", &t, "DELETE", empty, 204, ""},
      {"delete again", &t, "DELETE", empty, 404, "project not found"},
      {"get after delete", &t, "GET", empty, 404, "project not found"},
  };
  // Cases run in order: once empty is deleted, the later cases on it expect 404, and another
  // tenant's id answers the same 404 as a missing one.
  for (const Case& c : cases) {
    HttpResult res = server_->call(*c.caller, c.method, "/v1/projects/" + c.id);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 204) {
      EXPECT_EQ(res.body, "") << c.name;
    } else {
      EXPECT_EQ(errorOf(res), c.error) << c.name;
    }
  }
  // The refused delete left busy in place.
  EXPECT_EQ(server_->scalar("SELECT count(*) FROM projects WHERE id = $1", {busy}), "1");
}

}  // namespace
}  // namespace quorvel
