// Registry administration and the tag cleanup against a registry stub on
// loopback that checks every bearer with the shared key and records what it
// received; the server runs in-process on a fresh database.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "internal/api/registry/images.h"
#include "internal/api/registry/registries.h"
#include "internal/auth/tokens.h"
#include "internal/text/ascii.h"
#include "tests/api/route_harness.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/registry_token.h"

namespace quorvel::testroutes {
namespace {

using quorvel::testing::FakeAnswer;
using quorvel::testing::FakeHttpServer;
using quorvel::testing::ReceivedRequest;

// kKey is the shared key the stub verifies bearers with. kGateway is the token every call sends
// unless withToken is false.
constexpr const char* kKey = "registry-shared-key";
constexpr const char* kGateway = "gw-token-for-tests";

// Claims of a bearer that verifies under kKey, or null when it does not.
nlohmann::json verifiedClaims(const std::string& authorization) {
  return testsupport::verifiedRegistryClaims(authorization, kKey);
}

// The scopes claim of the bearer the server sent; this is null for an unsigned request.
nlohmann::json scopeOf(const ReceivedRequest& req) { return verifiedClaims(req.header("Authorization"))["scopes"]; }

// Builds the expected scopes claim: for example, scope("", "pull") gives
// [{"repo":"","actions":["pull"]}].
nlohmann::json scope(const std::string& repo, const std::string& action) {
  return nlohmann::json::array({{{"repo", repo}, {"actions", {action}}}});
}

// The database is shared across the suite, while each test builds its own stub and harness. The
// stub's handler and the harness's log sink run on other threads, so answer_ and logs_ are guarded
// by mu_.
class RegistryPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new Database(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // Members initialise in declaration order, so mu_ and answer_ exist before stub_ can call this
  // handler.
  RegistryPg()
      : stub_([this](const ReceivedRequest& req) {
          // A bearer that does not verify is refused as the registry would.
          if (verifiedClaims(req.header("Authorization")).is_null()) return FakeAnswer::of(401, "{}");
          std::lock_guard lock(mu_);
          return answer_;
        }) {
    // Log lines are parsed without exceptions. A line that is not JSON is stored as a discarded
    // value, which logsWith skips because it is not an object.
    harness_ = std::make_unique<Harness>(db_->pool, env(true), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.push_back(nlohmann::json::parse(line, nullptr, false));
    });
  }

  // The enabled flag switches registry calls on or off. The cleanup cases build harnesses with it
  // set both ways.
  std::map<std::string, std::string> env(bool enabled) {
    return {{"QUORVEL_REGISTRY_BASE", stub_.base()},
            {"QUORVEL_REGISTRY_HOST", "registry.test"},
            {"QUORVEL_REGISTRY_ENABLED", enabled ? "true" : "false"},
            {"QUORVEL_REGISTRY_HMAC_KEY", kKey},
            {"GATEWAY_TOKEN", kGateway}};
  }

  // Sets what the stub answers next. The lock keeps this write from racing the stub's read.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    answer_ = FakeAnswer::of(status, std::move(body));
  }

  // Sends one request through the named listener's mux. withToken false drops the gateway bearer,
  // and requestCtx becomes the request's context (nullptr unless given).
  http::Response call(const std::string& listener, const std::string& method, const std::string& path,
                      const std::string& body = "", bool withToken = true, ctx::Ctx requestCtx = nullptr) {
    Call c;
    c.ctx = requestCtx;
    c.method = method;
    c.path = path;
    c.body = body;
    if (withToken) c.headers.emplace_back("Authorization", std::string("Bearer ") + kGateway);
    return harness_->call(harness_->mux(listener), c);
  }

  // Returns the object records whose msg equals the given text, across every line logged so far.
  std::vector<nlohmann::json> logsWith(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : logs_)
      if (l.is_object() && l.value("msg", "") == msg) out.push_back(l);
    return out;
  }
  std::size_t logCount() {
    std::lock_guard lock(mu_);
    return logs_.size();
  }

  static Database* db_;
  std::mutex mu_;
  FakeAnswer answer_ = FakeAnswer::of(200, "{}");
  std::vector<nlohmann::json> logs_;
  FakeHttpServer stub_;
  std::unique_ptr<Harness> harness_;
};

Database* RegistryPg::db_ = nullptr;

TEST_F(RegistryPg, CatalogueOnBothListeners) {
  struct Case {
    int stubStatus;
    std::string stubBody;
    int status;
    std::string body;
  };
  // The "next" field is dropped and "{}" gives null. A stub error, a non-JSON body or a body that
  // is not an object all become a 500.
  const std::vector<Case> cases = {
      {200, R"({"repositories":["team/web","library/x"],"next":1})", 200, "[\"team/web\",\"library/x\"]\n"},
      {200, "{}", 200, "null\n"},
      {503, R"({"repositories":[]})", 500, errBody("internal error")},
      {200, "not json", 500, errBody("internal error")},
      {200, "[1]", 500, errBody("internal error")},
  };
  for (const std::string listener : {"internal", "public"}) {
    const std::string path = listener == "internal" ? "/v1/registries/repos" : "/admin/registry/repos";
    for (const Case& tc : cases) {
      answer(tc.stubStatus, tc.stubBody);
      http::Response w = call(listener, "GET", path);
      EXPECT_EQ(w.status, tc.status) << listener << " " << tc.stubBody;
      EXPECT_EQ(w.body, tc.body) << listener << " " << tc.stubBody;
      ReceivedRequest got = stub_.requests().back();
      EXPECT_EQ(got.method, "GET");
      EXPECT_EQ(got.target, "/v2/_catalog");
      EXPECT_EQ(got.header("Host"), "registry.test");
      // Catalogue calls carry a pull scope on the empty repository name.
      EXPECT_EQ(scopeOf(got), scope("", "pull"));
    }
    // Without the gateway token nothing reaches the registry.
    std::size_t before = stub_.requests().size();
    http::Response w = call(listener, "GET", path, "", false);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, errBody("unauthorized"));
    EXPECT_EQ(stub_.requests().size(), before);
  }
}

TEST_F(RegistryPg, StatisticsAndGarbageCollection) {
  struct Case {
    std::string listener, method, path, stubPath;
    bool hostOverride;
  };
  const std::vector<Case> cases = {
      {"internal", "GET", "/v1/registries/stats", "/v1/internal/stats", true},
      {"public", "GET", "/admin/registry/stats", "/v1/internal/stats", true},
      {"internal", "POST", "/v1/registries/gc", "/v1/internal/gc", false},
      {"public", "POST", "/admin/registry/gc", "/v1/internal/gc", false},
  };
  for (const Case& tc : cases) {
    answer(200, R"({"x":1,"tag":"<b>"})");
    http::Response w = call(tc.listener, tc.method, tc.path);
    EXPECT_EQ(w.status, 200) << tc.path;
    EXPECT_EQ(w.body, "{\"x\":1,\"tag\":\"\\u003cb\\u003e\"}\n") << tc.path;
    ReceivedRequest got = stub_.requests().back();
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.target, tc.stubPath);
    EXPECT_EQ(got.header("Host"), tc.hostOverride ? "registry.test" : stub_.base().substr(7)) << tc.path;
    EXPECT_EQ(scopeOf(got), scope("", "pull"));
    EXPECT_EQ(got.body, "");

    // Both a 200 with a body that is not JSON and a stub 500 become an internal error.
    for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{200, "oops"}, {500, "{}"}}) {
      answer(status, body);
      w = call(tc.listener, tc.method, tc.path);
      EXPECT_EQ(w.status, 500) << tc.path << " " << status;
      EXPECT_EQ(w.body, errBody("internal error"));
    }
  }
}

// The request's write deadline ends a plain registry call, but a garbage
// collection or a repository deletion runs on to its own limit; a client that
// goes away ends every call.
TEST_F(RegistryPg, LongCallsOutliveTheWriteDeadline) {
  struct Case {
    std::string method, path;
    bool deadline;  // else the client went away
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/v1/registries/gc", true, 200},
      {"DELETE", "/v1/registries/repos?name=a", true, 204},
      {"GET", "/v1/registries/stats", true, 500},
      {"POST", "/v1/registries/gc", false, 500},
      {"DELETE", "/v1/registries/repos?name=a", false, 500},
  };
  for (const Case& tc : cases) {
    {
      std::lock_guard lock(mu_);
      answer_ = FakeAnswer::of(200, "{}");
      // The stub answers only after 600 ms, well past the 150 ms deadline.
      answer_.delay = std::chrono::milliseconds(600);
    }
    ctx::Ctx requestCtx;
    std::thread leaver;
    if (tc.deadline) {
      // Garbage collection and deletion still succeed after 600 ms, while stats is cut at 150 ms
      // and fails with a 500.
      requestCtx = ctx::Context::withTimeout(ctx::Context::background(), std::chrono::milliseconds(150));
    } else {
      // The client leaves once the call is with the registry.
      requestCtx = ctx::Context::withCancel(ctx::Context::background());
      const std::size_t before = stub_.requests().size();
      // The thread cancels only after the stub has recorded the request, so the cancel lands while
      // the call is in flight.
      leaver = std::thread([this, requestCtx, before] {
        testsupport::eventually([&] { return stub_.requests().size() > before; }, std::chrono::seconds(30));
        requestCtx->cancel();
      });
    }
    http::Response w = call("internal", tc.method, tc.path, "", true, requestCtx);
    // Joined before the next case, since destroying a joinable std::thread calls std::terminate.
    if (leaver.joinable()) leaver.join();
    EXPECT_EQ(w.status, tc.status) << tc.path << (tc.deadline ? " past the deadline" : " client gone");
  }
}

TEST_F(RegistryPg, RepositoryDeletion) {
  struct Case {
    std::string listener, method, path, body;
    int stubStatus;
    int status;
    std::string repo;  // what the registry is asked to delete; "" for no call
  };
  // The query name wins over the body name, and %2F decodes to "/". With no query name, the body's
  // name is used as given and extra keys are ignored. Only a 200 from the stub succeeds; 202 and
  // 204 give a 500. A missing or empty name gives a 400 with no registry call.
  const std::vector<Case> cases = {
      {"internal", "DELETE", "/v1/registries/repos?name=a/b", R"({"name":"other"})", 200, 204, "a/b"},
      {"public", "POST", "/admin/registry/repos/delete?name=a%2Fb", "", 200, 204, "a/b"},
      {"public", "POST", "/admin/registry/repos/delete", R"({"name":"team/<web>","x":1})", 200, 204, "team/<web>"},
      {"internal", "DELETE", "/v1/registries/repos?name=a/b", "", 202, 500, "a/b"},
      {"internal", "DELETE", "/v1/registries/repos?name=a/b", "", 204, 500, "a/b"},
      {"internal", "DELETE", "/v1/registries/repos", "", 200, 400, ""},
      {"public", "POST", "/admin/registry/repos/delete?name=", "not json", 200, 400, ""},
  };
  for (const Case& tc : cases) {
    answer(tc.stubStatus, "{}");
    std::size_t before = stub_.requests().size();
    http::Response w = call(tc.listener, tc.method, tc.path, tc.body);
    EXPECT_EQ(w.status, tc.status) << tc.path << " " << tc.body;
    if (tc.status == 204) {
      EXPECT_EQ(w.body, "");
    } else if (tc.status == 500) {
      EXPECT_EQ(w.body, errBody("internal error"));
    }
    if (tc.repo.empty()) {
      EXPECT_EQ(w.body, errBody("name required"));
      EXPECT_EQ(stub_.requests().size(), before);
      continue;
    }
    // The deletion goes to the stub as a POST of compact JSON, with the stub's own host and a
    // delete scope on that repository.
    ReceivedRequest got = stub_.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/internal/repos/delete");
    EXPECT_EQ(nlohmann::json::parse(got.body), nlohmann::json({{"repo", tc.repo}})) << got.body;
    EXPECT_EQ(got.body.find(' '), std::string::npos) << "compact: " << got.body;
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    EXPECT_EQ(got.header("Host"), stub_.base().substr(7));
    EXPECT_EQ(scopeOf(got), scope(tc.repo, "delete"));
  }
}

TEST_F(RegistryPg, CIcredentials) {
  db::Pool& pool = *db_->pool;
  // Starting from an empty table means the listing below holds exactly the names this test
  // creates.
  execBlocking(pool, "DELETE FROM registry_credentials");
  // A name is ci- plus eight hex digits, and a secret is 48 hex digits.
  const std::regex nameForm("ci-[0-9a-f]{8}"), secretForm("[0-9a-f]{48}");
  std::vector<std::string> names;
  for (const std::string listener : {"internal", "public"}) {
    const std::string path = listener == "internal" ? "/v1/registries/credentials" : "/admin/registry/credentials";
    // Unknown keys at both levels are dropped from the stored and returned scopes.
    http::Response w = call(listener, "POST", path, R"({"scopes":[{"repo":"team/web","actions":["pull"],"y":2}],"x":1})");
    ASSERT_EQ(w.status, 201) << w.body;
    auto created = nlohmann::json::parse(w.body);
    ASSERT_EQ(created.size(), 3u) << w.body;
    std::string name = created["name"], secret = created["secret"];
    EXPECT_TRUE(std::regex_match(name, nameForm)) << name;
    EXPECT_TRUE(std::regex_match(secret, secretForm)) << secret;
    // "name" at byte 1, right after the opening brace, fixes the key order together with the next
    // check.
    EXPECT_EQ(w.body.find("\"name\""), 1u) << "name, secret, scopes in this order: " << w.body;
    EXPECT_LT(w.body.find("\"secret\""), w.body.find("\"scopes\""));
    EXPECT_EQ(created["scopes"], scope("team/web", "pull"));
    // Only the secret's hash is stored, hex-encoded.
    db::Result row = queryRowBlocking(pool, "SELECT secret_hash, scopes::text AS scopes FROM registry_credentials WHERE name = $1", {name});
    EXPECT_EQ(row.str(0, "secret_hash"), text::hexEncode(auth::HashToken(secret)));
    EXPECT_EQ(nlohmann::json::parse(row.str(0, "scopes")), scope("team/web", "pull"));
    names.push_back(name);

    // An empty list, a missing or null scopes, a body that is not JSON and a non-string repo all
    // give the same 400.
    for (const std::string bad : {R"({"scopes":[]})", "{}", R"({"scopes":null})", "nope", R"({"scopes":[{"repo":1}]})"}) {
      w = call(listener, "POST", path, bad);
      EXPECT_EQ(w.status, 400) << bad;
      EXPECT_EQ(w.body, errBody("scopes required")) << bad;
    }
    w = call(listener, "POST", path, "", false);
    EXPECT_EQ(w.status, 401);
  }
  // Missing actions are stored and shown as null; a stored value that is not
  // a list of scopes lists as null.
  http::Response w = call("internal", "POST", "/v1/registries/credentials", R"({"scopes":[{"repo":"r"}]})");
  ASSERT_EQ(w.status, 201);
  EXPECT_EQ(nlohmann::json::parse(w.body)["scopes"], nlohmann::json::parse(R"([{"repo":"r","actions":null}])"));
  names.push_back(nlohmann::json::parse(w.body)["name"]);
  // This row's scopes is an object, not a list. Its name sorts last, which the last-entry null
  // check below relies on.
  execBlocking(pool, "INSERT INTO registry_credentials (name, scopes, secret_hash) VALUES ('ci-zzzzzzzz', '{\"a\":1}', 'x')");
  names.push_back("ci-zzzzzzzz");
  // The listing is expected in name order, so the expected names are sorted too.
  std::sort(names.begin(), names.end());

  for (const std::string listener : {"internal", "public"}) {
    const std::string path = listener == "internal" ? "/v1/registries/credentials" : "/admin/registry/credentials";
    w = call(listener, "GET", path);
    ASSERT_EQ(w.status, 200);
    auto list = nlohmann::json::parse(w.body);
    ASSERT_EQ(list.size(), names.size()) << w.body;
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(list[i]["name"], names[i]);
      // Each entry holds name and scopes only; the secret is never listed.
      EXPECT_EQ(list[i].size(), 2u) << "no secret: " << list[i];
    }
    EXPECT_TRUE(list.back()["scopes"].is_null());
  }

  for (const auto& [listener, path] : std::vector<std::pair<std::string, std::string>>{
           {"internal", "/v1/registries/credentials/"}, {"public", "/admin/registry/credentials/"}}) {
    // Each listener deletes the first name in sort order. An unknown name still answers 204.
    w = call(listener, "DELETE", path + names.front());
    EXPECT_EQ(w.status, 204);
    EXPECT_EQ(w.body, "");
    w = call(listener, "DELETE", path + "ci-unknown");
    EXPECT_EQ(w.status, 204);
    names.erase(names.begin());
  }
  // Two of the four credentials are deleted, leaving two rows.
  EXPECT_EQ(queryRowBlocking(pool, "SELECT count(*) FROM registry_credentials").i64(0, 0),
            static_cast<long long>(names.size()));
}

// The cleanup of one evicted image, run directly: what the registry saw and
// what the log says.
TEST_F(RegistryPg, CleanupOfAnEvictedImage) {
  db::Pool& pool = *db_->pool;
  std::string tenant = auth::newUUID(), app = auth::newUUID(), other = auth::newUUID();
  execBlocking(pool, "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, 'Reg', $2, '\\x01')",
               {tenant, "reg-" + tenant.substr(0, 8)});
  // Both apps use an image outside the registry. The other app's stopped deployment of
  // team/shared:1 is what keeps that tag referenced.
  for (const std::string& id : {app, other}) {
    execBlocking(pool, "INSERT INTO apps (id, tenant_id, name, slug, image) VALUES ($1, $2, $3, $3, 'docker.io/x:1')",
                 {id, tenant, "a-" + id.substr(0, 8)});
  }
  execBlocking(pool,
               "INSERT INTO deployments (id, app_id, tenant_id, image, status) VALUES ($1, $2, $3, "
               "'registry.test/team/shared:1', 'stopped')",
               {auth::newUUID(), other, tenant});

  struct Case {
    std::string image;
    bool enabled;
    int stubStatus;
    std::string target;   // what the registry saw; "" for no call
    std::string logMsg;   // the one record written; "" for none
  };
  // A 404 or 202 still counts as evicted. "?", "#", space and "%" in a tag, and a space in a repo,
  // are percent-encoded in the target. A 500 writes no record. An outside image, a reference
  // without a tag, or a disabled registry makes no call and writes nothing.
  const std::vector<Case> cases = {
      {"registry.test/team/web:1", true, 404, "/v2/team/web/manifests/1", "registry cleanup: image evicted"},
      {"https://registry.test/team/web:2", true, 202, "/v2/team/web/manifests/2", "registry cleanup: image evicted"},
      {"registry.test/team/web:1?x#y z%", true, 200, "/v2/team/web/manifests/1%3Fx%23y%20z%25",
       "registry cleanup: image evicted"},
      {"registry.test/te am/web:1", true, 200, "/v2/te%20am/web/manifests/1", "registry cleanup: image evicted"},
      {"registry.test/team/web:3", true, 500, "/v2/team/web/manifests/3", ""},
      {"registry.test/team/shared:1", true, 200, "", "registry cleanup: image still referenced by another app — tag kept"},
      {"docker.io/team/web:1", true, 200, "", ""},
      {"registry.test/web", true, 200, "", ""},
      {"registry.test/team/web:1", false, 200, "", ""},
  };
  for (const Case& tc : cases) {
    // A fresh harness per case lets each case set enabled. Its log lines go into the shared logs_.
    Harness h(db_->pool, env(tc.enabled), [this](std::string_view line) {
      std::lock_guard lock(mu_);
      logs_.push_back(nlohmann::json::parse(line, nullptr, false));
    });
    answer(tc.stubStatus, "");
    // Counts taken before the call let each case compare only its own requests and records.
    std::size_t calls = stub_.requests().size(), logs = logCount();
    http::Request r;
    r.ctx = ctx::Context::background();
    async::runBlocking(api::registry::cleanupRegistryImage(*h.server, r, tc.image, app));

    auto got = stub_.requests();
    if (tc.target.empty()) {
      EXPECT_EQ(got.size(), calls) << tc.image;
    } else {
      ASSERT_EQ(got.size(), calls + 1) << tc.image;
      EXPECT_EQ(got.back().method, "DELETE");
      EXPECT_EQ(got.back().target, tc.target);
      EXPECT_EQ(got.back().header("Host"), stub_.base().substr(7));
      auto ref = api::registry::registryRefOf(tc.image.substr(tc.image.find("registry.test")));
      EXPECT_EQ(scopeOf(got.back()), scope(ref->repo, "delete"));
    }
    std::vector<nlohmann::json> written;
    {
      std::lock_guard lock(mu_);
      // The new records are copied under the lock, starting from the count taken before the call.
      written.assign(logs_.begin() + static_cast<long>(logs), logs_.end());
    }
    if (tc.logMsg.empty()) {
      EXPECT_TRUE(written.empty()) << tc.image << ": " << (written.empty() ? "" : written[0].dump());
      continue;
    }
    ASSERT_EQ(written.size(), 1u) << tc.image;
    EXPECT_EQ(written[0]["msg"], tc.logMsg);
    EXPECT_EQ(written[0]["level"], "INFO");
    // A kept-tag record names the image and app, while an eviction record names the repo and tag.
    if (tc.target.empty()) {
      EXPECT_EQ(written[0]["image"], tc.image);
      EXPECT_EQ(written[0]["app"], app);
    } else {
      auto ref = api::registry::registryRefOf(tc.image.substr(tc.image.find("registry.test")));
      EXPECT_EQ(written[0]["repo"], ref->repo);
      EXPECT_EQ(written[0]["tag"], ref->tag);
    }
  }

  // A registry that cannot be reached: one error record.
  std::map<std::string, std::string> gone = env(true);
  // Nothing is expected to listen on port 1, so the DELETE fails without any answer.
  gone["QUORVEL_REGISTRY_BASE"] = "http://127.0.0.1:1";
  Harness h(db_->pool, gone, [this](std::string_view line) {
    std::lock_guard lock(mu_);
    logs_.push_back(nlohmann::json::parse(line, nullptr, false));
  });
  http::Request r;
  r.ctx = ctx::Context::background();
  async::runBlocking(api::registry::cleanupRegistryImage(*h.server, r, "registry.test/team/web:9", app));
  // logsWith scans every record of this test, so exactly one such error is required among all of
  // them.
  auto failed = logsWith("registry cleanup: delete tag");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["repo"], "team/web");
  EXPECT_EQ(failed[0]["tag"], "9");
  EXPECT_FALSE(failed[0]["err"].get<std::string>().empty());
}

}  // namespace
}  // namespace quorvel::testroutes
