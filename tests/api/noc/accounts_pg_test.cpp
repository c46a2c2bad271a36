// Operator identity against a real database, in process: bootstrap, login
// with a second factor, the two operator chains, operator accounts, service
// tokens and the audit records they leave.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <regex>
#include <thread>
#include <vector>

#include "internal/api/audit.h"
#include "internal/api/chains/operator_auth.h"
#include "internal/api/noc/accounts.h"
#include "internal/api/noc/service_tokens.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/router.h"
#include "internal/api/server.h"
#include "internal/async/async.h"
#include "internal/auth/tokens.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/http/mux.h"
#include "internal/log/logger.h"
#include "tests/support/eventually.h"
#include "tests/support/pg.h"

namespace quorvel::api {
namespace {

using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Background context used for every request and every database call in this file.
ctx::Ctx bg() { return ctx::Context::background(); }

// Host of every request; cookie() sends the matching https Origin, so cookie mutations pass the
// origin check.
constexpr const char* kHost = "noc.example.test";
constexpr const char* kAdminPassword = "correct horse battery";

// One instance of the server with the real operator listener's routes, plus
// probe routes that show what the chains put on the request.
struct Instance {
  std::shared_ptr<Server> server;
  http::ServeMux mux;

  // The logger drops every line and the config takes all defaults; the instance gets its own pool,
  // separate from the test's.
  explicit Instance(const std::string& url) {
    auto cfg = config::FromEnv([](const std::string&) { return std::optional<std::string>(); });
    server = Server::New(db::Connect(bg(), url), std::make_shared<log::Logger>([](std::string_view) {}), cfg);
    Server& s = *server;
    // The operator routes as the listener has them; probes beside them.
    s.NocRoutes(mux);
    // The probe reads the operator the chain attached, writes one audit row with detail
    // {"given":"x"}, and returns that identity in a fixed key order; "service" tells a service
    // token apart from a session.
    auto probe = [&s](Response& w, Request& r) -> async::Task<void> {
      auto op = operatorFrom(r);
      json given{{"given", "x"}};
      co_await audit(s, r, "operator", op->ID, "noc.probe", "probe", "", "ok", given);
      writeJSON(w, 200,
                nlohmann::ordered_json{{"id", op->ID},
                                       {"email", op->Email},
                                       {"name", op->Name},
                                       {"role", op->Role},
                                       {"service", isServiceToken(r)}});
    };
    // The GET route requires at least infra and the POST route requires admin; the POST route is
    // also where the origin check on cookie mutations applies.
    mux.handle("GET /probe/infra", chains::operatorMiddleware(s, "infra", probe));
    mux.handle("POST /probe/admin", chains::operatorMiddleware(s, "admin", probe));
    // An observer-level route whose own audit detail already carries noc_actor, to show that the
    // caller's value survives an X-Noc-Actor header.
    mux.handle("POST /probe/audit-own-actor",
               chains::operatorMiddleware(s, "observer", [&s](Response& w, Request& r) -> async::Task<void> {
                 json mine{{"noc_actor", "mine"}};
                 co_await audit(s, r, "operator", operatorFrom(r)->ID, "noc.probe", "probe", "", "ok", mine);
                 writeJSON(w, 200);
               }));
  }

  // Builds the request and serves it to completion on the calling thread. Several threads may call
  // the same Instance at once, as in the bootstrap race.
  http::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                      const Headers& headers = {}) {
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawPath = path;
    r.target = path;
    r.host = kHost;
    // Each call from an address of its own: the per-address limits of the
    // login routes are not what these tests are about.
    r.remoteAddr = "192.0.2." + std::to_string(1 + (nextAddress_++ % 250)) + ":41000";
    r.setBody(body);
    r.ctx = bg();
    for (const auto& [k, v] : headers) r.headers.add(k, v);
    http::Response w;
    async::runBlocking(mux.serve(w, r));
    return w;
  }

  // Atomic because the bootstrap race calls call() from eight threads.
  std::atomic<unsigned> nextAddress_{0};
};

json bodyOf(const http::Response& w) { return json::parse(w.body); }
std::string errOf(const http::Response& w) { return bodyOf(w).value("error", "<none>"); }
// Walks an ordered_json object, so the keys come back in the order the server wrote them.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The session token from the "Set-Cookie" of a login answer.
std::string sessionFrom(const http::Response& w) {
  std::smatch m;
  std::string cookie = w.headers.get("Set-Cookie");
  // The pattern is anchored at the start, so the cookie must begin with quorvel_session; any other
  // answer yields an empty token.
  if (!std::regex_search(cookie, m, std::regex("^quorvel_session=([^;]+);"))) return "";
  return m[1];
}

// The Origin header is sent along with the cookie so that cookie-authenticated mutations pass the
// origin check.
Headers cookie(const std::string& token) {
  return {{"Cookie", std::string("quorvel_session=") + token}, {"Origin", std::string("https://") + kHost}};
}
Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// RFC 4226 value of one counter, computed independently of the server.
std::string hotp(const std::string& secret, uint64_t counter) {
  unsigned char msg[8];
  // The counter is written big-endian into eight bytes: counter 1 becomes 00 00 00 00 00 00 00 01.
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = counter & 0xff;
  unsigned char mac[20];
  unsigned len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), msg, 8, mac, &len);
  // The low four bits of the last MAC byte give an offset from 0 to 15, so bytes off..off+3 stay
  // within the 20-byte SHA-1 MAC.
  int off = mac[19] & 0xf;
  // Masking the top bit leaves a 31-bit unsigned value.
  uint32_t v = ((mac[off] & 0x7f) << 24) | (mac[off + 1] << 16) | (mac[off + 2] << 8) | mac[off + 3];
  char out[7];
  // The value is reduced mod 1,000,000 and zero-padded to six digits, so 1234 becomes "001234";
  // out has room for the six digits and the terminating NUL.
  std::snprintf(out, sizeof out, "%06u", v % 1000000);
  return out;
}

class NocOperatorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own pool, used by execSQL and queryRowSQL and kept apart from the instance's
    // pool.
    pool_ = db::Connect(bg(), tdb_.url());
    noc_ = std::make_unique<Instance>(tdb_.url());
  }

  // Bootstraps the first administrator and logs in; returns the session token.
  std::string bootstrapAndLogin() {
    auto w = noc_->call("POST", "/v1/noc/bootstrap",
                        json{{"name", "Root"}, {"email", "root@example.com"}, {"password", kAdminPassword}}.dump());
    EXPECT_EQ(w.status, 201) << w.body;
    // The id is kept for the tests that patch or audit the administrator.
    adminID_ = bodyOf(w)["id"];
    return login("root@example.com", kAdminPassword);
  }

  // Expects 200 and returns the session token, or an empty string if no session cookie came back.
  std::string login(const std::string& email, const std::string& password) {
    auto w = noc_->call("POST", "/v1/noc/login", json{{"email", email}, {"password", password}}.dump());
    EXPECT_EQ(w.status, 200) << w.body;
    return sessionFrom(w);
  }

  // Creates an operator through the API and returns its id.
  std::string createOperator(const std::string& admin, const std::string& email, const std::string& role) {
    // The password is "password-of-<role>", and later logins depend on that spelling.
    auto w =
        noc_->call("POST", "/v1/noc/operators",
                   json{{"email", email}, {"name", email}, {"password", "password-of-" + role}, {"role", role}}.dump(),
                   cookie(admin));
    EXPECT_EQ(w.status, 201) << w.body;
    return bodyOf(w).value("id", "");
  }

  struct Refusal {
    json body;
    int status;
    const char* error;
  };
  // Every case is posted with the same headers and must give exactly its status and error text.
  void expectRefused(const std::string& path, const std::vector<Refusal>& cases, const Headers& headers = {}) {
    for (const auto& c : cases) {
      auto w = noc_->call("POST", path, c.body.dump(), headers);
      EXPECT_EQ(w.status, c.status) << path << " " << c.body;
      EXPECT_EQ(errOf(w), c.error) << path << " " << c.body;
    }
  }

  // Rows come ordered by "at", so index 0 is the oldest; detail is cast to text so json::parse can
  // read it.
  db::Result auditRows(const std::string& action) {
    return execSQL(
        "SELECT actor_kind, actor_id, target_kind, target_id, result, detail::text AS detail, "
        "correlation_id FROM audit_log WHERE action = $1 ORDER BY at",
        {action});
  }

  // Statements of the test itself, run to completion on its thread.
  db::Result execSQL(const std::string& sql, const db::Params& params = {}) {
    return async::runBlocking(pool_->exec(bg(), sql, params));
  }
  db::Result queryRowSQL(const std::string& sql, const db::Params& params = {}) {
    return async::runBlocking(pool_->queryRow(bg(), sql, params));
  }

  // Members are destroyed in reverse order, so noc_ and pool_ release their connections before the
  // test database goes away.
  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  db::PoolPtr pool_;
  std::unique_ptr<Instance> noc_;
  std::string adminID_;
};

TEST_F(NocOperatorsTest, BootstrapCreatesExactlyOneAdministrator) {
  // An empty name, a 101-character name and an 11-character password all get the same message. A
  // body with an extra "role" field is refused as invalid JSON.
  expectRefused("/v1/noc/bootstrap",
                {
                    {{{"name", ""}, {"email", "a@example.com"}, {"password", kAdminPassword}},
                     400,
                     "name required; password must be 12-128 characters"},
                    {{{"name", std::string(101, 'n')}, {"email", "a@example.com"}, {"password", kAdminPassword}},
                     400,
                     "name required; password must be 12-128 characters"},
                    {{{"name", "Root"}, {"email", "a@example.com"}, {"password", std::string(11, 'p')}},
                     400,
                     "name required; password must be 12-128 characters"},
                    {{{"name", "Root"}, {"email", "a@example.com"}, {"password", kAdminPassword}, {"role", "admin"}},
                     400,
                     "invalid JSON body"},
                });

  // Eight at once across two instances sharing the database: one wins. The
  // test holds back every insert into operators until all eight requests
  // are waiting inside the database, so each has had its chance to count
  // an empty table before any of them commits.
  Instance other(tdb_.url());
  // SHARE ROW EXCLUSIVE conflicts with the ROW EXCLUSIVE lock an INSERT takes, so every
  // bootstrap's insert into operators waits until this transaction commits.
  db::Tx gate = testsupport::beginBlocking(*pool_, bg());
  async::runBlocking(gate.exec("LOCK TABLE operators IN SHARE ROW EXCLUSIVE MODE"));
  std::latch start(8);
  std::atomic<int> created{0}, alreadyUsed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Odd-numbered threads go to the second instance and even-numbered ones to the fixture's, so
      // the race spans two servers.
      Instance& target = i % 2 ? other : *noc_;
      // The name is 100 characters and the password 12, both at the edge of what is accepted. The
      // email is padded and mixed-case and must come back as root<i>@example.com.
      std::string body = json{{"name", std::string(100, 'n')},
                              {"email", "  Root" + std::to_string(i) + "@Example.COM "},
                              {"password", std::string(12, 'p')}}
                             .dump();
      start.arrive_and_wait();
      auto w = target.call("POST", "/v1/noc/bootstrap", body);
      if (w.status == 201) {
        ++created;
        auto b = bodyOf(w);
        EXPECT_EQ(b["email"], "root" + std::to_string(i) + "@example.com");
        EXPECT_EQ(b["role"], "admin");
        // The created body holds exactly three keys.
        EXPECT_EQ(b.size(), 3u);
      } else if (w.status == 403 && errOf(w) == "bootstrap already used") {
        ++alreadyUsed;
      }
    });
  }
  // Counts lock requests that have not been granted in this database. Waiting until there are at
  // least 8 and then checking for exactly 8 means all eight bootstraps are blocked and nothing
  // else is.
  auto waiting = [&] { return queryRowSQL("SELECT count(*) FROM pg_locks WHERE NOT granted AND database = "
                                   "(SELECT oid FROM pg_database WHERE datname = current_database())").i64(0, 0); };
  EXPECT_TRUE(testsupport::eventually([&] { return waiting() >= 8; }, std::chrono::seconds(60)));
  EXPECT_EQ(waiting(), 8);
  // Committing releases the lock: one insert wins and the other seven must see the operator and be
  // refused.
  async::runBlocking(gate.commit());
  for (auto& t : threads) t.join();
  EXPECT_EQ(created, 1);
  EXPECT_EQ(alreadyUsed, 7);
  EXPECT_EQ(queryRowSQL("SELECT count(*) FROM operators WHERE role = 'admin'").i64(0, 0), 1);
  EXPECT_EQ(auditRows("noc.bootstrap").rows(), 1);

  // A disabled operator still counts as "an operator exists".
  execSQL("UPDATE operators SET disabled_at = now()");
  // The only operator is disabled, yet bootstrap is still refused.
  auto w = noc_->call("POST", "/v1/noc/bootstrap",
                      json{{"name", "Late"}, {"email", "late@example.com"}, {"password", kAdminPassword}}.dump());
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(errOf(w), "bootstrap already used");
}

TEST_F(NocOperatorsTest, LoginSetsAnEightHourSessionAndIsAudited) {
  auto boot = noc_->call("POST", "/v1/noc/bootstrap",
                         json{{"name", "Root"}, {"email", "Root@Example.com"}, {"password", kAdminPassword}}.dump());
  ASSERT_EQ(boot.status, 201);
  std::string id = bodyOf(boot)["id"];

  // The email is padded and upper-case, and the "totp" field is ignored because no second factor
  // is configured, so the answer reports mfa false.
  auto w = noc_->call("POST", "/v1/noc/login",
                      json{{"email", " ROOT@example.com "}, {"password", kAdminPassword}, {"totp", "ignored"}}.dump(),
                      {{"X-Request-Id", "req-login-1"}});
  ASSERT_EQ(w.status, 200) << w.body;
  // The exact body, key order included, followed by the newline that ends every JSON answer.
  EXPECT_EQ(w.body,
            nlohmann::ordered_json(
                {{"id", id}, {"email", "root@example.com"}, {"name", "Root"}, {"role", "admin"}, {"mfa", false}})
                    .dump() +
                "\n");
  std::string token = sessionFrom(w);
  ASSERT_FALSE(token.empty());
  // Seconds left on the new operator session; it must be about eight hours, within a minute.
  auto expires = queryRowSQL(
                     "SELECT extract(epoch FROM expires_at - now())::bigint FROM user_sessions "
                     "WHERE kind = 'operator' AND operator_id = $1",
                     {id})
                     .i64(0, 0);
  EXPECT_NEAR(expires, 8 * 3600, 60);
  EXPECT_NE(w.headers.get("Set-Cookie").find("HttpOnly"), std::string::npos);

  auto me = noc_->call("GET", "/v1/noc/me", "", cookie(token));
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(bodyOf(me)["email"], "root@example.com");

  auto rows = auditRows("noc.login");
  ASSERT_EQ(rows.rows(), 1);
  EXPECT_EQ(rows.str(0, "correlation_id"), "req-login-1");
  EXPECT_EQ(rows.str(0, "result"), "ok");
  EXPECT_EQ(rows.str(0, "actor_id"), id);
  EXPECT_EQ(rows.str(0, "target_kind"), "operator");

  // Refusals: one message for every cause, and none of them audited.
  struct Case {
    const char* email;
    const char* password;
  } cases[] = {{"root@example.com", "wrong password!!"}, {"nobody@example.com", kAdminPassword}};
  // A wrong password and an unknown email get the same 401 message and no cookie; neither is
  // audited, as the row count at the end of this block shows.
  for (const auto& c : cases) {
    auto bad = noc_->call("POST", "/v1/noc/login", json{{"email", c.email}, {"password", c.password}}.dump());
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(errOf(bad), "invalid email or password");
    EXPECT_TRUE(bad.headers.get("Set-Cookie").empty());
  }
  // While the operator is disabled, login gets the same refusal and the existing session is
  // refused too.
  execSQL("UPDATE operators SET disabled_at = now()");
  auto disabled =
      noc_->call("POST", "/v1/noc/login", json{{"email", "root@example.com"}, {"password", kAdminPassword}}.dump());
  EXPECT_EQ(disabled.status, 401);
  EXPECT_EQ(errOf(disabled), "invalid email or password");
  EXPECT_EQ(noc_->call("GET", "/v1/noc/me", "", cookie(token)).status, 401) << "a disabled operator's session";
  EXPECT_EQ(auditRows("noc.login").rows(), 1);

  // Logout revokes the session and clears the cookie.
  execSQL("UPDATE operators SET disabled_at = NULL");
  // Clearing disabled_at directly in SQL makes the same session valid again, so the logout below
  // is tested on a live session.
  EXPECT_EQ(noc_->call("GET", "/v1/noc/me", "", cookie(token)).status, 200);
  auto out = noc_->call("POST", "/v1/noc/logout", "", cookie(token));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // Max-Age=0 tells the browser to drop the cookie, and the session row is revoked, so the token
  // now gets 401.
  EXPECT_NE(out.headers.get("Set-Cookie").find("Max-Age=0"), std::string::npos);
  auto gone = noc_->call("GET", "/v1/noc/me", "", cookie(token));
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(errOf(gone), "operator session required");
}

TEST_F(NocOperatorsTest, SecondFactorAcceptsOneStepEitherSide) {
  bootstrapAndLogin();
  // A 16-byte secret built with an explicit length, so the embedded NUL and the high byte are
  // kept.
  const std::string secret("\x00\x11secret-bytes\xff", 16);
  // The administrator now has a confirmed second factor, so every login below needs a code.
  execSQL("UPDATE operators SET totp_secret = $1, totp_confirmed = true", {db::bytea(secret)});
  // Seconds since the epoch divided by 30: 90 s is step 3, 119 s is still step 3, and 120 s is
  // step 4.
  auto currentStep = [] {
    return static_cast<uint64_t>(
               std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count()) /
           30;
  };
  auto attempt = [&](std::optional<std::string> code) {
    json body{{"email", "root@example.com"}, {"password", kAdminPassword}};
    if (code) body["totp"] = *code;
    return noc_->call("POST", "/v1/noc/login", body.dump());
  };
  // A login with the code of the step `offset` away from the server's own,
  // repeated when a step boundary passes during the call (the server may
  // then have judged against either step).
  auto attemptAtOffset = [&](long long offset, const std::string& suffix = "") {
    // Retries until the step is the same before and after the call, so the offset is known against
    // the step the server used.
    for (;;) {
      uint64_t step = currentStep();
      auto w = attempt(hotp(secret, step + offset) + suffix);
      if (currentStep() == step) return w;
    }
  };

  // Unlike a wrong password, a missing code after a correct password is audited, with result
  // mfa_failed.
  auto none = attempt(std::nullopt);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(errOf(none), "invalid second factor");
  EXPECT_TRUE(none.headers.get("Set-Cookie").empty());
  auto failed = auditRows("noc.login");
  ASSERT_EQ(failed.rows(), 2);  // the fixture's own login, then this one
  EXPECT_EQ(failed.str(1, "result"), "mfa_failed");

  // Previous, current and next step pass; two steps either way do not.
  for (long long offset : {-1, 0, 1}) {
    auto w = attemptAtOffset(offset);
    EXPECT_EQ(w.status, 200) << "counter offset " << offset;
    EXPECT_EQ(bodyOf(w)["mfa"], true);
  }
  for (long long offset : {-2, 2}) {
    auto w = attemptAtOffset(offset);
    EXPECT_EQ(w.status, 401) << "counter offset " << offset;
    EXPECT_EQ(errOf(w), "invalid second factor");
  }
  // A 7-digit or 5-digit code is refused whatever its digits.
  EXPECT_EQ(attemptAtOffset(0, "0").status, 401);
  std::string current = hotp(secret, currentStep());
  // Both attempts send 5 digits; they are refused by length alone, so no step retry is needed.
  EXPECT_EQ(attempt(current.substr(1)).status, 401);
  EXPECT_EQ(attempt(current.substr(0, 5)).status, 401);

  // A confirmed factor without a secret never verifies.
  execSQL("UPDATE operators SET totp_secret = NULL");
  // With the secret gone, even the current code is refused.
  EXPECT_EQ(attemptAtOffset(0).status, 401);
}

TEST_F(NocOperatorsTest, ChainsCheckCredentialRoleAndOrigin) {
  std::string admin = bootstrapAndLogin();
  createOperator(admin, "watcher@example.com", "observer");
  createOperator(admin, "shipper@example.com", "releases");
  std::string observer = login("watcher@example.com", "password-of-observer");
  std::string releases = login("shipper@example.com", "password-of-releases");

  // An admin-role service token is minted with the administrator's cookie.
  auto mint =
      noc_->call("POST", "/v1/noc/service-tokens", json{{"name", "ci"}, {"role", "admin"}}.dump(), cookie(admin));
  ASSERT_EQ(mint.status, 201) << mint.body;
  std::string serviceToken = bodyOf(mint)["token"];
  std::string serviceID = bodyOf(mint)["id"];

  // Sessions that are not a live operator session: a tenant session (one that
  // also names the administrator, so only its kind tells it apart) and an
  // operator session that has expired.
  const std::string tenantSession = "tenant-session-token";
  const std::string expiredSession = "expired-operator-session-token";
  // The tenant session names the administrator's id, and its hash is stored as HashToken of the
  // raw value, the same way cookie(tenantSession) will look it up; only kind = 'tenant' makes it
  // inadmissible.
  execSQL(
      "INSERT INTO user_sessions (id, kind, tenant_id, operator_id, token_hash, expires_at) "
      "VALUES ($1, 'tenant', '00000000-0000-0000-0000-000000000001', $2, $3, now() + interval '1 hour')",
      {auth::newUUID(), adminID_, db::bytea(auth::HashToken(tenantSession))});
  // Expired one second before the insert.
  execSQL(
      "INSERT INTO user_sessions (id, kind, operator_id, token_hash, expires_at) "
      "VALUES ($1, 'operator', $2, $3, now() - interval '1 second')",
      {auth::newUUID(), adminID_, db::bytea(auth::HashToken(expiredSession))});

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    Headers headers;
    int status;
    const char* error;  // nullptr: admitted
  } cases[] = {
      {"no credential, machine route", "GET", "/probe/infra", {}, 401, "operator session or service token required"},
      {"no credential, human route", "GET", "/v1/noc/operators", {}, 401, "human operator session required"},
      {"tenant session, machine route", "GET", "/probe/infra", cookie(tenantSession), 401,
       "operator session or service token required"},
      {"tenant session, human route", "GET", "/v1/noc/operators", cookie(tenantSession), 401,
       "human operator session required"},
      {"expired session, human route", "GET", "/v1/noc/operators", cookie(expiredSession), 401,
       "human operator session required"},
      {"observer below infra", "GET", "/probe/infra", cookie(observer), 403, "forbidden"},
      {"observer on admin route", "GET", "/v1/noc/operators", cookie(observer), 403, "forbidden"},
      {"releases includes infra", "GET", "/probe/infra", cookie(releases), 200, nullptr},
      {"admin token on human route", "GET", "/v1/noc/operators", bearer(serviceToken), 401,
       "human operator session required"},
      {"admin token on admin machine route", "POST", "/probe/admin", bearer(serviceToken), 200, nullptr},
      {"scheme in capitals", "GET", "/probe/infra", {{"Authorization", "BEARER " + serviceToken}}, 200, nullptr},
      {"scheme in lower case, spaces",
       "GET",
       "/probe/infra",
       {{"Authorization", "bearer   " + serviceToken + "  "}},
       200,
       nullptr},
      {"scheme alone",
       "GET",
       "/probe/infra",
       {{"Authorization", "Bearer "}},
       401,
       "operator session or service token required"},
      {"unknown token", "GET", "/probe/infra", bearer("not-a-token"), 401,
       "operator session or service token required"},
      {"cookie mutation without origin",
       "POST",
       "/probe/admin",
       {{"Cookie", "quorvel_session=" + admin}},
       403,
       "invalid origin"},
      {"cookie mutation from another host",
       "POST",
       "/probe/admin",
       {{"Cookie", "quorvel_session=" + admin}, {"Origin", "https://evil.example.test"}},
       403,
       "invalid origin"},
      {"cookie mutation on a human route without origin",
       "POST",
       "/v1/noc/operators",
       {{"Cookie", "quorvel_session=" + admin}},
       403,
       "invalid origin"},
      {"cookie read without origin", "GET", "/probe/infra", {{"Cookie", "quorvel_session=" + admin}}, 200, nullptr},
  };
  // The error text is checked only for refused cases.
  for (const auto& c : cases) {
    auto w = noc_->call(c.method, c.path, "", c.headers);
    EXPECT_EQ(w.status, c.status) << c.what << ": " << w.body;
    if (c.error) {
      EXPECT_EQ(errOf(w), c.error) << c.what;
    }
  }

  // The identity each credential yields; a live session wins over a token.
  auto viaToken = bodyOf(noc_->call("GET", "/probe/infra", "", bearer(serviceToken)));
  // A service token's identity is the token row's id with an email and a name built from the token
  // name "ci".
  EXPECT_EQ(viaToken, json({{"id", serviceID},
                            {"email", "noc-service:ci"},
                            {"name", "NOC service (ci)"},
                            {"role", "admin"},
                            {"service", true}}));
  // With both credentials present, the observer's session decides the role, so the result is 403
  // despite the admin token.
  Headers both = cookie(observer);
  both.emplace_back("Authorization", "Bearer " + serviceToken);
  auto viaBoth = noc_->call("GET", "/probe/infra", "", both);
  EXPECT_EQ(viaBoth.status, 403) << "the observer's session decides, not the admin token";
  // An unknown session cookie, or an expired one, does not block the bearer token; the token's
  // identity is used.
  Headers deadCookie = bearer(serviceToken);
  deadCookie.emplace_back("Cookie", "quorvel_session=expired-or-unknown");
  EXPECT_EQ(bodyOf(noc_->call("GET", "/probe/infra", "", deadCookie))["service"], true);
  Headers expiredCookie = bearer(serviceToken);
  expiredCookie.emplace_back("Cookie", "quorvel_session=" + expiredSession);
  EXPECT_EQ(bodyOf(noc_->call("GET", "/probe/infra", "", expiredCookie))["id"], serviceID);

  // "X-Noc-Actor" reaches the audit detail only for a service token, only as
  // a UUID, and never over the caller's own value.
  const std::string actor = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // Clearing the log makes rows 0 to 3 below the four calls in order.
  execSQL("DELETE FROM audit_log");
  Headers withActor = bearer(serviceToken);
  // The padded UUID is trimmed and merged into the probe's detail; this is row 0.
  withActor.emplace_back("X-Noc-Actor", " " + actor + " ");
  noc_->call("GET", "/probe/infra", "", withActor);
  Headers sessionActor = cookie(releases);
  // For a session caller the header is ignored (row 1); a value that is not a UUID is ignored too
  // (row 2).
  sessionActor.emplace_back("X-Noc-Actor", actor);
  noc_->call("GET", "/probe/infra", "", sessionActor);
  Headers badActor = bearer(serviceToken);
  badActor.emplace_back("X-Noc-Actor", "alice");
  noc_->call("GET", "/probe/infra", "", badActor);
  // On this route the detail already holds noc_actor "mine", which stays despite the header (row
  // 3).
  noc_->call("POST", "/probe/audit-own-actor", "", withActor);
  auto rows = auditRows("noc.probe");
  ASSERT_EQ(rows.rows(), 4);
  EXPECT_EQ(json::parse(rows.str(0, "detail")), json({{"given", "x"}, {"noc_actor", actor}}));
  EXPECT_EQ(rows.str(0, "actor_id"), serviceID);
  EXPECT_EQ(json::parse(rows.str(1, "detail")), json({{"given", "x"}}));
  EXPECT_EQ(json::parse(rows.str(2, "detail")), json({{"given", "x"}}));
  EXPECT_EQ(json::parse(rows.str(3, "detail")), json({{"noc_actor", "mine"}}));
  // No X-Request-Id was sent, so the correlation id is empty.
  EXPECT_EQ(rows.str(0, "correlation_id"), "");
}

TEST_F(NocOperatorsTest, AdministratorsManageOperators) {
  std::string admin = bootstrapAndLogin();

  // Blank email, a 129-character password, the capitalised role "Admin", and an email that matches
  // the administrator's except for case (409) are all refused.
  expectRefused(
      "/v1/noc/operators",
      {
          {{{"email", "  "}, {"name", "x"}, {"password", "twelve-bytes"}, {"role", "infra"}},
           400,
           "valid email and 12..128 char password required"},
          {{{"email", "a@example.com"}, {"name", "x"}, {"password", std::string(129, 'p')}, {"role", "infra"}},
           400,
           "valid email and 12..128 char password required"},
          {{{"email", "a@example.com"}, {"name", "x"}, {"password", "twelve-bytes"}, {"role", "Admin"}},
           400,
           "role must be observer|infra|releases|admin"},
          {{{"email", "ROOT@example.com"}, {"name", "x"}, {"password", "twelve-bytes"}, {"role", "infra"}},
           409,
           "email already registered"},
      },
      cookie(admin));

  std::string zed = createOperator(admin, "zed@example.com", "infra");
  // A mixed-case email, stored lowercased as the listing below shows.
  std::string amy = createOperator(admin, "Amy@Example.com", "observer");
  auto created = auditRows("noc.operator.create");
  ASSERT_EQ(created.rows(), 2);
  // The creation record's detail holds only the role, with the administrator as actor.
  EXPECT_EQ(json::parse(created.str(0, "detail")), json({{"role", "infra"}}));
  EXPECT_EQ(created.str(0, "actor_id"), adminID_);

  auto list = noc_->call("GET", "/v1/noc/operators", "", cookie(admin));
  ASSERT_EQ(list.status, 200);
  auto ops = bodyOf(list);
  // The list is sorted by email: amy, root, zed.
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0]["email"], "amy@example.com");
  EXPECT_EQ(ops[1]["email"], "root@example.com");
  EXPECT_EQ(ops[2]["email"], "zed@example.com");
  EXPECT_EQ(keysOf(nlohmann::ordered_json::parse(list.body)[0]),
            (std::vector<std::string>{"id", "email", "name", "role", "mfa", "disabled", "created_at"}));
  // created_at is UTC in RFC 3339 form with an optional fraction of a second.
  EXPECT_TRUE(std::regex_match(ops[0]["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));

  // PATCH refusals write nothing: a bad password after a good role leaves
  // the role as it was.
  struct Patch {
    // The cases cover a malformed id, the caller's own id even with an empty body, an unknown
    // role, a valid role paired with a short password, a non-boolean disabled and an unknown id.
    // None of them may change anything.
    std::string id;
    json body;
    int status;
    const char* error;
  } patches[] = {
      {"not-a-uuid", json::object(), 400, "bad operator id"},
      {adminID_, json::object(), 403, "cannot change your own operator record"},
      {adminID_, {{"role", "observer"}}, 403, "cannot change your own operator record"},
      {zed, {{"role", "root"}}, 400, "bad role"},
      {zed, {{"role", "admin"}, {"password", "short"}}, 400, "password must be 12..128 chars"},
      {zed, {{"disabled", "yes"}}, 400, "invalid JSON body"},
      {"6f9619ff-8b86-d011-b42d-00c04fc964ff", {{"role", "admin"}}, 404, "operator not found"},
  };
  for (const auto& p : patches) {
    auto w = noc_->call("PATCH", "/v1/noc/operators/" + p.id, p.body.dump(), cookie(admin));
    EXPECT_EQ(w.status, p.status) << p.id << " " << p.body;
    EXPECT_EQ(errOf(w), p.error);
  }
  // Another spelling of one's own id is still one's own id.
  std::string upperSelf = adminID_;
  // The administrator's own id in upper case must still be treated as self.
  for (char& ch : upperSelf) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(noc_->call("PATCH", "/v1/noc/operators/" + upperSelf, "{}", cookie(admin)).status, 403);
  // zed is still infra even though one refused patch carried a valid role.
  EXPECT_EQ(queryRowSQL("SELECT role FROM operators WHERE id = $1", {zed}).str(0, 0), "infra");
  // Refused patches leave no audit record.
  EXPECT_EQ(auditRows("noc.operator.patch").rows(), 0);

  // Disabling ends the operator's sessions at once; a password change too.
  std::string zedSession = login("zed@example.com", "password-of-infra");
  ASSERT_EQ(noc_->call("GET", "/v1/noc/me", "", cookie(zedSession)).status, 200);
  // Disabling revokes zed's sessions at once and blocks further logins.
  auto off = noc_->call("PATCH", "/v1/noc/operators/" + zed, json{{"disabled", true}}.dump(), cookie(admin));
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"ok\":true}\n");
  EXPECT_EQ(noc_->call("GET", "/v1/noc/me", "", cookie(zedSession)).status, 401);
  EXPECT_EQ(
      noc_->call("POST", "/v1/noc/login", json{{"email", "zed@example.com"}, {"password", "password-of-infra"}}.dump())
          .status,
      401);

  // Re-enabling with a role change does not bring the old session back; a fresh login sees the new
  // role.
  auto on = noc_->call("PATCH", "/v1/noc/operators/" + zed,
                       json{{"disabled", false}, {"role", "releases"}, {"reset_mfa", false}}.dump(), cookie(admin));
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(noc_->call("GET", "/v1/noc/me", "", cookie(zedSession)).status, 401) << "revoked sessions stay revoked";
  zedSession = login("zed@example.com", "password-of-infra");
  EXPECT_EQ(bodyOf(noc_->call("GET", "/v1/noc/me", "", cookie(zedSession)))["role"], "releases");

  // Gives amy a confirmed second factor so the reset below has something to clear.
  execSQL("UPDATE operators SET totp_secret = '\\x01', totp_confirmed = true WHERE id = $1", {amy});
  // An empty object and "reset_mfa": false change nothing, yet each is audited.
  for (const json& body : {json::object(), json{{"reset_mfa", false}}}) {
    auto w = noc_->call("PATCH", "/v1/noc/operators/" + amy, body.dump(), cookie(admin));
    EXPECT_EQ(w.status, 200) << body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
  }
  // The two no-op patches left the factor in place.
  EXPECT_TRUE(queryRowSQL("SELECT totp_confirmed FROM operators WHERE id = $1", {amy}).boolean(0, 0));
  // reset_mfa clears the secret and unconfirms the factor, the new password works, and other
  // operators' sessions are untouched.
  auto reset = noc_->call("PATCH", "/v1/noc/operators/" + amy,
                          json{{"reset_mfa", true}, {"password", "a brand new password"}}.dump(), cookie(admin));
  EXPECT_EQ(reset.status, 200);
  auto amyRow =
      queryRowSQL("SELECT totp_secret IS NULL AS gone, totp_confirmed FROM operators WHERE id = $1", {amy});
  EXPECT_TRUE(amyRow.boolean(0, "gone"));
  EXPECT_FALSE(amyRow.boolean(0, "totp_confirmed"));
  login("amy@example.com", "a brand new password");
  EXPECT_EQ(noc_->call("GET", "/v1/noc/me", "", cookie(zedSession)).status, 200) << "other operators keep sessions";
  EXPECT_EQ(noc_->call("GET", "/v1/noc/me", "", cookie(admin)).status, 200);
  // Five patches are audited: disable, enable, the two no-ops and the reset.
  EXPECT_EQ(auditRows("noc.operator.patch").rows(), 5);
}

TEST_F(NocOperatorsTest, ServiceTokensAreShownOnceAndStoredAsDigests) {
  std::string admin = bootstrapAndLogin();

  // A blank name, a 65-character name and an unknown role are refused.
  expectRefused("/v1/noc/service-tokens",
                {
                    {{{"name", "   "}, {"role", "admin"}}, 400, "name required (max 64 chars)"},
                    {{{"name", std::string(65, 'n')}, {"role", "admin"}}, 400, "name required (max 64 chars)"},
                    {{{"name", "ci"}, {"role", "superuser"}}, 400, "role must be observer|infra|releases|admin"},
                },
                cookie(admin));

  // The name is trimmed, so it is stored as "hub".
  auto first = noc_->call("POST", "/v1/noc/service-tokens", json{{"name", "  hub  "}, {"role", "observer"}}.dump(),
                          cookie(admin));
  ASSERT_EQ(first.status, 201) << first.body;
  std::string token = bodyOf(first)["token"];
  std::string id = bodyOf(first)["id"];
  // 43 URL-safe base64 characters.
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
  // An observer token authenticates but sits below infra, so the answer is 403, not 401.
  EXPECT_EQ(noc_->call("GET", "/probe/infra", "", bearer(token)).status, 403) << "observer token authenticates";

  auto stored = queryRowSQL("SELECT name, token_hash FROM noc_service_tokens WHERE id = $1", {id});
  EXPECT_EQ(stored.str(0, "name"), "hub");
  // Only the HashToken digest is stored, and no column of the row contains the raw token as text.
  EXPECT_EQ(stored.bytes(0, "token_hash"), auth::HashToken(token));
  EXPECT_EQ(
      queryRowSQL("SELECT count(*) FROM noc_service_tokens t WHERE position($1 IN t::text) > 0", {token})
          .i64(0, 0),
      0);

  // A second live token may not take the same name, whatever its role.
  auto again =
      noc_->call("POST", "/v1/noc/service-tokens", json{{"name", "hub"}, {"role", "admin"}}.dump(), cookie(admin));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errOf(again), "service token name already exists");

  auto revoke = noc_->call("DELETE", "/v1/noc/service-tokens/" + id, "", cookie(admin));
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(revoke.body, "{\"status\":\"revoked\"}\n");
  // After revocation the token no longer authenticates; revoking it again gives 404, and a
  // non-UUID id gives "bad token id".
  EXPECT_EQ(noc_->call("GET", "/probe/infra", "", bearer(token)).status, 401);
  auto twice = noc_->call("DELETE", "/v1/noc/service-tokens/" + id, "", cookie(admin));
  EXPECT_EQ(twice.status, 404);
  EXPECT_EQ(errOf(twice), "service token not found");
  EXPECT_EQ(errOf(noc_->call("DELETE", "/v1/noc/service-tokens/nope", "", cookie(admin))), "bad token id");

  // The name is free again once its token is revoked.
  auto second =
      noc_->call("POST", "/v1/noc/service-tokens", json{{"name", "hub"}, {"role", "infra"}}.dump(), cookie(admin));
  ASSERT_EQ(second.status, 201);
  // Newest first: the new token, then the revoked one, each with a revoked flag and no token
  // field.
  auto list = noc_->call("GET", "/v1/noc/service-tokens", "", cookie(admin));
  ASSERT_EQ(list.status, 200);
  auto tokens = nlohmann::ordered_json::parse(list.body);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0]["id"].get<std::string>(), bodyOf(second)["id"].get<std::string>());
  EXPECT_EQ(tokens[0]["revoked"], false);
  EXPECT_EQ(tokens[1]["id"], id);
  EXPECT_EQ(tokens[1]["revoked"], true);
  EXPECT_EQ(keysOf(tokens[0]), (std::vector<std::string>{"id", "name", "role", "created_at", "revoked"}));
  EXPECT_EQ(list.body.find("token\""), std::string::npos);

  // No audit record holds a token or a password anywhere.
  auto mints = auditRows("noc.service-token.mint");
  ASSERT_EQ(mints.rows(), 2);
  // The mint detail holds only the name and role.
  EXPECT_EQ(json::parse(mints.str(0, "detail")), json({{"name", "hub"}, {"role", "observer"}}));
  EXPECT_EQ(mints.str(0, "target_kind"), "service_token");
  EXPECT_EQ(auditRows("noc.service-token.revoke").rows(), 1);
  std::string secondToken = bodyOf(second)["token"];
  // Neither token nor the administrator password appears in the text of any audit row.
  for (const std::string& secret : {token, secondToken, std::string(kAdminPassword)}) {
    EXPECT_EQ(
        queryRowSQL("SELECT count(*) FROM audit_log a WHERE position($1 IN a::text) > 0", {secret}).i64(0, 0),
        0);
  }
}

}  // namespace
}  // namespace quorvel::api
