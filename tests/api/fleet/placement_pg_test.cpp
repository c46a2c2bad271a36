// The storage-node choice that tenant volumes, managed databases and caches
// share.
#include <gtest/gtest.h>

#include "internal/api/fleet/placement.h"
#include "internal/api/respond.h"
#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"

namespace quorvel {
namespace {

// Each cluster the fixture inserts is filed under this datacenter id.
constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";

template <class T>
T run(async::Task<T> task) {
  return async::runBlocking(std::move(task));
}

class PlacementPg : public ::testing::Test {
 protected:
  // Builds a new server over the fixture's pool for each call. Rows inserted through sql are
  // therefore visible to it, and each call can pass its own env, such as NODE_TTL.
  std::shared_ptr<api::Server> server(std::map<std::string, std::string> env = {}) {
    return testroutes::Harness(db_.pool, std::move(env)).server;
  }

  db::Result sql(const std::string& text, const db::Params& params = {}) {
    return run(db_.pool->exec(bg_, text, params));
  }

  // The slug adds a fresh uuid to 'c-', so repeated calls never collide; the new cluster's id
  // comes back as text.
  std::string cluster() {
    return sql("INSERT INTO clusters (id, datacenter_id, slug) VALUES (gen_random_uuid(), $1, "
               "'c-' || gen_random_uuid()) RETURNING id",
               {kDefaultDatacenter})
        .str(0, 0);
  }

  // seen is added to now() as an interval, so "-90 seconds" stamps a node last heard from ninety
  // seconds ago. Capacity goes in as jsonb, and every node starts 'ready'.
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

TEST_F(PlacementPg, StorageNodeChoiceAvoidsTheGivenNodeUnlessItIsTheOnlyOne) {
  auto s = server();
  const std::string c = cluster();
  // An empty cluster yields no node.
  EXPECT_EQ(run(api::fleet::pickStorageNodeExclude(*s, bg_, c, std::nullopt)), std::nullopt);
  const std::string low = node(c, "10000000-0000-4000-8000-000000000000");
  // A lone node is returned even when it is the one to avoid.
  EXPECT_EQ(run(api::fleet::pickStorageNodeExclude(*s, bg_, c, low)), low);
  const std::string high = node(c, "20000000-0000-4000-8000-000000000000");
  // With two nodes and nothing excluded, the expected pick is low, the smaller id.
  EXPECT_EQ(run(api::fleet::pickStorageNodeExclude(*s, bg_, c, std::nullopt)), low);
  EXPECT_EQ(run(api::fleet::pickStorageNodeExclude(*s, bg_, c, low)), high);
  // Another cluster's node never qualifies.
  EXPECT_EQ(run(api::fleet::pickStorageNodeExclude(*s, bg_, cluster(), std::nullopt)), std::nullopt);
}

TEST_F(PlacementPg, StorageNodeChoiceUsesTheConfiguredNodeTTL) {
  const std::string c = cluster();
  const std::string seen = node(c, auth::newUUID(), "-90 seconds");
  // With the default TTL a node seen 90 seconds ago no longer qualifies. With NODE_TTL at 2m,
  // which is 120 s and more than 90 s, it does.
  EXPECT_EQ(run(api::fleet::pickStorageNodeExclude(*server(), bg_, c, std::nullopt)), std::nullopt);
  EXPECT_EQ(run(api::fleet::pickStorageNodeExclude(*server({{"NODE_TTL", "2m"}}), bg_, c, std::nullopt)), seen);
}

TEST_F(PlacementPg, StorageNodeChoiceWrapsTheDatabaseError) {
  auto s = server();
  const std::string c = cluster();
  // max_vms is text here, so reading it as an integer makes the database fail with SQLSTATE 22P02.
  node(c, auth::newUUID(), "-5 seconds", R"({"max_vms": "many"})");
  try {
    run(api::fleet::pickStorageNodeExclude(*s, bg_, c, std::nullopt));
    ADD_FAILURE() << "no error for a max_vms that is not an integer";
  } catch (const api::WrappedError& e) {
    // rfind at position 0 tests for a prefix: the message must start with "pick storage node: ".
    EXPECT_EQ(std::string(e.what()).rfind("pick storage node: ", 0), 0u) << e.what();
    try {
      // The wrapped error keeps its cause, which must rethrow as the database's own error.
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
