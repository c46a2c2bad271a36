// The image-history routes in-process on a fresh database: listing, adding
// with the trim, the checks in their order, and the registry tag cleanup of
// every evicted image against a registry stub on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"
#include "tests/support/fake_http_server.h"

namespace quorvel::testroutes {
namespace {

using quorvel::testing::FakeAnswer;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::ReceivedRequest;

// Drives the image-history routes through an in-process harness, on one database shared by the
// whole suite, with a new tenant and a new harness for each test. Each test seeds apps and history
// rows straight into SQL, calls the routes as its tenant, and checks the answer against what is
// stored afterwards. The registry is pointed at a loopback stub that answers 202 to every request,
// so the cleanup deletes it receives can be counted. The harness's log lines are collected under a
// mutex. The two constants are the exact error texts of the image checks.
constexpr const char* kImageRequired = "image required (OCI reference, e.g. registry.example.com/meu-app:v1)";
constexpr const char* kNotARegistryRef = "image must be a registry reference (host/path:tag)";

class AppImageHistoryPg : public ::testing::Test {
 protected:
  // The database is made once before the first test and freed after the last, so tests stay apart
  // only by using new tenants and apps.
  static void SetUpTestSuite() { db_ = new Database(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // The stub has to exist before the harness, which takes the stub's base address as the registry;
  // references on host registry.test are the ones the last test sees deleted.
  AppImageHistoryPg() : stub_([](const ReceivedRequest&) { return FakeAnswer::of(202, ""); }) {
    harness_ = std::make_unique<Harness>(db_->pool,
                                         std::map<std::string, std::string>{
                                             {"QUORVEL_REGISTRY_BASE", stub_.base()},
                                             {"QUORVEL_REGISTRY_HOST", "registry.test"},
                                             {"QUORVEL_REGISTRY_ENABLED", "true"},
                                             {"QUORVEL_REGISTRY_HMAC_KEY", "history-key"},
                                         },
                                         [this](std::string_view line) {
                                           // The last test takes the same lock before reading
                                           // logs_. Parsing with exceptions off turns a line that
                                           // is not JSON into a discarded value instead of
                                           // throwing.
                                           std::lock_guard lock(mu_);
                                           logs_.push_back(nlohmann::json::parse(line, nullptr, false));
                                         });
    // This tenant is authenticated by key_, so other tests' apps on the shared database are
    // foreign to it.
    tenant_ = insertTenant(key_);
  }

  std::string insertTenant(const std::string& key) {
    std::string id = auth::newUUID();
    // Only the hash of the key is stored; name and slug both take $2, derived from the id.
    execBlocking(*db_->pool, "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, $2, $2, $3)",
                 {id, "t-" + id.substr(0, 8), db::bytea(auth::HashToken(key))});
    return id;
  }

  // An application whose current image is current; flag "is_database" or
  // "is_cache" marks a managed service's.
  std::string insertApp(const std::string& tenant, const std::string& current, const std::string& flag = "") {
    std::string id = auth::newUUID();
    execBlocking(*db_->pool,
                 "INSERT INTO apps (id, tenant_id, name, slug, image, is_database, is_cache) "
                 "VALUES ($1, $2, $3, $3, $4, $5, $6)",
                 {id, tenant, "a-" + id.substr(0, 8), current, flag == "is_database", flag == "is_cache"});
    return id;
  }

  // History entries, oldest first, one minute apart from a fixed time.
  void insertHistory(const std::string& app, const std::vector<std::string>& images) {
    // Entry i is stamped at base plus i minutes, so the last element is the newest; the base
    // carries .678 of a second that the listing drops.
    for (std::size_t i = 0; i < images.size(); ++i) {
      execBlocking(*db_->pool,
                   "INSERT INTO app_images (id, app_id, image, created_at) "
                   "VALUES ($1, $2, $3, '2025-03-01 09:05:00.678+00'::timestamptz + make_interval(mins => $4))",
                   {auth::newUUID(), app, images[i], static_cast<int>(i)});
    }
  }

  // image → created_at text, as stored.
  std::map<std::string, std::string> stored(const std::string& app) {
    // created_at is read as text, so a later comparison sees any change to the stored time,
    // fractions included.
    db::Result rows = execBlocking(*db_->pool, "SELECT image, created_at::text AS t FROM app_images WHERE app_id = $1", {app});
    std::map<std::string, std::string> out;
    for (int i = 0; i < rows.rows(); ++i) out[rows.str(i, "image")] = rows.str(i, "t");
    return out;
  }

  http::Response request(const std::string& method, const std::string& path, const std::string& body = "") {
    Call c;
    c.method = method;
    c.path = path;
    c.body = body;
    // Every call authenticates as this test's tenant; the foreign-app cases depend on that.
    c.headers = {{"Authorization", "Bearer " + key_}, {"Content-Type", "application/json"}};
    return harness_->call(harness_->pub, c);
  }
  http::Response add(const std::string& app, const std::string& image) {
    return request("POST", "/v1/apps/" + app + "/images", nlohmann::json{{"image", image}}.dump());
  }
  std::vector<std::string> listed(const std::string& app) {
    http::Response w = request("GET", "/v1/apps/" + app + "/images");
    EXPECT_EQ(w.status, 200) << w.body;
    std::vector<std::string> out;
    for (const auto& e : nlohmann::json::parse(w.body)) out.push_back(e["image"]);
    return out;
  }

  static Database* db_;
  FakeHttpServer stub_;
  std::mutex mu_;
  std::vector<nlohmann::json> logs_;
  std::unique_ptr<Harness> harness_;
  std::string key_ = "quorv_history-test-key-" + auth::newUUID();
  std::string tenant_;
};

Database* AppImageHistoryPg::db_ = nullptr;

TEST_F(AppImageHistoryPg, AddingTrimsToTheCap) {
  struct Case {
    std::string name, current;
    std::vector<std::string> history;  // oldest first
    std::string added, evicted;
    std::vector<std::string> after;  // newest first
  };
  // The cap is 3 and the current image never counts against it. Adding Z to C X Y with current C
  // leaves X, the oldest other, to go. With current D outside the history, A B C plus E are four
  // others and A goes. Re-adding X adds no row and keeps X's time, so X still lists after Y.
  const std::vector<Case> cases = {
      {"current stays, oldest other goes", "C", {"C", "X", "Y"}, "Z", "X", {"Z", "Y", "C"}},
      {"current outside keeps three others", "D", {"A", "B", "C"}, "E", "A", {"E", "C", "B"}},
      {"an image already there changes nothing", "C", {"C", "X", "Y"}, "X", "", {"Y", "X", "C"}},
      {"below the cap nothing goes", "C", {"C"}, "Z", "", {"Z", "C"}},
  };
  for (const Case& tc : cases) {
    std::string app = insertApp(tenant_, tc.current);
    insertHistory(app, tc.history);
    auto before = stored(app);
    http::Response w = add(app, tc.added);
    ASSERT_EQ(w.status, 200) << tc.name << ": " << w.body;
    // The body is compared as text: keys image, evicted and max in that order, then a newline;
    // evicted is empty when nothing was removed.
    EXPECT_EQ(w.body, nlohmann::ordered_json({{"image", tc.added}, {"evicted", tc.evicted}, {"max", 3}}).dump() + "\n")
        << tc.name;
    EXPECT_EQ(listed(app), tc.after) << tc.name;
    auto after = stored(app);
    // Rows that survive the add must keep their created_at exactly; an add does not restamp them.
    for (const auto& [image, time] : before) {
      if (after.count(image)) {
        EXPECT_EQ(after[image], time) << tc.name << ": " << image << " kept its time";
      }
    }
  }
  // None of these is an internal-registry image: nothing reached the registry.
  EXPECT_TRUE(stub_.requests().empty());
}

TEST_F(AppImageHistoryPg, ListingShowsWholeSecondsInUTC) {
  std::string app = insertApp(tenant_, "C");
  insertHistory(app, {"C", "X"});
  http::Response w = request("GET", "/v1/apps/" + app + "/images");
  ASSERT_EQ(w.status, 200);
  // Newest first; the seeded 09:05:00.678 shows as whole seconds in UTC with a Z.
  EXPECT_EQ(w.body, R"([{"image":"X","created_at":"2025-03-01T09:06:00Z"},{"image":"C","created_at":"2025-03-01T09:05:00Z"}])"
                    "\n");
  std::string empty = insertApp(tenant_, "C");
  w = request("GET", "/v1/apps/" + empty + "/images");
  EXPECT_EQ(w.status, 200);
  // An app without history lists as an empty array, not 404.
  EXPECT_EQ(w.body, "[]\n");
}

TEST_F(AppImageHistoryPg, ChecksInTheirOrder) {
  std::string app = insertApp(tenant_, "C");
  std::string database = insertApp(tenant_, "postgres:16", "is_database");
  std::string cache = insertApp(tenant_, "valkey:8", "is_cache");
  std::string foreign = insertApp(insertTenant("quorv_other-" + auth::newUUID()), "C");
  struct Case {
    std::string method, app, body;
    int status;
    std::string error;  // "" for a success
  };
  // Each row pins the order: a bad id beats a bad body, an unknown JSON key fails before the image
  // is read, and an empty image fails even on the database app, before the lookup that would give
  // 404. Database apps, other tenants' apps and unknown ids share one 404. A cache app is handled
  // like any app, and the bare name railpack passes.
  const std::vector<Case> cases = {
      {"POST", "x", R"({"image":"a/../b"})", 400, "invalid app id"},
      {"GET", "x", "", 400, "invalid app id"},
      {"POST", app, R"({"image":"a","x":1})", 400, "invalid JSON body"},
      {"POST", app, R"({"image":""})", 400, kImageRequired},
      {"POST", app, "{}", 400, kImageRequired},
      {"POST", database, R"({"image":""})", 400, kImageRequired},
      {"POST", app, R"({"image":"a/../b"})", 400, kNotARegistryRef},
      {"POST", app, R"({"image":"reg.example/a..b:1"})", 400, kNotARegistryRef},
      {"POST", app, R"({"image":"/srv/image"})", 400, kNotARegistryRef},
      {"POST", app, R"({"image":"oci:/srv/layout:v1"})", 400, "oci: image refs are not allowed"},
      {"POST", database, R"({"image":"reg.example/a:1"})", 404, "app not found"},
      {"GET", database, "", 404, "app not found"},
      {"POST", foreign, R"({"image":"reg.example/a:1"})", 404, "app not found"},
      {"GET", foreign, "", 404, "app not found"},
      {"POST", auth::newUUID(), R"({"image":"reg.example/a:1"})", 404, "app not found"},
      {"POST", app, R"({"image":"railpack"})", 200, ""},
      {"POST", cache, R"({"image":"valkey:9"})", 200, ""},
      {"GET", cache, "", 200, ""},
  };
  for (const Case& tc : cases) {
    http::Response w = request(tc.method, "/v1/apps/" + tc.app + "/images", tc.body);
    EXPECT_EQ(w.status, tc.status) << tc.method << " " << tc.body << ": " << w.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(w.body, errBody(tc.error)) << tc.method << " " << tc.body;
    }
  }
  EXPECT_EQ(listed(cache), std::vector<std::string>{"valkey:9"});
  // The database app's rejected add left no history row.
  EXPECT_EQ(stored(database).size(), 0u);
}

// A trim that removes several entries (after an earlier trim failed) reports
// the oldest and deletes the registry tag of every one of them.
TEST_F(AppImageHistoryPg, EveryEvictedInternalImageLosesItsTag) {
  // The current image is outside the history, so all five entries are others, and a sixth makes
  // three too many.
  std::string app = insertApp(tenant_, "registry.test/team/web:live");
  insertHistory(app, {"registry.test/team/web:1", "registry.test/team/web:2", "docker.io/library/nginx:1",
                      "registry.test/team/web:4?x", "registry.test/team/web:5"});
  http::Response w = add(app, "registry.test/team/web:6");
  ASSERT_EQ(w.status, 200) << w.body;
  // Three entries go (web:1, web:2 and the docker.io image), but only the oldest is reported.
  EXPECT_EQ(nlohmann::json::parse(w.body)["evicted"], "registry.test/team/web:1");
  EXPECT_EQ(listed(app), (std::vector<std::string>{"registry.test/team/web:6", "registry.test/team/web:5",
                                                   "registry.test/team/web:4?x"}));
  // Only web:1 and web:2 reach the stub, as manifest DELETEs; the docker.io image is on another
  // host and is not sent. Sorting makes the check independent of the order in which the deletes
  // arrive.
  std::vector<std::string> deleted;
  for (const ReceivedRequest& got : stub_.requests()) {
    EXPECT_EQ(got.method, "DELETE");
    deleted.push_back(got.target);
  }
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"/v2/team/web/manifests/1", "/v2/team/web/manifests/2"}));
  std::lock_guard lock(mu_);
  int evictedRecords = 0;
  // One cleanup record for each internal image that was deleted, matching the two DELETEs.
  for (const auto& l : logs_) evictedRecords += l.value("msg", "") == "registry cleanup: image evicted";
  EXPECT_EQ(evictedRecords, 2);
}

}  // namespace
}  // namespace quorvel::testroutes
