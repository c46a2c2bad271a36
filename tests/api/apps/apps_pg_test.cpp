// Applications and their image history inside the process: the trim of the
// history, the replica default of production, and what a unique clash on
// creation answers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/api/apps/apps.h"
#include "internal/api/apps/images.h"
#include "internal/api/request_context.h"
#include "internal/api/router.h"
#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"
#include "tests/api/tenant_harness.h"

namespace quorvel {
namespace {

// Drives the coroutine to completion on the calling thread, so each test can call the asynchronous
// API as if it were synchronous.
template <class T>
T run(async::Task<T> task) {
  return async::runBlocking(std::move(task));
}

class AppsPg : public ::testing::Test {
 protected:
  // Builds a server over the test pool whose configuration reads only QUORVEL_ENV; every other
  // variable is reported unset, so the rest of the configuration takes its defaults. The logger
  // drops every line.
  std::shared_ptr<api::Server> server(const std::string& env) {
    config::Config cfg = config::FromEnv([&](const std::string& name) -> std::optional<std::string> {
      if (name == "QUORVEL_ENV") return env;
      return std::nullopt;
    });
    return api::Server::New(db_.pool, std::make_shared<log::Logger>([](std::string_view) {}), cfg);
  }

  // Runs one statement on the test database with the background context, blocking until its result
  // is in.
  db::Result sql(const std::string& text, const db::Params& params = {}) {
    return run(db_.pool->exec(bg_, text, params));
  }

  std::string tenant() {
    std::string id = auth::newUUID();
    // Name and slug are both "t-" plus the fresh id, so repeated calls never clash on either.
    sql("INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, $2, $2, '\\x00')", {id, "t-" + id});
    return id;
  }

  // An application whose current image is `current`, with a history written
  // oldest first, a minute apart.
  std::string appWithHistory(const std::string& current, const std::vector<std::string>& history) {
    std::string id = auth::newUUID();
    // The slug is "a-" plus the id, so several applications can live in one test without a unique
    // clash.
    sql("INSERT INTO apps (id, tenant_id, name, slug, image) VALUES ($1::uuid, $2, 'a', 'a-' || $1, $3)", {id, tenant(), current});
    for (std::size_t i = 0; i < history.size(); ++i) {
      // The age in minutes is size - i + 1, so for three entries they get 4, 3 and 2 minutes; the
      // list order is the age order, and an image added now sorts newest.
      sql("INSERT INTO app_images (id, app_id, image, created_at) VALUES (gen_random_uuid(), $1, $2, "
          "now() - make_interval(mins => $3::int))",
          {id, history[i], static_cast<int>(history.size() - i) + 1});
    }
    return id;
  }

  // The history, newest first.
  std::vector<std::string> history(const std::string& app) {
    db::Result rows = sql("SELECT image FROM app_images WHERE app_id = $1 ORDER BY created_at DESC", {app});
    std::vector<std::string> out;
    for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.str(i, 0));
    return out;
  }

  ctx::Ctx bg_ = ctx::Context::background();
  testroutes::Database db_;
};

// The history holds three entries, and addAppImage returns the evicted image, or "" when none
// goes. Trace of the first case: X, C, Y plus Z makes four, and X, the oldest entry that is not
// the current image C, is removed, leaving Z, Y, C.
TEST_F(AppsPg, AddingAnImageTrimsTheHistoryAroundTheCurrentImage) {
  auto s = server("dev");
  struct Case {
    std::string name;
    std::string current;
    std::vector<std::string> history;  // oldest first
    std::string added;
    std::string evicted;
    std::vector<std::string> after;  // newest first
  } cases[] = {
      {"the oldest other entry goes", "C", {"X", "C", "Y"}, "Z", "X", {"Z", "Y", "C"}},
      {"the current image stays when it is the oldest", "C", {"C", "X", "Y"}, "Z", "X", {"Z", "Y", "C"}},
      {"the current image is not in the history", "D", {"A", "B", "C"}, "E", "A", {"E", "C", "B"}},
      {"an image already in the history keeps its place", "C", {"C", "X", "Y"}, "X", "", {"Y", "X", "C"}},
      {"room left", "C", {"C"}, "X", "", {"X", "C"}},
      {"the first image", "C", {}, "C", "", {"C"}},
  };
  for (const Case& c : cases) {
    const std::string app = appWithHistory(c.current, c.history);
    // The added image's timestamp is taken beforehand, so a re-added image can be shown to keep
    // its place rather than move to the front.
    db::Result before = sql("SELECT created_at::text FROM app_images WHERE app_id = $1 AND image = $2", {app, c.added});
    EXPECT_EQ(run(api::apps::addAppImage(*s, bg_, c.added, app)), c.evicted) << c.name;
    EXPECT_EQ(history(app), c.after) << c.name;
    // Only where the image was already in the history; otherwise there is no earlier timestamp to
    // compare.
    if (!before.empty()) {
      EXPECT_EQ(sql("SELECT created_at::text FROM app_images WHERE app_id = $1 AND image = $2", {app, c.added}).str(0, 0),
                before.str(0, 0))
          << c.name;
    }
  }
}

TEST_F(AppsPg, ATrimAfterAnEarlierFailureRemovesEveryEntryOverTheCap) {
  auto s = server("dev");
  const std::string app = appWithHistory("C", {"A", "B", "C", "D", "E"});
  // Five entries is already over the cap of three; the trim removes A, B and D, keeping C as the
  // current image, yet returns only A, the oldest of those removed.
  EXPECT_EQ(run(api::apps::addAppImage(*s, bg_, "F", app)), "A");
  EXPECT_EQ(history(app), (std::vector<std::string>{"F", "E", "C"}));
}

TEST_F(AppsPg, ProductionCreatesTwoReplicasByDefault) {
  // The body names no replica count, so the value stored comes from the environment's default: two
  // under "prod", one under "dev".
  for (const auto& [env, replicas] : {std::pair<std::string, std::string>{"prod", "2"}, {"dev", "1"}}) {
    auto s = server(env);
    const std::string t = tenant();
    http::Request r;
    r.method = "POST";
    r.setBody(R"({"name":"w","slug":"w","image":"nginx"})");
    r.ctx = bg_;
    // The handler is called directly, without the router, so the tenant it acts for is set on the
    // request here.
    api::withTenant(r, model::Tenant{t, "t", "t", "{}"});
    http::Response w;
    run(api::runHandler(&api::apps::handleCreateApp, *s, w, r));
    ASSERT_EQ(w.status, 201) << w.body;
    EXPECT_EQ(sql("SELECT replicas::text FROM apps WHERE tenant_id = $1", {t}).str(0, 0), replicas) << env;
  }
}

// A unique violation is a taken name only on the name's own key: a clash on
// any other key of the table is a failure, whatever its text says (the
// faults below word theirs as the server's own).
class UniqueClashesPg : public testroutes::TenantHarnessTest {};

// Each fault makes the next INSERT into its table fail with PostgreSQL's unique-violation code
// 23505 on that table's primary key. So a clash the handler did not cause by a taken name must
// answer 500, not 409.
TEST_F(UniqueClashesPg, OnlyTheNamesOwnKeyIsATakenName) {
  using testroutes::errBody;
  using Fault = testsupport::SqlWorker::Fault;
  const Tenant t = tenant();
  auto app = [&](const std::string& slug) {
    return call(t, "POST", "/v1/apps", nlohmann::json{{"name", slug}, {"slug", slug}, {"image", "nginx:1"}}.dump());
  };
  http::Response web = app("web");
  ASSERT_EQ(web.status, 201) << web.body;
  const std::string appID = nlohmann::json::parse(web.body).value("id", "");
  auto domain = [&](const std::string& name) {
    return call(t, "POST", "/v1/apps/" + appID + "/custom-domains", nlohmann::json{{"domain", name}}.dump());
  };
  ASSERT_EQ(domain("shop.example.com").status, 201);

  struct Case {
    std::string name;
    std::function<http::Response()> request;
    std::optional<Fault> fault;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"a taken application slug", [&] { return app("web"); }, std::nullopt, 409, errBody("slug already taken")},
      {"an application clashing on its id", [&] { return app("api"); }, Fault{"apps", "INSERT", "", "23505", "apps_pkey"},
       500, errBody("internal error")},
      {"a taken domain", [&] { return domain("shop.example.com"); }, std::nullopt, 409, errBody("domain already in use")},
      {"a domain clashing on its id", [&] { return domain("blog.example.com"); },
       Fault{"custom_domains", "INSERT", "", "23505", "custom_domains_pkey"}, 500, errBody("internal error")},
  };
  for (const Case& c : cases) {
    // The fault is cleared after every request, so one case's fault can never reach the next.
    if (c.fault) sql().injectFault(*c.fault);
    ::testing::internal::CaptureStderr();
    http::Response res = c.request();
    ::testing::internal::GetCapturedStderr();
    // The captured stderr, where the internal errors get logged, is thrown away to keep the test
    // output quiet.
    sql().clearFaults();
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.body) << c.name;
  }
  // A single application and a single domain remain: none of the refused or failed requests wrote
  // a row.
  EXPECT_EQ(sql().value("SELECT count(*) FROM apps WHERE tenant_id = $1", {t.id}), "1");
  EXPECT_EQ(sql().value("SELECT count(*) FROM custom_domains WHERE tenant_id = $1", {t.id}), "1");
}

}  // namespace
}  // namespace quorvel
