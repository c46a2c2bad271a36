// The scope lookups other domains build on, and the storage-node choice that
// tenant volumes, managed databases and caches share.
#include <gtest/gtest.h>

#include "internal/api/respond.h"
#include "internal/api/scope_resolve.h"
#include "internal/api/volumes.h"
#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"

namespace quorvel {
namespace {

// Identifiers the database is expected to hold already. The tests compare fallbacks against them,
// and create clusters in this datacenter.
constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";
constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";

// Unwraps a task synchronously so the tests can compare its result or catch its exception
// directly.
template <class T>
T run(async::Task<T> task) {
  return async::runBlocking(std::move(task));
}

class ScopePg : public ::testing::Test {
 protected:
  // Variables missing from the map read as unset, so server() with no argument runs on
  // configuration defaults.
  std::shared_ptr<api::Server> server(std::map<std::string, std::string> env = {}) {
    config::Config cfg = config::FromEnv([&](const std::string& name) -> std::optional<std::string> {
      if (auto it = env.find(name); it != env.end()) return it->second;
      return std::nullopt;
    });
    return api::Server::New(db_.pool, std::make_shared<log::Logger>([](std::string_view) {}), cfg);
  }

  db::Result sql(const std::string& text, const db::Params& params = {}) {
    return run(db_.pool->exec(bg_, text, params));
  }

  // A null datacenter is passed through db::Param as SQL NULL, which exercises the fallback. Name
  // and slug both take "t-" plus the new id, so they stay unique.
  std::string tenant(std::optional<std::string> datacenter) {
    std::string id = auth::newUUID();
    sql("INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id) VALUES ($1, $2, $2, '\\x00', $3)",
        {id, "t-" + id, db::Param(datacenter)});
    return id;
  }

  // Each call creates a new cluster in the default datacenter with a random slug, so the clusters
  // never collide.
  std::string cluster() {
    return sql("INSERT INTO clusters (id, datacenter_id, slug) VALUES (gen_random_uuid(), $1, "
               "'c-' || gen_random_uuid()) RETURNING id",
               {kDefaultDatacenter})
        .str(0, 0);
  }

  // last_seen_at is now plus the interval, so the default "-5 seconds" means the node was seen
  // five seconds ago. The id is passed in so tests can control the ordering.
  std::string node(const std::string& cluster, const std::string& id, const std::string& seen = "-5 seconds",
                   const std::string& capacity = R"({"max_vms": 8})") {
    return sql("INSERT INTO nodes (id, hostname, status, cluster_id, last_seen_at, capacity) "
               "VALUES ($1::uuid, 'host-' || $1, 'ready', $2, now() + $3::interval, $4::jsonb) RETURNING id",
               {id, cluster, seen, capacity})
        .str(0, 0);
  }

  ctx::Ctx bg_ = ctx::Context::background();
  testroutes::Database db_;
};

// After the default datacenter's slug is renamed, a tenant without its own datacenter gets NoRows.
// The fallback therefore finds the default by slug, not by its fixed id.
TEST_F(ScopePg, TenantDatacenterFallsBackToTheDefaultOne) {
  auto s = server();
  const std::string other =
      sql("INSERT INTO datacenters (id, slug, name) VALUES (gen_random_uuid(), 'other', 'O') RETURNING id").str(0, 0);
  EXPECT_EQ(run(api::tenantDatacenter(*s, bg_, tenant(other))), other);
  const std::string without = tenant(std::nullopt);
  EXPECT_EQ(run(api::tenantDatacenter(*s, bg_, without)), kDefaultDatacenter);
  EXPECT_THROW(run(api::tenantDatacenter(*s, bg_, auth::newUUID())), db::NoRows);
  sql("UPDATE datacenters SET slug = 'renamed' WHERE id = $1", {kDefaultDatacenter});
  EXPECT_THROW(run(api::tenantDatacenter(*s, bg_, without)), db::NoRows);
}

// A new tenant without a datacenter is expected to have a default project on kDefaultCluster. A
// project with a null cluster gives errScope, while no project at all gives NoRows.
TEST_F(ScopePg, DefaultProjectCluster) {
  auto s = server();
  const std::string t = tenant(std::nullopt);
  EXPECT_EQ(run(api::defaultProjectCluster(*s, bg_, t)), kDefaultCluster);

  sql("UPDATE projects SET cluster_id = NULL WHERE tenant_id = $1", {t});
  try {
    run(api::defaultProjectCluster(*s, bg_, t));
    ADD_FAILURE() << "no error for a default project without cluster";
  } catch (const api::errScope& e) {
    EXPECT_STREQ(e.what(), "missing cluster scope");
  }

  sql("DELETE FROM projects WHERE tenant_id = $1", {t});
  EXPECT_THROW(run(api::defaultProjectCluster(*s, bg_, t)), db::NoRows);
}

// An empty cluster gives nullopt. A single node is returned even when excluded. With two nodes,
// the lower id "10000000-…" is chosen first, and excluding it yields "20000000-…".
TEST_F(ScopePg, StorageNodeChoiceAvoidsTheGivenNodeUnlessItIsTheOnlyOne) {
  auto s = server();
  const std::string c = cluster();
  EXPECT_EQ(run(api::pickStorageNodeExclude(*s, bg_, c, std::nullopt)), std::nullopt);
  const std::string low = node(c, "10000000-0000-4000-8000-000000000000");
  EXPECT_EQ(run(api::pickStorageNodeExclude(*s, bg_, c, low)), low);
  const std::string high = node(c, "20000000-0000-4000-8000-000000000000");
  EXPECT_EQ(run(api::pickStorageNodeExclude(*s, bg_, c, std::nullopt)), low);
  EXPECT_EQ(run(api::pickStorageNodeExclude(*s, bg_, c, low)), high);
  // Another cluster's node never qualifies.
  EXPECT_EQ(run(api::pickStorageNodeExclude(*s, bg_, cluster(), std::nullopt)), std::nullopt);
}

// A node seen 90 seconds ago is not chosen with the default TTL, so that default is under 90 s.
// With NODE_TTL "2m" (120 s) the same node qualifies.
TEST_F(ScopePg, StorageNodeChoiceUsesTheConfiguredNodeTTL) {
  const std::string c = cluster();
  const std::string seen = node(c, auth::newUUID(), "-90 seconds");
  EXPECT_EQ(run(api::pickStorageNodeExclude(*server(), bg_, c, std::nullopt)), std::nullopt);
  EXPECT_EQ(run(api::pickStorageNodeExclude(*server({{"NODE_TTL", "2m"}}), bg_, c, std::nullopt)), seen);
}

TEST_F(ScopePg, StorageNodeChoiceWrapsTheDatabaseError) {
  auto s = server();
  const std::string c = cluster();
  // max_vms holds text, so PostgreSQL's integer cast fails with sqlstate 22P02, invalid text
  // representation.
  node(c, auth::newUUID(), "-5 seconds", R"({"max_vms": "many"})");
  try {
    run(api::pickStorageNodeExclude(*s, bg_, c, std::nullopt));
    ADD_FAILURE() << "no error for a max_vms that is not an integer";
  } catch (const api::WrappedError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("pick storage node: ", 0), 0u) << e.what();
    try {
      std::rethrow_exception(e.cause());
    } catch (const db::Error& cause) {
      EXPECT_EQ(cause.sqlstate(), "22P02") << cause.what();
    } catch (...) {
      ADD_FAILURE() << "the cause is not the database error";
    }
  }
}

}  // namespace
}  // namespace quorvel
