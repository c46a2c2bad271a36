// Operator identity seen from outside: two instances of the real binary on
// one database, each with its operator and public listener.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::httpRequest;
using testsupport::ServerProcess;

// ports is declared before proc, so it is constructed first; proc's initializer can then take
// ports.env(dbURL) from an already-built ListenerPorts.
struct Instance {
  testsupport::ListenerPorts ports;
  std::unique_ptr<ServerProcess> proc;

  explicit Instance(const std::string& dbURL) : proc(std::make_unique<ServerProcess>(ports.env(dbURL))) {}
  // Both URLs go to loopback: noc() targets the operator listener and pub() the public one.
  std::string noc(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(ports.noc) + path; }
  std::string pub(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(ports.pub) + path; }
};

std::string queryOne(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  PGresult* res = PQexec(conn, sql.c_str());
  std::string out = PQresultStatus(res) == PGRES_TUPLES_OK && PQntuples(res) > 0 ? PQgetvalue(res, 0, 0) : "<none>";
  PQclear(res);
  PQfinish(conn);
  return out;
}

TEST(NocIdentity, BootstrapLoginTokensAndLimitsAcrossInstances) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  // Both instances use the same migrated database, so operators, sessions and tokens created
  // through one are visible to the other.
  Instance a(tdb.url()), b(tdb.url());
  ASSERT_TRUE(testsupport::waitServing(*a.proc, a.ports));
  ASSERT_TRUE(testsupport::waitServing(*b.proc, b.ports));

  // Eight bootstraps at once over both listeners of both instances.
  std::vector<std::string> urls = {a.noc("/v1/noc/bootstrap"), a.pub("/v1/noc/bootstrap"), b.noc("/v1/noc/bootstrap"),
                                   b.pub("/v1/noc/bootstrap")};
  // Each thread writes only results[i]; the vector is read after every thread is joined, so no
  // lock is needed.
  std::vector<testsupport::HttpResult> results(8);
  // Each thread builds its body first and then waits here, so all eight requests are released
  // together.
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each email differs by i and comes with a leading space and mixed case; the winner's email
      // must come back lowercased and trimmed, as the regex below checks.
      std::string body = json{{"name", "Root"},
                              {"email", " Root" + std::to_string(i) + "@Example.com"},
                              {"password", "correct horse battery"}}
                             .dump();
      start.arrive_and_wait();
      // urls[i % 4] sends two requests to each of the four listeners.
      results[i] = httpRequest("POST", urls[i % 4], {{"Content-Type", "application/json"}}, body);
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  std::string adminEmail;
  // Exactly one request may create the administrator; every other one must be refused with 403 and
  // the same error.
  for (const auto& r : results) {
    if (r.status == 201) {
      ++created;
      EXPECT_EQ(r.json()["role"], "admin");
      adminEmail = r.json()["email"];
    } else {
      EXPECT_EQ(r.status, 403) << r.body << r.error;
      EXPECT_EQ(r.json().value("error", ""), "bootstrap already used");
    }
  }
  ASSERT_EQ(created, 1);
  EXPECT_TRUE(std::regex_match(adminEmail, std::regex("root[0-7]@example\\.com")));

  // Login on the operator port, correlated by the client's request id.
  auto login = httpRequest("POST", a.noc("/v1/noc/login"), {{"X-Request-Id", "bb-login-7"}},
                           json{{"email", adminEmail}, {"password", "correct horse battery"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.json()["mfa"], false);
  std::smatch m;
  // The session value is captured up to the first ';' of Set-Cookie.
  std::string setCookie = login.header("set-cookie");
  ASSERT_TRUE(std::regex_search(setCookie, m, std::regex("quorvel_session=([^;]+);"))) << setCookie;
  std::string session = m[1];
  // The audit row for the login carries the client's X-Request-Id as its correlation id.
  EXPECT_EQ(queryOne(tdb.url(), "SELECT correlation_id FROM audit_log WHERE action = 'noc.login'"), "bb-login-7");
  auto wrong =
      httpRequest("POST", a.noc("/v1/noc/login"), {}, json{{"email", adminEmail}, {"password", "nope"}}.dump());
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json().value("error", ""), "invalid email or password");

  // A service token minted on one instance works on the other, on either
  // listener, but never on the human-only routes.
  auto mint = httpRequest(
      "POST", a.noc("/v1/noc/service-tokens"),
      {{"Cookie", "quorvel_session=" + session}, {"Origin", "http://127.0.0.1:" + std::to_string(a.ports.noc)}},
      json{{"name", "hub"}, {"role", "admin"}}.dump());
  // A cookie mutation needs an Origin that matches the listener, here instance a's operator port.
  ASSERT_EQ(mint.status, 201) << mint.body;
  std::string token = mint.json()["token"];
  EXPECT_EQ(token.size(), 43u);
  // No X-Request-Id from the client: the generated one is not the correlation id.
  EXPECT_FALSE(mint.header("x-request-id").empty());
  EXPECT_EQ(queryOne(tdb.url(), "SELECT correlation_id FROM audit_log WHERE action = 'noc.service-token.mint'"), "");
  // The token was minted on a and is used on b's public listener. It authenticates there, but the
  // operator list is a human-only route, so the result is 401.
  auto human = httpRequest("GET", b.pub("/v1/noc/operators"), {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(human.status, 401);
  EXPECT_EQ(human.json().value("error", ""), "human operator session required");
  // The session was also created on a; b accepts it on its public listener because sessions live
  // in the shared database.
  auto list = httpRequest("GET", b.pub("/v1/noc/operators"), {{"Cookie", "quorvel_session=" + session}});
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.json().size(), 1u);
  // This request carries the cookie but no Origin, so the mutation is refused before the token
  // would be minted.
  auto forged = httpRequest("POST", b.noc("/v1/noc/service-tokens"), {{"Cookie", "quorvel_session=" + session}},
                            json{{"name", "csrf"}, {"role", "admin"}}.dump());
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(forged.json().value("error", ""), "invalid origin");

  // Login is limited per listener: the operator port refuses the eleventh
  // rapid attempt while the public copy still answers.
  for (int i = 1; i <= 10; ++i) {
    // The body "{" is malformed, so the first ten attempts get 400; the eleventh on the same
    // listener gets 429. The public listener keeps its own count and still answers 400.
    auto r = httpRequest("POST", b.noc("/v1/noc/login"), {}, "{");
    EXPECT_EQ(r.status, 400) << "attempt " << i;
  }
  auto limited = httpRequest("POST", b.noc("/v1/noc/login"), {}, "{");
  EXPECT_EQ(limited.status, 429);
  auto publicCopy = httpRequest("POST", b.pub("/v1/noc/login"), {}, "{");
  EXPECT_EQ(publicCopy.status, 400);
}

}  // namespace
}  // namespace quorvel
