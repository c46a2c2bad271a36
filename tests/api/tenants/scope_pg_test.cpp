// The scope lookups other domains build on.
#include <gtest/gtest.h>

#include "internal/api/tenants/scope.h"
#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"

namespace quorvel {
namespace {

// The lookups fall back to the default datacenter and cluster with these ids. These tests never
// insert those rows, so they must already be in the test database.
constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";
constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";

// Drives a coroutine to completion on the calling thread, so the test bodies stay synchronous.
template <class T>
T run(async::Task<T> task) {
  return async::runBlocking(std::move(task));
}

// db_ provides the pool that both the server and the raw SQL helper use, and bg_ is the context
// every call here runs under.
class ScopePg : public ::testing::Test {
 protected:
  // Configuration is read only from the given map, so the process environment cannot leak into a
  // test. The logger discards everything it is given.
  std::shared_ptr<api::Server> server(std::map<std::string, std::string> env = {}) {
    config::Config cfg = config::FromEnv([&](const std::string& name) -> std::optional<std::string> {
      if (auto it = env.find(name); it != env.end()) return it->second;
      return std::nullopt;
    });
    return api::Server::New(db_.pool, std::make_shared<log::Logger>([](std::string_view) {}), cfg);
  }

  // Runs raw SQL synchronously, for setting up and changing rows directly.
  db::Result sql(const std::string& text, const db::Params& params = {}) {
    return run(db_.pool->exec(bg_, text, params));
  }

  // The fresh id also goes into the name and slug, which keeps both unique across tenants. A
  // nullopt datacenter leaves the column NULL, which is the fallback case.
  std::string tenant(std::optional<std::string> datacenter) {
    std::string id = auth::newUUID();
    sql("INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id) VALUES ($1, $2, $2, '\\x00', $3)",
        {id, "t-" + id, db::Param(datacenter)});
    return id;
  }

  ctx::Ctx bg_ = ctx::Context::background();
  testroutes::Database db_;
};

TEST_F(ScopePg, TenantDatacenterFallsBackToTheDefaultOne) {
  auto s = server();
  // .str(0, 0) reads the returned id from row 0, column 0.
  const std::string other =
      sql("INSERT INTO datacenters (id, slug, name) VALUES (gen_random_uuid(), 'other', 'O') RETURNING id").str(0, 0);
  EXPECT_EQ(run(api::tenants::tenantDatacenter(*s, bg_, tenant(other))), other);
  const std::string without = tenant(std::nullopt);
  EXPECT_EQ(run(api::tenants::tenantDatacenter(*s, bg_, without)), kDefaultDatacenter);
  // An unknown tenant throws db::NoRows rather than falling back to the default.
  EXPECT_THROW(run(api::tenants::tenantDatacenter(*s, bg_, auth::newUUID())), db::NoRows);
  // Renaming the default datacenter's slug makes the fallback fail, so the default is found by its
  // slug, not by its id.
  sql("UPDATE datacenters SET slug = 'renamed' WHERE id = $1", {kDefaultDatacenter});
  EXPECT_THROW(run(api::tenants::tenantDatacenter(*s, bg_, without)), db::NoRows);
}

TEST_F(ScopePg, DefaultProjectCluster) {
  auto s = server();
  const std::string t = tenant(std::nullopt);
  // No project is inserted here, yet the test expects the tenant to have a default project on the
  // default cluster.
  EXPECT_EQ(run(api::tenants::defaultProjectCluster(*s, bg_, t)), kDefaultCluster);

  // A default project with no cluster gives errScope with this exact text, which differs from the
  // NoRows of having no project at all.
  sql("UPDATE projects SET cluster_id = NULL WHERE tenant_id = $1", {t});
  try {
    run(api::tenants::defaultProjectCluster(*s, bg_, t));
    ADD_FAILURE() << "no error for a default project without cluster";
  } catch (const api::tenants::errScope& e) {
    EXPECT_STREQ(e.what(), "missing cluster scope");
  }

  sql("DELETE FROM projects WHERE tenant_id = $1", {t});
  // With no project left, the lookup throws db::NoRows instead of errScope.
  EXPECT_THROW(run(api::tenants::defaultProjectCluster(*s, bg_, t)), db::NoRows);
}

}  // namespace
}  // namespace quorvel
