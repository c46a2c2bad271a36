// Tenant identity inside the process, where the outside cannot reach: the
// API-key cache, database failures during authentication, the all-or-nothing
// sign-up, session expiry and kinds, and the event writer.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "internal/api/chains/sessions.h"
#include "internal/api/request_context.h"
#include "internal/api/router.h"
#include "internal/api/server.h"
#include "internal/api/tenants/accounts.h"
#include "internal/api/tenants/events.h"
#include "internal/api/tenants/quota.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/async/async.h"
#include "internal/auth/authenticator.h"
#include "internal/events/events.h"
#include "tests/support/pg.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// Runs an awaitable on the calling thread to its end.
template <class T>
T run(async::Task<T> task) {
  // runBlocking drives the task to completion on this thread, so test bodies read as sequential
  // code. An exception thrown inside the task surfaces here, where the surrounding EXPECT_THROW or
  // try can see it.
  return async::runBlocking(std::move(task));
}

void emit(const ctx::Ctx& c, db::Pool& pool, std::optional<std::string> tenant, const std::string& type,
          const nlohmann::json& payload) {
  // The result of events::Emit is discarded. Emit outcomes are judged only by whether this call
  // throws and by counting rows in the events table afterwards.
  run(events::Emit(c, pool, std::move(tenant), type, payload));
}

// Fixture giving each test its own migrated test database, with pool_ connected to it in SetUp.
// The helpers build servers, requests and seeded rows against that pool.
class TenantIdentityPg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Member initialisers run before SetUp, so tdb_ already exists here; pool_ stays null until
    // this line.
    pool_ = db::Connect(bg_, tdb_.url());
  }

  std::shared_ptr<api::Server> server(const std::string& env = "dev", db::PoolPtr pool = nullptr,
                                      const std::map<std::string, std::string>& vars = {}) {
    // Config comes from this lookup rather than the process environment. QUORVEL_ENV always
    // answers env, other names come from vars, and anything else is absent, so each test sees only
    // the settings it names.
    config::Config cfg = config::FromEnv([&](const std::string& name) -> std::optional<std::string> {
      if (name == "QUORVEL_ENV") return env;
      if (auto it = vars.find(name); it != vars.end()) return it->second;
      return std::nullopt;
    });
    // A null pool argument falls back to the fixture pool, which lets a test swap in an
    // unreachable pool. The logger gets a sink that does nothing with what it receives.
    return api::Server::New(pool ? pool : pool_, std::make_shared<log::Logger>([](std::string_view) {}), cfg);
  }

  http::Request request(const std::string& method, const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.host = "console.test";
    r.remoteAddr = "192.0.2.1:4000";
    r.setBody(body);
    r.ctx = bg_;
    return r;
  }

  // A tenant with a known API key, straight into the table.
  std::string insertTenant(const std::string& slug, const std::string& key, const std::string& limits = "{}") {
    std::string id = auth::newUUID();
    // The slug is bound twice ($2), so name and slug are equal. Only the hash of the key is
    // stored, so callers must keep the plain key to authenticate later.
    execSQL("INSERT INTO tenants (id, name, slug, api_key_hash, limits) VALUES ($1, $2, $2, $3, $4)",
                {id, slug, db::bytea(auth::HashToken(key)), limits});
    return id;
  }

  long long count(const std::string& sql, const db::Params& params = {}) {
    // Reads row 0, column 0 as a 64-bit integer, so it serves count(*), length() and a sequence's
    // last_value alike.
    return run(pool_->queryRow(bg_, sql, params)).i64(0, 0);
  }

  void execSQL(const std::string& sql, const db::Params& params = {}) { run(pool_->exec(bg_, sql, params)); }

  ctx::Ctx bg_ = ctx::Context::background();
  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  db::PoolPtr pool_;
};

TEST_F(TenantIdentityPg, AuthenticatorCachesForItsTimeToLiveOnly) {
  const std::string key = "quorv_cache-test-key";
  std::string id = insertTenant("cache-co", key, R"({"max_apps": 2})");
  auto changeKeyInDatabase = [&] {
    execSQL("UPDATE tenants SET api_key_hash = $1 WHERE id = $2", {db::bytea(auth::HashToken("other")), id});
  };

  // A 30-second lifetime is long enough that nothing expires during this section.
  auth::Authenticator cached(pool_, 30s);
  model::Tenant t = run(cached.Authenticate(bg_, key));
  EXPECT_EQ(t.ID, id);
  EXPECT_EQ(t.Slug, "cache-co");
  EXPECT_EQ(t.Limits, R"({"max_apps": 2})");
  // After this, a database lookup would refuse the key. Any later success can only come from the
  // cache.
  changeKeyInDatabase();
  // Served from the cache: the database no longer knows the key.
  EXPECT_EQ(run(cached.Authenticate(bg_, key)).ID, id);
  // A random id matches no cached entry, so invalidation must leave this tenant's entry in place.
  cached.InvalidateTenant(auth::newUUID());
  EXPECT_EQ(run(cached.Authenticate(bg_, key)).ID, id) << "another tenant's invalidation keeps this entry";
  cached.InvalidateTenant(id);
  // Invalidating the owning tenant removes its entry entirely, and the next call must go back to
  // the database.
  EXPECT_EQ(cached.cacheSize(), 0u);
  EXPECT_THROW(run(cached.Authenticate(bg_, key)), auth::ErrUnauthorized);
  EXPECT_EQ(cached.cacheSize(), 0u) << "refused keys are never cached";

  // An entry is used only strictly before it expires.
  std::string id2 = insertTenant("short-co", "short-key");
  // With a 50 ms lifetime, the 80 ms sleep below puts the next call past expiry. That call then
  // re-reads the database, which no longer holds this key's hash.
  auth::Authenticator shortLived(pool_, 50ms);
  EXPECT_EQ(run(shortLived.Authenticate(bg_, "short-key")).ID, id2);
  execSQL("UPDATE tenants SET api_key_hash = $1 WHERE id = $2", {db::bytea(auth::HashToken("x")), id2});
  std::this_thread::sleep_for(80ms);
  EXPECT_THROW(run(shortLived.Authenticate(bg_, "short-key")), auth::ErrUnauthorized);

  // Production keeps nothing: every call reads the database.
  std::string id3 = insertTenant("prod-co", "prod-key");
  auto prod = auth::Authenticator::forEnvironment(pool_, "prod");
  EXPECT_EQ(run(prod->Authenticate(bg_, "prod-key")).ID, id3);
  // The size is zero right after a successful call, which shows the prod authenticator stored
  // nothing.
  EXPECT_EQ(prod->cacheSize(), 0u);
  execSQL("UPDATE tenants SET api_key_hash = $1 WHERE id = $2", {db::bytea(auth::HashToken("x")), id3});
  EXPECT_THROW(run(prod->Authenticate(bg_, "prod-key")), auth::ErrUnauthorized);

  // Only exactly "prod" turns the cache off.
  std::string id4 = insertTenant("caps-co", "caps-key");
  // The environment name is compared case-sensitively, so "PROD" keeps caching on; one success
  // leaves one entry.
  auto caps = auth::Authenticator::forEnvironment(pool_, "PROD");
  EXPECT_EQ(run(caps->Authenticate(bg_, "caps-key")).ID, id4);
  EXPECT_EQ(caps->cacheSize(), 1u);
}

TEST_F(TenantIdentityPg, EmptyAndUnknownCredentialsAreUnauthorized) {
  auth::Authenticator a(pool_, 30s);
  // An empty key is refused just like an unknown one.
  EXPECT_THROW(run(a.Authenticate(bg_, "")), auth::ErrUnauthorized);
  EXPECT_THROW(run(a.Authenticate(bg_, "quorv_nobody")), auth::ErrUnauthorized);
  // The platform tenant's stored digest is empty; no presented key has it.
  EXPECT_EQ(count("SELECT count(*) FROM tenants WHERE api_key_hash = ''::bytea"), 1);
  EXPECT_THROW(run(auth::NodeToken(bg_, *pool_, "")), auth::ErrUnauthorized);
  EXPECT_THROW(run(auth::NodeToken(bg_, *pool_, "unknown")), auth::ErrUnauthorized);
  {
    auto cancelled = ctx::Context::withCancel(bg_);
    cancelled->cancel();
    // Unlike Authenticate, which lets a cancelled context surface as db::Error, NodeToken answers
    // cancellation with ErrUnauthorized as well.
    EXPECT_THROW(run(auth::NodeToken(cancelled, *pool_, "unknown")), auth::ErrUnauthorized);
  }

  std::string node = auth::newUUID();
  std::string token = auth::GenerateNodeToken();
  // Node tokens are stored as HashToken digests, the same scheme as tenant keys, so the lookup
  // hashes the presented token.
  execSQL("INSERT INTO nodes (id, hostname, token_hash) VALUES ($1, 'n1', $2)",
              {node, db::bytea(auth::HashToken(token))});
  EXPECT_EQ(run(auth::NodeToken(bg_, *pool_, token)), node);
}

TEST_F(TenantIdentityPg, ADatabaseFailureIsNotABadCredential) {
  // A pool whose server is gone: every lookup fails.
  auto dead = std::make_shared<db::Pool>("host=127.0.0.1 port=1 connect_timeout=1", 2);
  auth::Authenticator a(dead, 30s);
  // Each call builds a fresh 2-second deadline, because a timeout runs from creation and a shared
  // one could lapse mid-test.
  auto shortCtx = [&] { return ctx::Context::withTimeout(bg_, 2s); };
  // The three outcomes are told apart: no throw, ErrUnauthorized (wrong), and db::Error (expected,
  // empty handler). Any other exception type escapes and fails the test.
  try {
    run(a.Authenticate(shortCtx(), "quorv_some-key"));
    ADD_FAILURE() << "no error";
  } catch (const auth::ErrUnauthorized&) {
    ADD_FAILURE() << "a database failure was taken for a bad key";
  } catch (const db::Error&) {
  }
  // A node agent is only ever told it is not admitted, outage or not.
  EXPECT_THROW(run(auth::NodeToken(shortCtx(), *dead, "tok")), auth::ErrUnauthorized);

  // Through the tenant chain: 500 "internal error" and one "request failed"
  // line, whether the key or the session lookup hit the failure.
  auto s = server("dev", dead);
  bool reached = false;
  auto reach = [&](http::Response&, http::Request&) -> async::Task<void> {
    reached = true;
    co_return;
  };
  // This chain accepts either a session cookie or a bearer key. The loop drives one request
  // through each path against the unreachable pool.
  api::Handler chain = api::chains::sessionOrKeyMiddleware(*s, reach);
  for (const char* header : {"Authorization", "Cookie"}) {
    http::Request r = request("GET");
    r.ctx = shortCtx();
    r.headers.add(header, std::string(header) == "Cookie" ? "quorvel_session=abc" : "Bearer quorv_some-key");
    http::Response w;
    // Stderr is captured so the test can check for the "request failed" line and keep the output
    // quiet.
    testing::internal::CaptureStderr();
    run(chain(w, r));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, 500) << header;
    EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n") << header;
    EXPECT_NE(err.find("request failed"), std::string::npos) << err;
  }
  {
    http::Request r = request("GET");
    r.ctx = shortCtx();
    r.headers.add("Authorization", "Bearer quorv_some-key");
    http::Response w;
    testing::internal::CaptureStderr();
    // The key-only middleware must also turn the lookup failure into a 500 rather than a refusal.
    api::Handler byKey = api::chains::tenantMiddleware(*s, reach);
    run(byKey(w, r));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.status, 500);
  }
  // reached stays false across all three requests, so a lookup failure stops each chain before the
  // wrapped handler runs.
  EXPECT_FALSE(reached);

  // Login as well: an outage is answered 500, not "invalid email or password".
  http::Request login = request("POST", R"({"email":"a@example.com","password":"hunter2hunter2"})");
  login.ctx = shortCtx();
  http::Response w;
  testing::internal::CaptureStderr();
  // runHandler calls the handler with the server, response and request.
  run(api::runHandler(&api::tenants::handleLogin, *s, w, login));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
}

TEST_F(TenantIdentityPg, CancelledRequestIsNotUnauthorized) {
  insertTenant("cancel-co", "cancel-key");
  auth::Authenticator a(pool_, 30s);
  auto cancelled = ctx::Context::withCancel(bg_);
  cancelled->cancel();
  // The inner catch intercepts ErrUnauthorized so it is reported by name, instead of as a wrong
  // exception type.
  EXPECT_THROW(
      {
        try {
          run(a.Authenticate(cancelled, "cancel-key"));
        } catch (const auth::ErrUnauthorized&) {
          FAIL() << "cancellation became unauthorized";
        }
      },
      db::Error);
}

TEST_F(TenantIdentityPg, SignUpKeepsNoTenantWithoutItsSession) {
  // Make every session insert fail.
  execSQL("ALTER TABLE user_sessions ADD CONSTRAINT no_sessions_now CHECK (false) NOT VALID");
  auto s = server();
  http::Request r = request("POST", R"({"name":"Lost Key","email":"lost@example.com","password":"hunter2hunter2"})");
  http::Response w;
  testing::internal::CaptureStderr();
  run(api::runHandler(&api::tenants::handleSignup, *s, w, r));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n");
  // No cookie is sent when the session could not be stored.
  EXPECT_EQ(w.headers.get("Set-Cookie"), "");
  // The tenant insert must be undone together with the failed session insert.
  EXPECT_EQ(count("SELECT count(*) FROM tenants WHERE email = 'lost@example.com'"), 0)
      << "a tenant whose key was never shown must not exist";

  // Once sessions can be stored again the same sign-up succeeds.
  execSQL("ALTER TABLE user_sessions DROP CONSTRAINT no_sessions_now");
  http::Request again = request("POST", R"({"name":"Lost Key","email":"lost@example.com","password":"hunter2hunter2"})");
  http::Response w2;
  // The same email now succeeds, which also shows the failed attempt left nothing behind that
  // would clash.
  run(api::runHandler(&api::tenants::handleSignup, *s, w2, again));
  EXPECT_EQ(w2.status, 201) << w2.body;
}

TEST_F(TenantIdentityPg, SignUpSlugRetriesAreBounded) {
  // Every insert now reports a slug clash; the sequence counts the tries.
  execSQL("CREATE SEQUENCE slug_tries");
  // The trigger raises unique_violation naming tenants_slug_key, so each insert looks like a slug
  // clash that sign-up retries.
  execSQL(
      "CREATE FUNCTION always_slug_clash() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "nextval('slug_tries'); RAISE unique_violation USING MESSAGE = 'duplicate key value violates unique "
      "constraint \"tenants_slug_key\"', CONSTRAINT = 'tenants_slug_key'; END $$");
  execSQL("CREATE TRIGGER always_slug_clash BEFORE INSERT ON tenants FOR EACH ROW EXECUTE FUNCTION always_slug_clash()");
  auto s = server();
  http::Request r = request("POST", R"({"name":"Busy","email":"busy@example.com","password":"hunter2hunter2"})");
  http::Response w;
  testing::internal::CaptureStderr();
  run(api::runHandler(&api::tenants::handleSignup, *s, w, r));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"internal error\"}\n");
  EXPECT_NE(err.find("request failed"), std::string::npos);
  // Five tries and then a 500: the retry loop stops rather than spinning forever.
  EXPECT_EQ(count("SELECT last_value FROM slug_tries"), 5);
}

TEST_F(TenantIdentityPg, SessionsExpireAndKeepToTheirKind) {
  auto s = server();
  std::string tenant = insertTenant("sess-co", "sess-key");
  http::Request signIn = request("POST");
  // A 1000-character agent; the check that follows expects only 300 characters to be stored.
  signIn.headers.add("User-Agent", std::string(1000, 'u'));
  http::Response w;
  // The returned token is the plain value placed in the cookie. The table holds only its hash,
  // which the queries below look up.
  std::string token = run(api::chains::issueTenantSession(*s, w, signIn, tenant));
  EXPECT_NE(w.headers.get("Set-Cookie").find("quorvel_session=" + token), std::string::npos);
  EXPECT_EQ(count("SELECT length(user_agent) FROM user_sessions WHERE token_hash = $1",
                  {db::bytea(auth::HashToken(token))}),
            300);
  EXPECT_EQ(run(pool_->queryRow(bg_, "SELECT ip FROM user_sessions WHERE token_hash = $1",
                                {db::bytea(auth::HashToken(token))}))
                .str(0, 0),
            "192.0.2.1");

  // lookup sends the token as a session cookie and returns an empty optional when there is no live
  // tenant session for it.
  auto lookup = [&](const std::string& cookieValue) {
    http::Request r = request("GET");
    r.headers.add("Cookie", "quorvel_session=" + cookieValue);
    return run(api::chains::sessionTenant(*s, r));
  };
  auto found = lookup(token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, tenant);
  // Unlike the key path, which returns the tenant's limits, a session lookup leaves Limits empty.
  EXPECT_EQ(found->Limits, "") << "the session path carries no limits";

  // Twelve hours on, the session is dead.
  execSQL("UPDATE user_sessions SET expires_at = now() - interval '1 second' WHERE token_hash = $1",
              {db::bytea(auth::HashToken(token))});
  EXPECT_FALSE(lookup(token));

  // An operator session is 8 hours long and is not a tenant session.
  std::string operatorID = auth::newUUID();
  execSQL("INSERT INTO operators (id, email, password_hash) VALUES ($1, 'op@example.com', 'x')", {operatorID});
  // The operator variant takes a context instead of a response, so it writes no cookie here.
  std::string opToken = run(api::chains::issueOperatorSession(*s, bg_, signIn, operatorID));
  // The one-minute window allows for time passing between issuing the session and running this
  // query.
  EXPECT_EQ(count("SELECT count(*) FROM user_sessions WHERE token_hash = $1 AND kind = 'operator' AND operator_id = $2 "
                  "AND expires_at BETWEEN now() + interval '7 hours 59 minutes' AND now() + interval '8 hours'",
                  {db::bytea(auth::HashToken(opToken)), operatorID}),
            1);
  // An operator token is rejected by the tenant-session lookup even while it is unexpired.
  EXPECT_FALSE(lookup(opToken));

  // Logout ends sessions of either kind.
  http::Request out = request("POST");
  // Logout accepts the token as a bearer header, not only as a cookie.
  out.headers.add("Authorization", "Bearer " + opToken);
  http::Response ow;
  run(api::runHandler(&api::tenants::handleLogout, *s, ow, out));
  EXPECT_EQ(ow.status, 200);
  // The session row is kept and marked with revoked_at rather than deleted.
  EXPECT_EQ(count("SELECT count(*) FROM user_sessions WHERE token_hash = $1 AND revoked_at IS NOT NULL",
                  {db::bytea(auth::HashToken(opToken))}),
            1);

  // A header that is not UTF-8 still yields a stored session.
  http::Request odd = request("POST");
  odd.headers.add("User-Agent", "Agent\xff\xc3");
  http::Response ww;
  EXPECT_NO_THROW(run(api::chains::issueTenantSession(*s, ww, odd, tenant)));
}

TEST_F(TenantIdentityPg, TenantLimitReadsOneKey) {
  auto s = server();
  std::string limited = insertTenant("lim-co", "lim-key", R"({"max_apps": 5})");
  // max_vms is not an integer. The expectations below show that for this tenant even the
  // well-formed max_apps reads 0.
  std::string broken = insertTenant("broken-co", "broken-key", R"({"max_apps": 5, "max_vms": 1.5})");
  http::Request r = request("GET");
  EXPECT_EQ(run(api::tenants::tenantLimit(*s, r, limited, "max_apps")), 5);
  // A key absent from limits reads as 0.
  EXPECT_EQ(run(api::tenants::tenantLimit(*s, r, limited, "max_vms")), 0);
  EXPECT_EQ(run(api::tenants::tenantLimit(*s, r, broken, "max_apps")), 0);
  // A missing tenant yields nullopt, which stays distinct from a limit of 0.
  EXPECT_EQ(run(api::tenants::tenantLimit(*s, r, auth::newUUID(), "max_apps")), std::nullopt) << "no such tenant is a read failure";
}

TEST_F(TenantIdentityPg, EmitAppendsOrSilentlyDrops) {
  std::string tenant = insertTenant("emit-co", "emit-key");
  emit(bg_, *pool_, tenant, "bucket_created", {{"bucket", "logs"}, {"size", 3}});
  // With no tenant, the row is written with a NULL tenant_id.
  emit(bg_, *pool_, std::nullopt, "secrets_pool_created", {{"pool", "p1"}});
  db::Result row = run(pool_->queryRow(bg_, "SELECT type, payload::text FROM events WHERE tenant_id = $1", {tenant}));
  EXPECT_EQ(row.str(0, 0), "bucket_created");
  // The payload is stored as jsonb, which reorders keys (shorter first), hence "size" ahead of
  // "bucket" in the text form.
  EXPECT_EQ(row.str(0, 1), R"({"size": 3, "bucket": "logs"})");
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE tenant_id IS NULL AND type = 'secrets_pool_created'"), 1);

  // None of these may reach the caller; none leaves a row.
  auto cancelled = ctx::Context::withCancel(bg_);
  cancelled->cancel();
  // A tenant id with no row behind it.
  EXPECT_NO_THROW(emit(bg_, *pool_, auth::newUUID(), "bucket_created", {{"k", 1}}));
  EXPECT_NO_THROW(emit(bg_, *pool_, tenant, "bucket_created", {{"bad", "\xff"}}));
  // NaN and infinities have no JSON representation, at top level or nested in objects and lists.
  EXPECT_NO_THROW(emit(bg_, *pool_, tenant, "bucket_created", {{"ratio", std::nan("")}}));
  EXPECT_NO_THROW(
      emit(bg_, *pool_, tenant, "bucket_created", {{"nested", {{"x", HUGE_VAL}}}, {"list", {1.5, -HUGE_VAL}}}));
  EXPECT_NO_THROW(emit(cancelled, *pool_, tenant, "bucket_created", {{"k", 1}}));
  // Only the two rows written first exist; every failing emit was swallowed without writing.
  EXPECT_EQ(count("SELECT count(*) FROM events"), 2);

  // The feed embeds the payload as JSON and leaves no tenant key out.
  auto s = server();
  http::Request r = request("GET");
  // withTenant attaches the tenant as the middleware would, so the handler runs without
  // authentication.
  api::withTenant(r, model::Tenant{tenant, "emit-co", "emit-co", ""});
  http::Response w;
  run(api::runHandler(&api::tenants::handleMeEvents, *s, w, r));
  ASSERT_EQ(w.status, 200);
  auto list = nlohmann::json::parse(w.body);
  ASSERT_EQ(list.size(), 1u);
  // The payload arrives as a JSON object, not a string, and json comparison ignores key order.
  EXPECT_EQ(list[0]["payload"], nlohmann::json({{"bucket", "logs"}, {"size", 3}}));
}

// Whether made with the bootstrap key or signed up, a tenant lives in the
// same datacenter.
TEST_F(TenantIdentityPg, CreatedTenantsLiveInTheConfiguredDatacenter) {
  const std::string dc = "5f0c3a2e-8b1d-4e6f-9a7c-2d4b6e8f0a1c";
  execSQL("INSERT INTO datacenters (id, slug, name) VALUES ($1, 'eu-west', 'EU West')", {dc});
  auto datacenterOf = [&](const std::string& slug) {
    // coalesce turns a NULL datacenter into an empty string, so an unassigned tenant fails the
    // comparison visibly.
    return run(pool_->queryRow(bg_, "SELECT coalesce(datacenter_id::text, '') FROM tenants WHERE slug = $1", {slug}))
        .str(0, 0);
  };
  auto create = [&](const std::string& configured, const std::string& slug) {
    // A fresh server per case is needed because the datacenter comes from configuration read at
    // construction.
    auto s = server("dev", nullptr, {{"BOOTSTRAP_API_KEY", "boot-key"}, {"QUORVEL_DATACENTER_ID", configured}});
    http::Request r = request("POST", R"({"name":"DC","slug":")" + slug + "\"}");
    r.headers.add("Authorization", "Bearer boot-key");
    http::Response w;
    run(api::runHandler(&api::tenants::handleCreateTenant, *s, w, r));
    EXPECT_EQ(w.status, 201) << w.body;
    return datacenterOf(slug);
  };
  auto signUp = [&](const std::string& configured, const std::string& slug) {
    auto s = server("dev", nullptr, {{"QUORVEL_DATACENTER_ID", configured}});
    http::Request r =
        request("POST", R"({"name":")" + slug + R"(","email":")" + slug + R"(@example.com","password":"hunter2hunter2"})");
    http::Response w;
    run(api::runHandler(&api::tenants::handleSignup, *s, w, r));
    EXPECT_EQ(w.status, 201) << w.body;
    return datacenterOf(slug);
  };
  struct Case {
    std::string configured, want;
  } cases[] = {
      {dc, dc},
      // Every spelling of a UUID names the same datacenter.
      {"{" + dc + "}", dc},
      {"urn:uuid:" + dc, dc},
      {"5F0C3A2E8B1D4E6F9A7C2D4B6E8F0A1C", dc},
      // Unknown or unreadable: the seeded default datacenter.
      {auth::newUUID(), "00000000-0000-0000-0000-000000000001"},
      {"eu-west", "00000000-0000-0000-0000-000000000001"},
      {"", "00000000-0000-0000-0000-000000000001"},
  };
  // n gives every case distinct slugs, since tenants from earlier iterations stay in the table.
  int n = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(create(c.configured, "dc-" + std::to_string(n)), c.want) << "created, " << c.configured;
    EXPECT_EQ(signUp(c.configured, "up-" + std::to_string(n)), c.want) << "signed up, " << c.configured;
    ++n;
  }
}

TEST_F(TenantIdentityPg, ANulByteNeverCutsATextShort) {
  // JSON may carry \u0000; text columns cannot. A cut-short value must not
  // be stored as the name, nor find another tenant's account.
  auto s = server("dev", nullptr, {{"BOOTSTRAP_API_KEY", "boot-key"}});
  http::Request up = request("POST", R"({"name":"Nul Co","email":"nul@example.com","password":"hunter2hunter2"})");
  http::Response w;
  // A real account must exist first, so that an email cut at the NUL would have something to
  // match.
  run(api::runHandler(&api::tenants::handleSignup, *s, w, up));
  ASSERT_EQ(w.status, 201) << w.body;

  http::Request login =
      request("POST", R"({"email":"nul@example.com\u0000evil","password":"hunter2hunter2"})");
  http::Response lw;
  run(api::runHandler(&api::tenants::handleLogin, *s, lw, login));
  EXPECT_EQ(lw.status, 401);
  EXPECT_EQ(lw.body, "{\"error\":\"invalid email or password\"}\n");

  struct Case {
    // Matches the handler signature runHandler takes, so both handlers share one loop.
    async::Task<void> (*handler)(api::Server&, http::Response&, http::Request&);
    std::string body;
  } cases[] = {
      {&api::tenants::handleSignup, R"({"name":"Acme\u0000 Evil","email":"acme@example.com","password":"hunter2hunter2"})"},
      {&api::tenants::handleCreateTenant, R"({"name":"Acme\u0000 Evil","slug":"acme-nul"})"},
  };
  for (const auto& c : cases) {
    http::Request r = request("POST", c.body);
    // The bootstrap key is sent in both cases so that the tenant-creation handler is authorised.
    r.headers.add("Authorization", "Bearer boot-key");
    http::Response cw;
    testing::internal::CaptureStderr();
    run(api::runHandler(c.handler, *s, cw, r));
    testing::internal::GetCapturedStderr();
    // Refused by the field that holds it, before anything is stored.
    EXPECT_EQ(cw.status, 400) << c.body << " -> " << cw.body;
    EXPECT_EQ(cw.body, "{\"error\":\"name must not contain NUL characters\"}\n") << c.body;
  }
  // LIKE 'Acme%' would also catch a name stored cut short at the NUL as "Acme".
  EXPECT_EQ(count("SELECT count(*) FROM tenants WHERE name LIKE 'Acme%'"), 0);
}

}  // namespace
}  // namespace quorvel
