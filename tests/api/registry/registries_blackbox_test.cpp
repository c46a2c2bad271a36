// The registry client of the real binary, configured only by its
// environment, against a registry stub on loopback that checks each bearer
// with the shared key.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <string>

#include "internal/auth/tokens.h"
#include "internal/text/ascii.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/registry_token.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ReceivedRequest;
using testsupport::HttpResult;
using Headers = std::vector<std::pair<std::string, std::string>>;

// kKey is the shared HMAC key that the server signs registry bearers with and the stub verifies.
// kGateway is the token callers present to reach the registry endpoints.
constexpr const char* kKey = "blackbox-registry-key";
constexpr const char* kGateway = "blackbox-gateway-token";

// Returns true only when the header's bearer verifies under kKey; verifiedRegistryClaims gives
// null otherwise.
bool signedWithKey(const std::string& authorization) {
  return !testsupport::verifiedRegistryClaims(authorization, kKey).is_null();
}

// One server process, database and stub serve the whole suite, so tests share state such as the
// stub's request log. They are freed server first, before what it uses.
class RegistryBlackbox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The stub refuses unsigned requests before routing anything. It answers the catalogue, and
    // answers stats with a 503 whose body must never reach the caller or the log.
    stub_ = new FakeHttpServer([](const ReceivedRequest& req) {
      if (!signedWithKey(req.header("Authorization"))) return FakeAnswer::of(401, "{}");
      if (req.target == "/v2/_catalog") return FakeAnswer::of(200, R"({"repositories":["team/web"]})");
      if (req.target == "/v1/internal/stats") return FakeAnswer::of(503, R"({"secret":"registry internals"})");
      return FakeAnswer::of(404, "{}");
    });
    tdb_ = new testsupport::TestDatabase(testsupport::TestDatabase::Schema::Migrated);
    auto env = ports_.env(tdb_->url());
    env["QUORVEL_REGISTRY_BASE"] = stub_->base();
    env["QUORVEL_REGISTRY_HOST"] = "registry.test";
    env["QUORVEL_REGISTRY_ENABLED"] = "true";
    env["QUORVEL_REGISTRY_HMAC_KEY"] = kKey;
    env["GATEWAY_TOKEN"] = kGateway;
    proc_ = new testsupport::ServerProcess(env);
    // An ASSERT in SetUpTestSuite marks the suite failed when the server never starts serving.
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports_));
  }
  static void TearDownTestSuite() {
    delete proc_;
    delete tdb_;
    delete stub_;
  }

  // One statement with text parameters on the server's database.
  static void sql(const std::string& text, const std::vector<std::string>& params = {}) {
    // Each statement opens its own connection. Only PGRES_COMMAND_OK counts as success, so a
    // statement that returns rows would be reported as a failure.
    PGconn* conn = PQconnectdb(tdb_->url().c_str());
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* res = PQexecParams(conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    if (PQresultStatus(res) != PGRES_COMMAND_OK) ADD_FAILURE() << text << ": " << PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
  }

  static std::string url(bool internal, const std::string& path) {
    // Index 1 of urls() is used for the internal listener and index 0 for the public one.
    return ports_.urls()[internal ? 1 : 0] + path;
  }

  static FakeHttpServer* stub_;
  static testsupport::TestDatabase* tdb_;
  static testsupport::ServerProcess* proc_;
  static testsupport::ListenerPorts ports_;
};

FakeHttpServer* RegistryBlackbox::stub_ = nullptr;
testsupport::TestDatabase* RegistryBlackbox::tdb_ = nullptr;
testsupport::ServerProcess* RegistryBlackbox::proc_ = nullptr;
testsupport::ListenerPorts RegistryBlackbox::ports_;

TEST_F(RegistryBlackbox, CatalogueOnBothListeners) {
  for (bool internal : {true, false}) {
    const std::string path = internal ? "/v1/registries/repos" : "/admin/registry/repos";
    HttpResult res = testsupport::httpRequest("GET", url(internal, path), {{"Authorization", std::string("Bearer ") + kGateway}});
    EXPECT_EQ(res.status, 200) << path << ": " << res.body << res.error;
    // Both listeners pass on the stub's catalogue reduced to its repositories array.
    EXPECT_EQ(res.body, "[\"team/web\"]\n");
    ReceivedRequest got = stub_->requests().back();
    EXPECT_EQ(got.target, "/v2/_catalog");
    // The outgoing request carries the configured registry host, not the stub's loopback address.
    EXPECT_EQ(got.header("Host"), "registry.test");

    std::size_t before = stub_->requests().size();
    // A wrong gateway token is refused by the server itself, so the stub's request count stays
    // unchanged.
    res = testsupport::httpRequest("GET", url(internal, path), {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, "{\"error\":\"unauthorized\"}\n");
    EXPECT_EQ(stub_->requests().size(), before);
  }
}

// The registry's refusal reaches only the log, as its status line.
TEST_F(RegistryBlackbox, RegistryStatusStaysInTheLog) {
  HttpResult res = testsupport::httpRequest("GET", url(true, "/v1/registries/stats"),
                                            {{"Authorization", std::string("Bearer ") + kGateway}});
  // The stub's 503 reaches the caller only as a generic 500.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "{\"error\":\"internal error\"}\n");
  // Waits up to ten seconds for a stderr line containing "registry returned".
  const std::optional<std::string> logged = proc_->waitForStderr("registry returned", 10s);
  ASSERT_TRUE(logged) << proc_->stderrText();
  EXPECT_NE(logged->find("request failed"), std::string::npos) << *logged;
  // The logged line holds the status code and the stub's reason phrase, not the body.
  EXPECT_NE(logged->find("registry returned 503 Fake"), std::string::npos) << *logged;
  // Nor anywhere else in what the server wrote up to its answer.
  EXPECT_EQ(proc_->stderrText().find("registry internals"), std::string::npos) << proc_->stderrText();
}

// A tenant's addition evicts an internal image: its tag is deleted before the
// answer, and the server's log says so.
TEST_F(RegistryBlackbox, EvictedImageLosesItsTag) {
  // key is the tenant's API key. Only its hash is stored, hex-encoded and turned into bytes by
  // decode.
  const std::string key = "quorv_registry-blackbox-key", tenant = auth::newUUID(), app = auth::newUUID();
  sql("INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, 'Reg', 'reg-bb', decode($2, 'hex'))",
      {tenant, text::hexEncode(auth::HashToken(key))});
  sql("INSERT INTO apps (id, tenant_id, name, slug, image) VALUES ($1, $2, 'web', 'web', 'registry.test/team/web:3')",
      {app, tenant});
  // Three images exist already, one minute apart, with :1 the oldest. Adding :4 goes past the
  // maximum of 3 and evicts :1.
  sql("INSERT INTO app_images (id, app_id, image, created_at) VALUES "
      "(gen_random_uuid(), $1, 'registry.test/team/web:1', now() - interval '3 minutes'), "
      "(gen_random_uuid(), $1, 'registry.test/team/web:2', now() - interval '2 minutes'), "
      "(gen_random_uuid(), $1, 'registry.test/team/web:3', now() - interval '1 minute')",
      {app});
  // Exactly one registry call is expected before the answer: the DELETE of the evicted tag's
  // manifest.
  std::size_t before = stub_->requests().size();
  HttpResult res = testsupport::httpRequest("POST", url(false, "/v1/apps/" + app + "/images"),
                                            {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                                            R"({"image":"registry.test/team/web:4"})");
  EXPECT_EQ(res.status, 200) << res.body << res.error;
  EXPECT_EQ(res.body, R"({"image":"registry.test/team/web:4","evicted":"registry.test/team/web:1","max":3})"
                      "\n");
  auto got = stub_->requests();
  ASSERT_EQ(got.size(), before + 1);
  EXPECT_EQ(got.back().method, "DELETE");
  EXPECT_EQ(got.back().target, "/v2/team/web/manifests/1");
  // The stub answers 404 (no such tag), which counts as done.
  auto record = proc_->waitForRecord("registry cleanup: image evicted", 5s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ((*record)["repo"], "team/web");
  EXPECT_EQ((*record)["tag"], "1");
}

}  // namespace
}  // namespace quorvel
