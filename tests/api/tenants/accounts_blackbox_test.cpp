// Tenant identity seen from outside: sign-up, login, sessions, the tenant
// chain, key rotation, tenant creation, logout and the event feed, against
// the real binary and a fresh database.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpResult;
using testsupport::ServerProcess;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Given to the server as BOOTSTRAP_API_KEY; only the /v1/tenants calls present it.
constexpr const char* kBootstrapKey = "bootstrap-key-for-tests-0123456789";

// Sign-up and login are rate limited per client address, so each case that
// is not about the limit comes from a loopback address of its own.
std::string freshSource() {
  // Shared by every test of the run, so no two calls get the same address.
  static std::atomic<int> next{10};
  int n = next++;
  return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

// One exchange from the given source address ("" for the default one).
HttpResult call(const std::string& method, const std::string& url, const Headers& headers, const std::string& body,
                const std::string& source) {
  // 20000 is the time limit handed to the request helper.
  return testsupport::httpRequest(method, url, headers, body, 20000, source);
}

// The value of the session cookie that the answer sets ("" when none).
std::string setCookieValue(const HttpResult& res) {
  // No Set-Cookie header, or one not for quorvel_session, gives "".
  auto it = res.headers.find("set-cookie");
  if (it == res.headers.end()) return "";
  std::smatch m;
  // The value runs to the first semicolon, and the semicolon is required, so a cookie sent without
  // attributes would not match.
  static const std::regex kCookie("^quorvel_session=([^;]*);");
  if (!std::regex_search(it->second, m, kCookie)) return "";
  return m[1];
}

// One libpq connection to the test database, opened at construction and closed by the destructor;
// callers check ok() before use.
class Database {
 public:
  explicit Database(const std::string& url) : conn_(PQconnectdb(url.c_str())) {}
  ~Database() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  // Rows of the first column as text (NULL as "<null>").
  std::vector<std::string> column(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    // Parameters go as text, with their types left to the server to infer, and results come back
    // as text.
    PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
    std::vector<std::string> out;
    // INSERT and UPDATE return no rows and give an empty vector with no failure, which lets tests
    // run inserts through column. Any error adds a failure and gives an empty vector, which then
    // also fails the caller's comparison.
    if (PQresultStatus(res) == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(res); ++i) out.push_back(PQgetisnull(res, i, 0) ? "<null>" : PQgetvalue(res, i, 0));
    } else if (PQresultStatus(res) != PGRES_COMMAND_OK) {
      ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
    }
    // The result is freed on every path.
    PQclear(res);
    return out;
  }

 private:
  PGconn* conn_;
};

// One migrated database and one server process serve every test of the suite. Tests therefore
// share tenants, and each keeps apart by using its own e-mail addresses and names.
class TenantIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A fresh database with every migration applied.
    tdb_ = new testsupport::TestDatabase(testsupport::TestDatabase::Schema::Migrated);
    testsupport::ListenerPorts ports;
    port_ = ports.pub;
    // The environment comes from the chosen ports and the database URL; two settings are added
    // before the start.
    auto env = ports.env(tdb_->url());
    // Every client address of the tests must reach the server: listen on
    // all loopback addresses.
    env["HTTP_BIND"] = "0.0.0.0:" + std::to_string(port_);
    env["BOOTSTRAP_API_KEY"] = kBootstrapKey;
    proc_ = new ServerProcess(env);
    // No test runs before the server answers on its ports.
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports));
    // A direct connection for reading the rows the server writes.
    db_ = new Database(tdb_->url());
    ASSERT_TRUE(db_->ok());
  }
  // The connection goes first, then the server, and the database last, since the other two use it.
  static void TearDownTestSuite() {
    delete db_;
    delete proc_;
    delete tdb_;
  }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Host and port as an Origin header carries them; the rotation test sends this as the accepted
  // origin.
  static std::string host() { return "127.0.0.1:" + std::to_string(port_); }

  // Without a source, each POST comes from a new loopback address, so the sign-up and login limits
  // never build up across cases.
  static HttpResult post(const std::string& path, const std::string& body, const Headers& headers = {},
                         const std::string& source = "") {
    return call("POST", url(path), headers, body, source.empty() ? freshSource() : source);
  }
  // GETs go from the default address.
  static HttpResult get(const std::string& path, const Headers& headers = {}) {
    return call("GET", url(path), headers, "", "");
  }

  struct Account {
    std::string id, slug, apiKey, cookie, email, password;
  };
  // Signs up with a fixed password and keeps the id, slug, API key and session cookie. EXPECT
  // rather than ASSERT lets the caller go on, with empty fields, after a refusal.
  static Account signUp(const std::string& name, const std::string& email) {
    Account a;
    a.email = email;
    a.password = "correct horse battery";
    nlohmann::json body = {{"name", name}, {"email", email}, {"password", a.password}};
    HttpResult res = post("/v1/signup", body.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    auto j = res.json();
    a.id = j.value("id", "");
    a.slug = j.value("slug", "");
    a.apiKey = j.value("api_key", "");
    a.cookie = setCookieValue(res);
    return a;
  }
  // The two ways to present a credential: an Authorization bearer, or the session cookie.
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  static Headers cookie(const std::string& token) { return {{"Cookie", "quorvel_session=" + token}}; }

  static testsupport::TestDatabase* tdb_;
  static ServerProcess* proc_;
  static Database* db_;
  static int port_;
};

testsupport::TestDatabase* TenantIdentity::tdb_ = nullptr;
ServerProcess* TenantIdentity::proc_ = nullptr;
Database* TenantIdentity::db_ = nullptr;
int TenantIdentity::port_ = 0;

TEST_F(TenantIdentity, SignUpCreatesTheTenantItsKeyAndASession) {
  // Name and e-mail arrive padded and in mixed case. The answer trims the name, and the stored
  // e-mail, checked below, is trimmed and lowered.
  HttpResult res = post("/v1/signup", R"({"name":"  Acme Corp ","email":" A@Example.COM ","password":"hunter2hunter2"})");
  ASSERT_EQ(res.status, 201) << res.body;
  auto j = res.json();
  std::string id = j.value("id", "");
  EXPECT_EQ(j.value("name", ""), "Acme Corp");
  EXPECT_EQ(j.value("slug", ""), "acme-corp");
  // The key carries the tenant id between quorv_ and 64 hex digits.
  EXPECT_TRUE(std::regex_match(j.value("api_key", ""), std::regex("^quorv_" + id + "_[0-9a-f]{64}$"))) << res.body;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Four fields in all, so any field added to the answer fails here.
  EXPECT_EQ(keys.size(), 4u);

  std::string setCookie = res.header("set-cookie");
  // A 64-hex value, path /, an absolute expiry in GMT, HttpOnly and SameSite=Lax, in that order.
  EXPECT_TRUE(std::regex_match(setCookie, std::regex("^quorvel_session=[0-9a-f]{64}; Path=/; Expires=[^;]+ GMT; "
                                                     "HttpOnly; SameSite=Lax$")))
      << setCookie;

  EXPECT_EQ(db_->column("SELECT email FROM tenants WHERE id = $1", {id}), std::vector<std::string>{"a@example.com"});
  // Sign-up also makes the tenant's project named default, and one tenant session that expires
  // between 11 h 59 min and 12 h from now.
  EXPECT_EQ(db_->column("SELECT slug FROM projects WHERE tenant_id = $1", {id}), std::vector<std::string>{"default"});
  // Only digests are stored.
  EXPECT_EQ(db_->column("SELECT count(*) FROM user_sessions WHERE tenant_id = $1 AND kind = 'tenant' AND "
                        "expires_at BETWEEN now() + interval '11 hours 59 minutes' AND now() + interval '12 hours'",
                        {id}),
            std::vector<std::string>{"1"});
  // The stored key digest must equal SHA-256 of the key's UTF-8 text, computed by the database for
  // comparison.
  EXPECT_EQ(db_->column("SELECT encode(api_key_hash, 'hex') FROM tenants WHERE id = $1", {id}).at(0),
            db_->column("SELECT encode(sha256(convert_to($1, 'UTF8')), 'hex')", {j.value("api_key", "")}).at(0));

  // The same address in other letter cases counts as a duplicate: 409.
  HttpResult again = post("/v1/signup", R"({"name":"Other","email":"a@EXAMPLE.com","password":"hunter2hunter2"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), "email already registered");

  HttpResult sameName = post("/v1/signup", R"({"name":"Acme Corp","email":"b@example.com","password":"hunter2hunter2"})");
  ASSERT_EQ(sameName.status, 201) << sameName.body;
  // A taken slug gets a dash and 8 hex digits.
  EXPECT_TRUE(std::regex_match(sameName.json().value("slug", ""), std::regex("^acme-corp-[0-9a-f]{8}$")));

  // The seeded platform tenant holds the slug "platform".
  HttpResult platform = post("/v1/signup", R"({"name":"Platform","email":"p@example.com","password":"hunter2hunter2"})");
  ASSERT_EQ(platform.status, 201) << platform.body;
  EXPECT_TRUE(std::regex_match(platform.json().value("slug", ""), std::regex("^platform-[0-9a-f]{8}$")));
}

TEST_F(TenantIdentity, SignUpValidation) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":"   ","email":"v1@example.com","password":"hunter2hunter2"})", 400, "name required (max 100 chars)"},
      {nlohmann::json({{"name", std::string(101, 'n')}, {"email", "v2@example.com"}, {"password", "hunter2hunter2"}})
           .dump(),
       400, "name required (max 100 chars)"},
      {R"({"name":"V","email":"Bob <v3@example.com>","password":"hunter2hunter2"})", 400, "invalid email"},
      {R"({"name":"V","email":"not-an-address","password":"hunter2hunter2"})", 400, "invalid email"},
      {R"({"name":"V","email":"v4@example.com","password":"1234567"})", 400, "password must be 8-128 characters"},
      {nlohmann::json({{"name", "V"}, {"email", "v5@example.com"}, {"password", std::string(129, 'p')}}).dump(), 400,
       "password must be 8-128 characters"},
      {R"({"name":"V","email":"v6@example.com","password":"hunter2hunter2","admin":true})", 400, "invalid JSON body"},
      {"", 400, "invalid JSON body"},
      {R"({"name":"V")", 400, "invalid JSON body"},
      {R"({"name":"V","email":"v7@example.com","password":12345678})", 400, "invalid JSON body"},
      {"{\"name\":\"V\xff\",\"email\":\"v8@example.com\",\"password\":\"hunter2hunter2\"}", 400,
       "request body must be valid UTF-8 JSON"},
      {R"({"name":"V","email":"v9@example.com","password":"hunter2hunter2","pad":")" + std::string(1 << 20, 'x') +
           "\"}",
       400, "request body too large"},
      // 8 and 128 bytes are the bounds, and a 100-byte name fits.
      {R"({"name":"V","email":"v10@example.com","password":"12345678"})", 201, ""},
      {nlohmann::json({{"name", std::string(100, 'n')}, {"email", "v11@example.com"}, {"password", std::string(128, 'p')}})
           .dump(),
       201, ""},
  };
  // An unknown field, a value of the wrong type, and an empty or cut body all give "invalid JSON
  // body". A non-UTF-8 byte gets its own message. A body over a mebibyte is refused for its size.
  // The name limit is 100 and the password limit 8 to 128, and each bound is itself accepted.
  for (const auto& c : cases) {
    HttpResult res = post("/v1/signup", c.body);
    // Bodies are cut to 120 characters in messages, since one is over a mebibyte.
    EXPECT_EQ(res.status, c.status) << c.body.substr(0, 120) << " -> " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error) << c.body.substr(0, 120);
    }
  }
  // A refused sign-up leaves nothing behind.
  EXPECT_EQ(db_->column("SELECT count(*) FROM tenants WHERE email LIKE 'v_@example.com'"), std::vector<std::string>{"0"});
}

TEST_F(TenantIdentity, LoginGivesASessionAndHidesWhichEmailsExist) {
  Account a = signUp("Login Co", "login@example.com");
  // A password over bcrypt's 72 bytes counts in full.
  std::string longPassword = std::string(100, 'L') + "end";
  // The long password is 103 bytes, past bcrypt's 72.
  HttpResult longSignup = post("/v1/signup", nlohmann::json({{"name", "Long"}, {"email", "long@example.com"},
                                                             {"password", longPassword}})
                                                 .dump());
  ASSERT_EQ(longSignup.status, 201);

  // A padded, upper-case e-mail still finds the account.
  HttpResult ok = post("/v1/login", R"({"email":"  LOGIN@example.com ","password":"correct horse battery"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = ok.json();
  EXPECT_EQ(j.value("id", ""), a.id);
  EXPECT_EQ(j.value("slug", ""), "login-co");
  EXPECT_EQ(j.value("name", ""), "Login Co");
  EXPECT_TRUE(std::regex_match(j.value("session_token", ""), std::regex("^[0-9a-f]{64}$")));
  // The cookie and the body carry the same token.
  EXPECT_EQ(setCookieValue(ok), j.value("session_token", ""));
  EXPECT_EQ(get("/v1/me", cookie(j.value("session_token", ""))).status, 200);
  // Logging in leaves the API key alone.
  EXPECT_EQ(get("/v1/me", bearer(a.apiKey)).status, 200);

  // The long password and its variant agree in their first 100 bytes and differ only in the last
  // three, so the 401 shows bytes past 72 are compared. Blank or missing fields give 400, and an
  // unknown field gives "invalid JSON body", as at sign-up.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {nlohmann::json({{"email", "long@example.com"}, {"password", longPassword}}).dump(), 200, ""},
      {nlohmann::json({{"email", "long@example.com"}, {"password", std::string(100, 'L') + "END"}}).dump(), 401,
       "invalid email or password"},
      {R"({"email":"login@example.com","password":"wrong password"})", 401, "invalid email or password"},
      {R"({"email":"nobody@example.com","password":"correct horse battery"})", 401, "invalid email or password"},
      {R"({"email":"  ","password":"x"})", 400, "email and password required"},
      {R"({"email":"login@example.com","password":""})", 400, "email and password required"},
      {R"({"email":"login@example.com"})", 400, "email and password required"},
      {R"({"email":"login@example.com","password":"x","extra":1})", 400, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    HttpResult res = post("/v1/login", c.body);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error) << c.body;
    }
  }

  // An unknown e-mail is refused exactly as a wrong password is, and after
  // the same work: one bcrypt comparison against a hash of the cost every
  // stored password has (the dummy hash's cost is checked with the password
  // code). Wall times are not compared: on a loaded machine they tell
  // nothing either way.
  HttpResult wrong = post("/v1/login", R"({"email":"login@example.com","password":"wrong password"})");
  HttpResult unknown = post("/v1/login", R"({"email":"nobody@example.com","password":"wrong password"})");
  // Status, body and content type must match for a wrong password and an unknown address.
  EXPECT_EQ(unknown.status, wrong.status);
  EXPECT_EQ(unknown.body, wrong.body);
  EXPECT_EQ(unknown.header("content-type"), wrong.header("content-type"));
  // The prefix $2b$10$ marks a bcrypt hash of the 2b variant at cost 10.
  EXPECT_EQ(db_->column("SELECT substr(password_hash, 1, 7) FROM tenants WHERE id = $1", {a.id}),
            std::vector<std::string>{"$2b$10$"});
}

TEST_F(TenantIdentity, TheTenantChainAcceptsAKeyOrASession) {
  Account a = signUp("Chain Co", "chain@example.com");

  HttpResult byKey = get("/v1/me", bearer(a.apiKey));
  ASSERT_EQ(byKey.status, 200) << byKey.body;
  // Bodies are compared byte for byte, field order and final newline included. By API key, limits
  // come back as a JSON string; by session, on the next request, as null.
  EXPECT_EQ(byKey.body, "{\"id\":\"" + a.id + "\",\"slug\":\"chain-co\",\"name\":\"Chain Co\",\"limits\":\"e30=\"}\n");

  HttpResult bySession = get("/v1/me", cookie(a.cookie));
  ASSERT_EQ(bySession.status, 200) << bySession.body;
  EXPECT_EQ(bySession.body, "{\"id\":\"" + a.id + "\",\"slug\":\"chain-co\",\"name\":\"Chain Co\",\"limits\":null}\n");
  // The session token also works as a bearer token.
  EXPECT_EQ(get("/v1/me", bearer(a.cookie)).status, 200);

  // The lower-case "bearer" scheme is refused, and keys compare case-sensitively. A cookie, when
  // present, decides alone: a dead one refuses the request even though the bearer holds a live
  // session.
  struct Case {
    const char* what;
    Headers headers;
  } refused[] = {
      {"no credential", {}},
      {"lower-case scheme", {{"Authorization", "bearer " + a.apiKey}}},
      {"unknown key", bearer("quorv_" + a.id + "_" + std::string(64, '0'))},
      {"key with a changed letter case", bearer(std::string("Q") + a.apiKey.substr(1))},
      {"dead cookie wins over a live bearer session",
       {{"Cookie", "quorvel_session=" + std::string(64, 'f')}, {"Authorization", "Bearer " + a.cookie}}},
  };
  for (const auto& c : refused) {
    HttpResult res = get("/v1/me", c.headers);
    EXPECT_EQ(res.status, 401) << c.what;
    // Every refusal gives the same body, whatever its cause.
    EXPECT_EQ(res.body, "{\"error\":\"unauthorized\"}\n") << c.what;
  }
  // The seeded platform tenant's empty digest matches no presented key.
  EXPECT_EQ(get("/v1/me", bearer("")).status, 401);
}

TEST_F(TenantIdentity, KeyRotationNeedsAnOriginWithASessionAndRetiresTheOldKeyAtOnce) {
  Account a = signUp("Rotate Co", "rotate@example.com");
  // Warm the authenticator's cache with the old key.
  ASSERT_EQ(get("/v1/me", bearer(a.apiKey)).status, 200);

  // A rotation under a session is refused with no Origin, with another site's origin, and with the
  // opaque "null" origin.
  struct Case {
    const char* what;
    Headers headers;
  } forbidden[] = {
      {"no origin", cookie(a.cookie)},
      {"foreign origin", {{"Cookie", "quorvel_session=" + a.cookie}, {"Origin", "http://evil.example.com"}}},
      {"opaque origin", {{"Cookie", "quorvel_session=" + a.cookie}, {"Origin", "null"}}},
  };
  for (const auto& c : forbidden) {
    HttpResult res = post("/v1/me/rotate-key", "", c.headers);
    EXPECT_EQ(res.status, 403) << c.what;
    EXPECT_EQ(errorOf(res), "invalid origin") << c.what;
  }
  EXPECT_EQ(get("/v1/me", bearer(a.apiKey)).status, 200) << "a refused rotation changes nothing";

  // The origin is the server's own scheme, host and port.
  HttpResult rotated =
      post("/v1/me/rotate-key", "", {{"Cookie", "quorvel_session=" + a.cookie}, {"Origin", "http://" + host()}});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string newKey = rotated.json().value("api_key", "");
  EXPECT_TRUE(std::regex_match(newKey, std::regex("^quorv_" + a.id + "_[0-9a-f]{64}$")));
  // The answer holds only the new key.
  EXPECT_EQ(rotated.json().size(), 1u);

  // Well within the cache's 30 seconds: the old key is refused already.
  EXPECT_EQ(get("/v1/me", bearer(a.apiKey)).status, 401);
  EXPECT_EQ(get("/v1/me", bearer(newKey)).status, 200);
  EXPECT_EQ(get("/v1/me", cookie(a.cookie)).status, 200) << "sessions outlive a key rotation";

  // With the API key no origin is needed.
  HttpResult byKey = post("/v1/me/rotate-key", "", bearer(newKey));
  ASSERT_EQ(byKey.status, 200) << byKey.body;
  // The rotation by key replaced newKey itself, so newKey is now refused; the key this call
  // returned is not read.
  EXPECT_EQ(get("/v1/me", bearer(newKey)).status, 401);
}

TEST_F(TenantIdentity, TenantCreationWithTheBootstrapKey) {
  Headers boot = bearer(kBootstrapKey);
  // The bootstrap key serves only as a bearer for this route.
  HttpResult created = post("/v1/tenants", R"({"name":"Ops Tenant","slug":"ops-tenant","limits":{"max_vms":4,"max_apps":3}})",
                            boot);
  ASSERT_EQ(created.status, 201) << created.body;
  auto j = created.json();
  std::string id = j.value("id", "");
  EXPECT_EQ(j.value("name", ""), "Ops Tenant");
  EXPECT_EQ(j.value("slug", ""), "ops-tenant");
  EXPECT_TRUE(std::regex_match(j.value("api_key", ""), std::regex("^quorv_" + id + "_[0-9a-f]{64}$")));
  EXPECT_EQ(created.header("set-cookie"), "") << "no session for created tenants";
  EXPECT_EQ(db_->column("SELECT limits::text FROM tenants WHERE id = $1", {id}),
            std::vector<std::string>{R"({"max_vms": 4, "max_apps": 3})"});
  // A created tenant gets the default datacenter id, the one the platform tenant keeps in
  // TenantDatacenters.
  EXPECT_EQ(db_->column("SELECT datacenter_id::text FROM tenants WHERE id = $1", {id}),
            std::vector<std::string>{"00000000-0000-0000-0000-000000000001"});

  // It works with its key (limits included), and cannot log in.
  HttpResult me = get("/v1/me", bearer(j.value("api_key", "")));
  ASSERT_EQ(me.status, 200);
  // A key lookup of such a tenant returns limits that are not null.
  EXPECT_FALSE(me.json()["limits"].is_null());

  HttpResult plain = post("/v1/tenants", R"({"name":"Plain","slug":"plain"})", boot);
  ASSERT_EQ(plain.status, 201) << plain.body;
  // With limits left out, an empty object is stored.
  EXPECT_EQ(db_->column("SELECT limits::text FROM tenants WHERE slug = 'plain'"), std::vector<std::string>{"{}"});

  // A duplicate slug gives 409. A missing bootstrap key, one with an extra letter, or one sent
  // under the lower-case scheme gives 401. Slugs with a leading or trailing dash or an upper-case
  // letter give 400. Limits with a fractional value, or given as an array, count as "invalid JSON
  // body".
  struct Case {
    std::string body;
    Headers headers;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":"Again","slug":"ops-tenant"})", boot, 409, "slug already taken"},
      {R"({"name":"X","slug":"x"})", {}, 401, "unauthorized"},
      {R"({"name":"X","slug":"x"})", bearer(std::string(kBootstrapKey) + "x"), 401, "unauthorized"},
      {R"({"name":"X","slug":"x"})", {{"Authorization", std::string("bearer ") + kBootstrapKey}}, 401, "unauthorized"},
      {R"({"name":"","slug":"x"})", boot, 400, "name required; slug must match ^[a-z0-9-]{1,63}$"},
      {R"({"name":"X","slug":"-x"})", boot, 400, "name required; slug must match ^[a-z0-9-]{1,63}$"},
      {R"({"name":"X","slug":"x-"})", boot, 400, "name required; slug must match ^[a-z0-9-]{1,63}$"},
      {R"({"name":"X","slug":"Xy"})", boot, 400, "name required; slug must match ^[a-z0-9-]{1,63}$"},
      {R"({"name":"X","slug":")" + std::string(65, 'a') + "\"}", boot, 400,
       "name required; slug must match ^[a-z0-9-]{1,63}$"},
      {R"({"name":"X","slug":"frac","limits":{"max_apps":1.5}})", boot, 400, "invalid JSON body"},
      {R"({"name":"X","slug":"frac","limits":[1]})", boot, 400, "invalid JSON body"},
      {R"({"name":"X","slug":")" + std::string(64, 'a') + "\"}", boot, 201, ""},
  };
  for (const auto& c : cases) {
    HttpResult res = post("/v1/tenants", c.body, c.headers);
    EXPECT_EQ(res.status, c.status) << c.body << " -> " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error) << c.body;
    }
  }
  // Created tenants have no e-mail, and a login with an empty e-mail is refused as a bad request.
  HttpResult login = post("/v1/login", R"({"email":"","password":"anything"})");
  EXPECT_EQ(login.status, 400);
}

TEST_F(TenantIdentity, LogoutRevokesTheSessionAndAlwaysClearsTheCookie) {
  Account a = signUp("Logout Co", "logout@example.com");
  ASSERT_EQ(get("/v1/me", cookie(a.cookie)).status, 200);

  HttpResult out = post("/v1/logout", "", cookie(a.cookie));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // Max-Age=0 drops the cookie at once.
  EXPECT_EQ(out.header("set-cookie"), "quorvel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(get("/v1/me", cookie(a.cookie)).status, 401);
  // The session row stays, marked revoked, rather than being deleted.
  EXPECT_EQ(db_->column("SELECT count(*) FROM user_sessions WHERE tenant_id = $1 AND revoked_at IS NOT NULL", {a.id}),
            std::vector<std::string>{"1"});

  // With no credential at all, logout still answers 200 and clears the cookie.
  HttpResult bare = post("/v1/logout", "");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "{\"ok\":true}\n");
  EXPECT_EQ(bare.header("set-cookie"), "quorvel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  // The API key is not a session: logging out with it changes nothing.
  EXPECT_EQ(post("/v1/logout", "", bearer(a.apiKey)).status, 200);
  // The key still works after a logout made with it.
  EXPECT_EQ(get("/v1/me", bearer(a.apiKey)).status, 200);
}

// All seven requests come from one address. "{}" lacks every field, so each of the first six is
// refused with 400, and those still count: the seventh gets 429.
TEST_F(TenantIdentity, SignUpIsRateLimitedPerClientAddress) {
  const std::string source = freshSource();
  for (int i = 1; i <= 6; ++i) {
    HttpResult res = post("/v1/signup", "{}", {}, source);
    EXPECT_EQ(res.status, 400) << "request " << i;
  }
  HttpResult seventh = post("/v1/signup", "{}", {}, source);
  EXPECT_EQ(seventh.status, 429);
  EXPECT_EQ(errorOf(seventh), "rate limit exceeded");
  EXPECT_EQ(post("/v1/signup", "{}", {}, freshSource()).status, 400) << "other addresses keep their own bucket";
}

TEST_F(TenantIdentity, EventFeedShowsTheTenantsOwnEventsNewestFirst) {
  Account a = signUp("Events Co", "events@example.com");
  Account b = signUp("Other Events", "events-b@example.com");
  // An empty feed is "[]" and a newline.
  HttpResult empty = get("/v1/me/events", bearer(a.apiKey));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  // 25 events a second apart, one for the other tenant, one platform-wide.
  db_->column(
      "INSERT INTO events (id, tenant_id, type, payload, created_at) SELECT gen_random_uuid(), $1, 'app_redeployed', "
      "jsonb_build_object('n', g), now() - make_interval(secs => 100 - g) FROM generate_series(1, 25) g",
      {a.id});
  // A's 25 events, inserted above, carry n from 1 to 25 and created_at from 99 down to 75 seconds
  // ago, so n = 25 is the newest.
  db_->column("INSERT INTO events (id, tenant_id, type, payload) VALUES (gen_random_uuid(), $1, 'bucket_created', '{}')",
              {b.id});
  db_->column("INSERT INTO events (id, tenant_id, type, payload) VALUES (gen_random_uuid(), NULL, 'secrets_pool_created', '{}')");

  HttpResult feed = get("/v1/me/events", bearer(a.apiKey));
  ASSERT_EQ(feed.status, 200) << feed.body;
  auto list = feed.json();
  // With no limit, 20 of the 25 come back.
  ASSERT_EQ(list.size(), 20u);
  for (size_t i = 0; i < list.size(); ++i) {
    // Newest first: position i holds n = 25 − i.
    EXPECT_EQ(list[i]["payload"]["n"], 25 - static_cast<int>(i));
    EXPECT_EQ(list[i]["tenant_id"], a.id);
    EXPECT_EQ(list[i]["type"], "app_redeployed");
  }
  // Fields come in a fixed order, id, tenant_id, type, payload and created_at, with the time in
  // UTC ending in Z.
  std::regex row("^\\{\"id\":\"[0-9a-f-]{36}\",\"tenant_id\":\"" + a.id +
                 "\",\"type\":\"app_redeployed\",\"payload\":\\{\"n\":25\\},\"created_at\":\"\\d{4}-\\d\\d-\\d\\dT[0-9:.]+Z\"\\}");
  // substr(1) skips the opening bracket so the search starts at the array's first object.
  EXPECT_TRUE(std::regex_search(feed.body.substr(1), row)) << feed.body.substr(0, 200);

  // Zero, negative, over 200, non-numeric and empty limits fall back to 20. 200 returns all 25.
  // %2B7 decodes to +7 and gives 7. Of two limit parameters the first, 3, counts.
  struct Case {
    const char* query;
    size_t want;
  } limits[] = {{"?limit=0", 20}, {"?limit=-5", 20}, {"?limit=201", 20}, {"?limit=ten", 20}, {"?limit=", 20},
                {"?limit=1", 1},  {"?limit=200", 25}, {"?limit=%2B7", 7},  {"?limit=3&limit=50", 3}};
  for (const auto& c : limits) {
    HttpResult res = get(std::string("/v1/me/events") + c.query, bearer(a.apiKey));
    ASSERT_EQ(res.status, 200) << c.query;
    EXPECT_EQ(res.json().size(), c.want) << c.query;
  }

  // Tenant b sees only its own event; the platform-wide event, with no tenant, appears in neither
  // feed.
  HttpResult other = get("/v1/me/events?limit=200", cookie(b.cookie));
  ASSERT_EQ(other.status, 200);
  ASSERT_EQ(other.json().size(), 1u);
  EXPECT_EQ(other.json()[0]["type"], "bucket_created");
  // No credential gives 401.
  EXPECT_EQ(get("/v1/me/events", {}).status, 401);
}

// With no bootstrap key set, the route answers 403 whatever the Authorization header: absent,
// empty or present.
TEST(TenantCreationDisabled, WithoutABootstrapKeyEveryRequestIsRefused) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  testsupport::ListenerPorts ports;
  const int port = ports.pub;
  // The environment comes from the ports alone, so BOOTSTRAP_API_KEY is not set.
  ServerProcess proc(ports.env(tdb.url()));
  ASSERT_TRUE(testsupport::waitServing(proc, ports));
  for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer "}}, Headers{{"Authorization", "Bearer x"}}}) {
    HttpResult res = call("POST", "http://127.0.0.1:" + std::to_string(port) + "/v1/tenants", h,
                          R"({"name":"X","slug":"x"})", "");
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(errorOf(res), "tenant creation disabled: BOOTSTRAP_API_KEY not set");
  }
}

// Tenants an earlier build signed up without a datacenter get the one a new
// tenant gets, once, when the server starts; tenants that have one keep it,
// and sign-ups from then on come with theirs.
TEST(TenantDatacenters, TenantsStoredWithoutOneGetItAtStart) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  // The datacenter configured for this server.
  const std::string dc = "6a1d4b3f-9c2e-4f70-8b8d-3e5c7f9a1b2d";
  const std::string defaultDC = "00000000-0000-0000-0000-000000000001";
  Database db(tdb.url());
  ASSERT_TRUE(db.ok());
  db.column("INSERT INTO datacenters (id, slug, name) VALUES ($1, 'eu-west', 'EU West')", {dc});
  const std::string stray = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const std::string placed = "2c5f39cb-3ab2-42e3-994a-1127e4ddb538";
  // The stray tenant is stored with no datacenter_id.
  db.column("INSERT INTO tenants (id, name, slug, email, password_hash, api_key_hash, limits) "
            "VALUES ($1, 'Stray', 'stray', 'stray@example.com', 'x', '\\x00', '{}')",
            {stray});
  // The placed tenant already has the default datacenter.
  db.column("INSERT INTO tenants (id, name, slug, api_key_hash, limits, datacenter_id) "
            "VALUES ($1, 'Placed', 'placed', '\\x01', '{}', $2)",
            {placed, defaultDC});
  // A missing row gives "<no tenant>", and a NULL datacenter reads "<null>".
  auto datacenterOf = [&](const std::string& id) {
    std::vector<std::string> got = db.column("SELECT datacenter_id FROM tenants WHERE id = $1", {id});
    return got.empty() ? std::string("<no tenant>") : got[0];
  };

  testsupport::ListenerPorts ports;
  auto env = ports.env(tdb.url());
  env["QUORVEL_DATACENTER_ID"] = dc;
  auto proc = std::make_unique<ServerProcess>(env);
  ASSERT_TRUE(testsupport::waitServing(*proc, ports));
  // The stray tenant gets the configured datacenter, not the default, while the placed one keeps
  // its own.
  EXPECT_EQ(datacenterOf(stray), dc);
  EXPECT_EQ(datacenterOf(placed), defaultDC);
  EXPECT_EQ(datacenterOf("00000000-0000-0000-0000-000000000001"), defaultDC) << "the platform tenant";
  // Exactly one record of the placement, naming one tenant and the configured datacenter.
  int told = 0;
  for (const nlohmann::json& rec : proc->records()) {
    if (rec.value("msg", "") != "tenants given a datacenter") continue;
    ++told;
    EXPECT_EQ(rec.value("tenants", 0), 1) << rec.dump();
    EXPECT_EQ(rec.value("datacenter", ""), dc) << rec.dump();
  }
  EXPECT_EQ(told, 1);

  HttpResult res = call("POST", "http://127.0.0.1:" + std::to_string(ports.pub) + "/v1/signup", {},
                        R"({"name":"Newcomer","email":"new@example.com","password":"hunter2hunter2"})", "");
  ASSERT_EQ(res.status, 201) << res.body;
  // A new sign-up is stored with the configured datacenter.
  EXPECT_EQ(datacenterOf(res.json().value("id", "")), dc);

  // Nothing is left to place: the next start says nothing about it.
  proc.reset();
  // The first server was stopped just above; the second starts on new ports over the same
  // database.
  testsupport::ListenerPorts again;
  auto env2 = again.env(tdb.url());
  env2["QUORVEL_DATACENTER_ID"] = dc;
  proc = std::make_unique<ServerProcess>(env2);
  ASSERT_TRUE(testsupport::waitServing(*proc, again));
  // With nothing left to place, the second start logs no such record.
  for (const nlohmann::json& rec : proc->records()) EXPECT_NE(rec.value("msg", ""), "tenants given a datacenter");
}

}  // namespace
}  // namespace quorvel
