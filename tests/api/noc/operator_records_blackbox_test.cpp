// The operator records seen from outside: the real binary, both listeners
// that carry the operator API, a node agent enrolling with a minted token and
// a gateway presenting a minted credential.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/fake_agent.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/sql.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::httpRequest;
using testsupport::HttpResult;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The cluster the minted tokens belong to; an enrolled agent must report this same id back.
constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";
constexpr const char* kPassword = "correct horse battery";
// Bootstrap, operator creation and login hash a password with bcrypt, which
// waits its turn in a bounded pool: on a loaded machine that can take longer
// than a plain call's default limit.
constexpr long kSlowCall = 120000;

// Starts the real binary on a migrated database, bootstraps the first admin, then has that admin
// create an infra operator and logs both in. Every test gets both sessions.
class OperatorRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = ports_.env(tdb_.url());
    // Also sets install and gateway tokens through the environment; the tests below present only
    // per-record minted ones.
    env["AGENT_INSTALL_TOKEN"] = "install-token";
    env["GATEWAY_TOKEN"] = "global-gateway-token";
    proc_ = std::make_unique<testsupport::ServerProcess>(env);
    // Waits up to 30 seconds for the server's listeners to accept requests.
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports_, 30s));
    auto boot =
        httpRequest("POST", noc("/v1/noc/bootstrap"), {},
                    json{{"name", "Root"}, {"email", "root@example.com"}, {"password", kPassword}}.dump(), kSlowCall);
    ASSERT_EQ(boot.status, 201) << boot.body;
    admin_ = login("root@example.com");
    // Creating an operator needs the admin's cookie plus an Origin matching the noc listener.
    auto created = httpRequest(
        "POST", noc("/v1/noc/operators"), as(admin_, ports_.noc),
        json{{"email", "infra@example.com"}, {"name", "Infra"}, {"password", kPassword}, {"role", "infra"}}.dump(),
        kSlowCall);
    ASSERT_EQ(created.status, 201) << created.body;
    infra_ = login("infra@example.com");
  }

  // Returns the session value from Set-Cookie, or "" when the reply has none. The failure is
  // recorded with EXPECT, so the caller carries on and later requests fail instead.
  std::string login(const std::string& email) {
    auto res = httpRequest("POST", noc("/v1/noc/login"), {}, json{{"email", email}, {"password", kPassword}}.dump(),
                           kSlowCall);
    EXPECT_EQ(res.status, 200) << res.body;
    std::smatch m;
    std::string cookie = res.header("set-cookie");
    return std::regex_search(cookie, m, std::regex("quorvel_session=([^;]+);")) ? std::string(m[1]) : "";
  }
  // The session cookie with the Origin of the listener the request goes to.
  static Headers as(const std::string& session, int port) {
    // The Origin must name the listener that receives the request; the forged-origin check below
    // depends on this.
    return {{"Cookie", "quorvel_session=" + session}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  }
  static std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  std::string noc(const std::string& path) const { return base(ports_.noc) + path; }

  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  testsupport::ListenerPorts ports_;
  std::unique_ptr<testsupport::ServerProcess> proc_;
  std::string admin_, infra_;
};

// Mints on the noc listener and then on the public one; both tokens are spent through the internal
// listener, where agents register.
TEST_F(OperatorRecords, EnrollmentTokensRegisterNodesFromEitherListener) {
  int host = 0;
  for (int port : {ports_.noc, ports_.pub}) {
    SCOPED_TRACE("listener " + std::to_string(port));
    const std::string path = base(port) + "/v1/noc/clusters/" + kDefaultCluster + "/enrollment-tokens";
    auto minted = httpRequest("POST", path, as(infra_, port), json{{"role", "edge"}, {"ttl_hours", 1}}.dump());
    ASSERT_EQ(minted.status, 201) << minted.body;
    const std::string token = minted.json()["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("^quoenr_[0-9a-f]{48}$")));

    // The counter gives each listener's agent a distinct hostname.
    testsupport::FakeAgent agent(base(ports_.internal), "enrolled-" + std::to_string(++host));
    agent.setSource(testsupport::freshLoopbackSource());
    auto first = agent.enroll(token);
    ASSERT_EQ(first.status, 201) << first.body;
    // The agent learns its cluster from the registration reply.
    EXPECT_EQ(agent.clusterID(), kDefaultCluster);
    testsupport::FakeAgent second(base(ports_.internal), "enrolled-again-" + std::to_string(host));
    second.setSource(testsupport::freshLoopbackSource());
    // A second agent presenting the same token is refused.
    auto reused = second.enroll(token);
    EXPECT_EQ(reused.status, 401);
    EXPECT_EQ(reused.errorText(), "invalid or expired enrollment token");

    auto list = httpRequest("GET", path, as(infra_, port));
    ASSERT_EQ(list.status, 200);
    // Neither listener's listing exposes the 48 secret digits after the "quoenr_" prefix.
    EXPECT_EQ(list.body.find(token.substr(7)), std::string::npos);
    // An invalid body is still refused with the role message on either listener.
    auto refused = httpRequest("POST", path, as(infra_, port), json{{"role", "Edge"}, {"ttl_hours", 73}}.dump());
    EXPECT_EQ(refused.errorText(), "role must be edge|worker");
    // A cookie from another page's origin is refused before anything is minted.
    auto forged = httpRequest("POST", path, {{"Cookie", "quorvel_session=" + infra_}, {"Origin", "http://evil.test"}},
                              json{{"role", "edge"}, {"ttl_hours", 1}}.dump());
    // Same valid session, wrong Origin: refused with 403, and no token minted.
    EXPECT_EQ(forged.status, 403);
  }
  // One token per listener; the refused and forged attempts stored nothing.
  EXPECT_EQ(testsupport::Sql(tdb_.url()).value("SELECT count(*) FROM cluster_install_tokens"), "2");
  // No audit detail holds a token's text.
  EXPECT_EQ(testsupport::Sql(tdb_.url()).value("SELECT count(*) FROM audit_log WHERE detail::text LIKE '%quoenr_%'"),
            "0");
}

// A credential created on the public listener authorises both the gateway route feed and alert
// ingest until it is revoked.
TEST_F(OperatorRecords, GatewayCredentialOnTheRouteFeedAndTheIngest) {
  const std::string path = base(ports_.pub) + "/v1/noc/clusters/" + kDefaultCluster + "/gateway-credentials";
  auto created = httpRequest("POST", path, as(infra_, ports_.pub), json{{"name", "edge-1"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.json()["id"], token = created.json()["token"];
  // The same bearer header is used for the feed and for every ingest.
  const Headers gateway = {{"Authorization", "Bearer " + token}};
  EXPECT_EQ(httpRequest("GET", base(ports_.internal) + "/v1/gateway/routes", gateway).status, 200);

  // The fingerprint has surrounding spaces, and the body carries sensitive-named keys, one of them
  // nested.
  const std::string report = json{{"fingerprint", " disk-full "},
                                  {"severity", "critical"},
                                  {"state", "active"},
                                  {"title", "Disk"},
                                  {"body", {{"api_token", "x"}, {"n", {{"password", "y"}}}}}}
                                 .dump();
  // Ingest is accepted on both operator listeners; the reply shows the fingerprint trimmed to
  // "disk-full".
  for (int port : {ports_.noc, ports_.pub}) {
    auto ingested = httpRequest("POST", base(port) + "/v1/noc/alerts/ingest", gateway, report);
    EXPECT_EQ(ingested.status, 202) << ingested.body;
    EXPECT_EQ(ingested.body, "{\"fingerprint\":\"disk-full\",\"state\":\"active\"}\n");
  }
  // Not on the internal listener.
  EXPECT_EQ(httpRequest("POST", base(ports_.internal) + "/v1/noc/alerts/ingest", gateway, report).status, 404);
  // Two ingests of one fingerprint leave a single alert row, and both sensitive values are stored
  // as "[redacted]".
  EXPECT_EQ(testsupport::Sql(tdb_.url())
                .value("SELECT count(*) || ' ' || min(body->>'api_token') || ' ' || "
                       "min(body->'n'->>'password') FROM alerts"),
            "1 [redacted] [redacted]");

  // Revoked through the noc listener, although the credential was created on the public one.
  auto revoked = httpRequest("DELETE", noc("/v1/noc/gateway-credentials/" + id), as(infra_, ports_.noc));
  EXPECT_EQ(revoked.status, 200);
  auto feed = httpRequest("GET", base(ports_.internal) + "/v1/gateway/routes", gateway);
  EXPECT_EQ(feed.status, 401);
  EXPECT_EQ(feed.errorText(), "unauthorized");
  // Ingest refuses the revoked credential too, not just the route feed.
  auto late = httpRequest("POST", noc("/v1/noc/alerts/ingest"), gateway, report);
  EXPECT_EQ(late.status, 401);
}

// Only an admin may create an objective; infra may still list them.
TEST_F(OperatorRecords, ObjectivesNeedAnAdministrator) {
  const json slo{{"datacenter_id", "00000000-0000-0000-0000-000000000001"},
                 {"name", "availability"},
                 {"target", 0.999},
                 {"window_days", 30}};
  auto byInfra = httpRequest("POST", noc("/v1/noc/slos"), as(infra_, ports_.noc), slo.dump());
  EXPECT_EQ(byInfra.status, 403);
  // The admin succeeds through the public listener, with an Origin matching that listener.
  auto byAdmin = httpRequest("POST", base(ports_.pub) + "/v1/noc/slos", as(admin_, ports_.pub), slo.dump());
  ASSERT_EQ(byAdmin.status, 201) << byAdmin.body;
  auto list = httpRequest("GET", noc("/v1/noc/slos"), as(infra_, ports_.noc));
  ASSERT_EQ(list.status, 200);
  // A new objective with no traffic: budget for 0.999, zero counts, and null ratios. Matching a
  // raw substring also fixes the order of these fields in the response.
  EXPECT_NE(list.body.find("\"budget\":0.0010000000000000009,\"window_requests\":0,\"window_errors\":0,"
                           "\"budget_consumed\":null,\"burn_1h\":null,\"burn_6h\":null,\"burn_3d\":null}"),
            std::string::npos)
      << list.body;
}

}  // namespace
}  // namespace quorvel
