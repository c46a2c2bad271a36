// Managed caches inside the process: the rows of each tier and the quotas
// through the real route table, the record creation that restores share
// (its port rule, placement and refusals), and the password synchronisation
// with and without a credential envelope.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/services/caches.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/envelope.h"
#include "tests/api/route_harness.h"

namespace quorvel {
namespace {

constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";
// base64 of 32 bytes 'k'.
constexpr const char* kMasterKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";

template <class T>
T run(async::Task<T> task) {
  return async::runBlocking(std::move(task));
}

class CachesPg : public ::testing::Test {
 protected:
  std::unique_ptr<testroutes::Harness> harness(std::map<std::string, std::string> env = {}) {
    env.emplace("ROUTE_DOMAIN", "caches.test");
    env.emplace("NODE_TTL", "1h");
    return std::make_unique<testroutes::Harness>(db_.pool, env);
  }

  model::Tenant insertTenant(const std::string& slug, const std::string& limits = "{}") {
    model::Tenant t{auth::newUUID(), slug, slug, limits};
    sql("INSERT INTO tenants (id, name, slug, api_key_hash, limits) VALUES ($1, $2, $2, $3, $4)",
        {t.ID, slug, db::bytea(auth::HashToken("key-" + slug)), limits});
    return t;
  }

  std::string insertNode(const std::string& hostname) {
    std::string id = auth::newUUID();
    sql("INSERT INTO nodes (id, hostname, status, last_seen_at, cluster_id) VALUES ($1, $2, 'ready', now(), $3)",
        {id, hostname, kDefaultCluster});
    return id;
  }

  http::Response order(testroutes::Harness& h, const model::Tenant& t, const nlohmann::json& body) {
    testroutes::Call c;
    c.method = "POST";
    c.path = "/v1/caches";
    c.body = body.dump();
    c.headers = {{"Authorization", "Bearer key-" + t.Slug}};
    return h.call(h.mux(api::Listener::Public), c);
  }

  std::string create(api::Server& s, const model::Tenant& t, const std::string& slug,
                     api::services::CacheRecordOptions opts = {}) {
    return run(api::services::createCacheRecord(s, bg_, t, slug, "8", 1024, std::move(opts)));
  }
  std::string createError(api::Server& s, const model::Tenant& t, const std::string& slug,
                          api::services::CacheRecordOptions opts = {}) {
    try {
      create(s, t, slug, std::move(opts));
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "creation of " << slug << " succeeded";
    return "";
  }

  db::Result sql(const std::string& text, const db::Params& params = {}) {
    return run(db_.pool->exec(bg_, text, params));
  }
  std::string value(const std::string& text, const db::Params& params = {}) {
    db::Result rows = sql(text, params);
    return rows.empty() || rows.isNull(0, 0) ? "<null>" : rows.str(0, 0);
  }
  long long writtenRows() {
    return std::stoll(value(
        "SELECT (SELECT count(*) FROM apps WHERE is_cache) + (SELECT count(*) FROM volumes) + "
        "(SELECT count(*) FROM tasks) + (SELECT count(*) FROM caches)"));
  }

  ctx::Ctx bg_ = ctx::Context::background();
  testroutes::Database db_;
};

TEST_F(CachesPg, TiersMakeTheirRowsInOrder) {
  auto h = harness();
  model::Tenant t = insertTenant("acme");
  const std::string n1 = insertNode("n1");
  const std::string n2 = insertNode("n2");
  struct Case {
    std::string tier;  // "" for none
    std::string answered;
    std::vector<std::string> rows;  // slug, in port order
    bool replicas;                  // replica_of on the -repl rows
    bool clusterKey;
  } cases[] = {
      {"standalone", "s", {"s"}, false, false},
      {"", "h", {"h", "h-repl"}, true, false},
      {"ha", "p", {"p", "p-repl"}, true, false},
      {"cluster", "c-c1", {"c-c1", "c-c1-repl", "c-c2", "c-c2-repl", "c-c3", "c-c3-repl"}, false, true},
  };
  for (const Case& c : cases) {
    const std::string slug = c.answered.substr(0, 1);
    nlohmann::json body = {{"slug", slug}, {"version", "8"}, {"size_mb", 512}};
    if (!c.tier.empty()) body["tier"] = c.tier;
    http::Response res = order(*h, t, body);
    ASSERT_EQ(res.status, 201) << res.body;
    nlohmann::json answer = nlohmann::json::parse(res.body);
    EXPECT_EQ(answer["slug"], c.answered);

    db::Result rows = sql(
        "SELECT c.slug, c.tier, c.replica_of::text, c.cluster_key, c.password, c.port, v.node_id::text, "
        "(SELECT p.slug FROM caches p WHERE p.id = c.replica_of) "
        "FROM caches c JOIN volumes v ON v.id = c.volume_id WHERE c.slug = $1 OR c.slug LIKE $1 || '-%' "
        "ORDER BY c.port",
        {slug});
    ASSERT_EQ(rows.rows(), static_cast<int>(c.rows.size())) << slug;
    std::map<std::string, std::string> nodeOf;
    for (int i = 0; i < rows.rows(); ++i) {
      const std::string rowSlug = rows.str(i, 0);
      EXPECT_EQ(rowSlug, c.rows[i]);
      EXPECT_EQ(rows.str(i, 1), c.tier.empty() ? "ha" : c.tier);
      EXPECT_EQ(rows.str(i, 4), rows.str(0, 4)) << rowSlug << " shares the answered row's password";
      EXPECT_EQ(rows.i64(i, 5), rows.i64(0, 5) + i) << "consecutive ports in creation order";
      EXPECT_EQ(rows.isNull(i, 3), !c.clusterKey) << rowSlug;
      if (c.clusterKey) {
        EXPECT_EQ(rows.str(i, 3), rows.str(0, 3));
      }
      nodeOf[rowSlug] = rows.str(i, 6);
      const bool replica = rowSlug.size() > 5 && rowSlug.substr(rowSlug.size() - 5) == "-repl";
      if (c.replicas && replica) {
        EXPECT_EQ(rows.str(i, 7), rowSlug.substr(0, rowSlug.size() - 5));
      } else {
        EXPECT_TRUE(rows.isNull(i, 2)) << rowSlug;
      }
      if (replica) {
        EXPECT_NE(nodeOf[rowSlug], nodeOf[rowSlug.substr(0, rowSlug.size() - 5)]) << rowSlug;
      }
    }
  }
  (void)n1;
  (void)n2;
}

TEST_F(CachesPg, QuotasCountAnOrderAsOneRowOfItsSize) {
  auto h = harness();
  insertNode("n1");
  struct Case {
    std::string name;
    std::string limits;
    std::vector<int> live;  // sizes of the live rows before the order
    int deleted;            // deleted rows of 4096 MiB besides them
    std::string tier;
    int size;
    int status;
    std::string error;
  } cases[] = {
      {"two rows under three", R"({"max_caches":3})", {256, 256}, 0, "cluster", 256, 201, ""},
      {"three rows of three", R"({"max_caches":3})", {256, 256, 256}, 0, "standalone", 256, 429,
       "cache quota exceeded (max_caches=3)"},
      {"deleted rows do not count", R"({"max_caches":1})", {}, 3, "ha", 256, 201, ""},
      {"memory up to the limit", R"({"max_cache_memory_mib":1024})", {512}, 1, "ha", 512, 201, ""},
      {"memory one over", R"({"max_cache_memory_mib":1024})", {512}, 0, "ha", 513, 429,
       "cache memory quota exceeded (max_cache_memory_mib=1024)"},
      {"limits that do not read as integers", R"({"max_caches":"1"})", {256, 256}, 0, "standalone", 256, 201, ""},
      {"no limits", "{}", {256, 256, 256}, 0, "standalone", 102400, 201, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    model::Tenant t = insertTenant("t" + std::to_string(n++), c.limits);
    auto s = h->server;
    int i = 0;
    for (int size : c.live) run(api::services::createCacheRecord(*s, bg_, t, "live" + std::to_string(i++), "8", size, {}));
    for (int d = 0; d < c.deleted; ++d) {
      const std::string id = run(api::services::createCacheRecord(*s, bg_, t, "gone" + std::to_string(d), "8", 4096, {}));
      sql("UPDATE caches SET status = 'deleted' WHERE id = $1", {id});
    }
    const long long before = writtenRows();
    http::Response res = order(*h, t, {{"slug", "new"}, {"version", "8"}, {"size_mb", c.size}, {"tier", c.tier}});
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status != 201) {
      EXPECT_EQ(nlohmann::json::parse(res.body)["error"], c.error) << c.name;
      EXPECT_EQ(writtenRows(), before) << c.name;
    }
  }
}

TEST_F(CachesPg, RecordCreationRefusalsAndThePortCeiling) {
  auto h = harness({{"QUORVEL_CACHE_PORT_BASE", "65534"}});
  api::Server& s = *h->server;
  model::Tenant t = insertTenant("acme");
  const std::string node = insertNode("n1");

  const std::string first = create(s, t, "one");
  EXPECT_EQ(value("SELECT port FROM caches WHERE id = $1", {first}), "65534");
  db::Result row = sql(
      "SELECT c.cluster_id, v.cluster_id, k.cluster_id, k.payload::text, a.env::text, c.kek_id, c.password "
      "FROM caches c JOIN apps a ON a.id = c.app_id JOIN volumes v ON v.id = c.volume_id "
      "JOIN tasks k ON k.payload->>'volume_id' = v.id::text WHERE c.id = $1",
      {first});
  EXPECT_EQ(row.str(0, 0), kDefaultCluster);
  EXPECT_EQ(row.str(0, 1), kDefaultCluster);
  EXPECT_EQ(row.str(0, 2), kDefaultCluster);
  EXPECT_EQ(nlohmann::json::parse(row.str(0, 4)),
            (nlohmann::json{{"QUORVEL_CACHE_EVICTION", "allkeys-lru"}, {"QUORVEL_CACHE_REQUIREPASS", row.str(0, 6)}}));
  EXPECT_EQ(row.str(0, 5), "");

  // The replica of a row takes the primary application's cluster, and the
  // primary's node when no other qualifies.
  api::services::CacheRecordOptions replica;
  replica.replicaOf = first;
  replica.avoidNode = node;
  const std::string second = create(s, t, "one-repl", replica);
  EXPECT_EQ(value("SELECT v.node_id FROM caches c JOIN volumes v ON v.id = c.volume_id WHERE c.id = $1", {second}),
            node);
  EXPECT_EQ(value("SELECT port FROM caches WHERE id = $1", {second}), "65535");

  const long long before = writtenRows();
  EXPECT_EQ(createError(s, t, "over"), "no free cache port (base 65534)");
  EXPECT_EQ(writtenRows(), before) << "application, volume and task roll back with the failed port";

  sql("UPDATE caches SET port = NULL");
  EXPECT_EQ(createError(s, t, std::string(53, 'a')), "slug must be at most 52 characters");
  EXPECT_NO_THROW(create(s, t, std::string(52, 'a'))) << "the cap itself fits";
  EXPECT_EQ(createError(s, t, "one"), "cache slug already in use");
  api::services::CacheRecordOptions orphan;
  orphan.replicaOf = auth::newUUID();
  EXPECT_EQ(createError(s, t, "orphan", orphan), "primary cache has no execution cluster");
  sql("UPDATE nodes SET status = 'draining'");
  EXPECT_EQ(createError(s, t, "nowhere"), "no healthy node available to host the cache");
  sql("UPDATE projects SET cluster_id = NULL WHERE tenant_id = $1", {t.ID});
  EXPECT_EQ(createError(s, t, "unscoped"), "tenant default project has no execution cluster");
  EXPECT_EQ(writtenRows(), before + 4) << "refusals write nothing";
}

// A failed order leaves no ghost: no row, application, volume or task, so
// the slug works on a retry. Certificates cannot be made under a file.
TEST_F(CachesPg, AFailedOrderLeavesNothingBehind) {
  auto h = harness({{"QUORVEL_CERTS_DIR", "/dev/null/certs"}});
  model::Tenant t = insertTenant("acme");
  insertNode("n1");
  insertNode("n2");
  // Only the replica's slug of the last order is taken.
  create(*h->server, t, "late-repl");
  const long long before = writtenRows();
  struct Case {
    std::string name;
    nlohmann::json body;
    int status;
  } cases[] = {
      {"standalone, certificate fails", {{"slug", "tls1"}, {"tls", true}, {"tier", "standalone"}}, 500},
      {"ha, certificate fails", {{"slug", "tls2"}, {"tls", true}, {"tier", "ha"}}, 500},
      {"ha, the replica's slug taken", {{"slug", "late"}, {"tier", "ha"}}, 409},
  };
  for (Case& c : cases) {
    c.body["version"] = "8";
    c.body["size_mb"] = 512;
    http::Response res = order(*h, t, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(writtenRows(), before) << c.name;
    EXPECT_EQ(value("SELECT count(*) FROM apps WHERE slug LIKE 'cache-tls%' OR slug = 'cache-late'"), "0") << c.name;
  }
  // The same slug, without the failing step, is free.
  http::Response res = order(*h, t, {{"slug", "tls1"}, {"version", "8"}, {"size_mb", 512}, {"tier", "standalone"}});
  EXPECT_EQ(res.status, 201) << res.body;
}

TEST_F(CachesPg, PasswordSyncRewrapsForEachRow) {
  for (bool sealed : {false, true}) {
    SCOPED_TRACE(sealed ? "master key" : "no master key");
    std::map<std::string, std::string> env;
    if (sealed) env["QUORVEL_MASTER_KEY"] = kMasterKey;
    auto h = harness(env);
    api::Server& s = *h->server;
    model::Tenant t = insertTenant(sealed ? "sealed" : "plain");
    if (!sealed) insertNode("n1");

    api::services::CacheRecordOptions shard;
    shard.tier = "cluster";
    shard.clusterKey = auth::newUUID();
    std::vector<std::string> ids;
    for (const char* slug : {"a", "b", "c"}) ids.push_back(create(s, t, slug, shard));
    const std::string lone = create(s, t, "lone");
    const std::string loneBefore = value("SELECT password FROM caches WHERE id = $1", {lone});
    run(api::services::syncClusterPasswords(s, bg_, *shard.clusterKey, ids[0]));

    auto envelope = crypto::NewEnvEnvelope(std::string(32, 'k'), "");
    ASSERT_FALSE(envelope.err);
    auto plain = [&](const std::string& stored) {
      if (!sealed) return stored;
      crypto::Result<std::string> out = envelope.value->UnwrapValue(bg_, stored);
      EXPECT_FALSE(out.err);
      return out.value;
    };
    db::Result rows = sql(
        "SELECT c.password, c.kek_id, c.enc_ts IS NOT NULL, a.env->>'QUORVEL_CACHE_REQUIREPASS', "
        "a.env->>'QUORVEL_CACHE_CLUSTER' FROM caches c JOIN apps a ON a.id = c.app_id "
        "WHERE c.cluster_key = $1 ORDER BY c.slug",
        {*shard.clusterKey});
    ASSERT_EQ(rows.rows(), 3);
    const std::string anchor = plain(rows.str(0, 0));
    EXPECT_EQ(anchor.size(), 48u);
    for (int i = 0; i < rows.rows(); ++i) {
      EXPECT_EQ(plain(rows.str(i, 0)), anchor);
      EXPECT_EQ(rows.str(i, 3), anchor) << "the application carries it in plain text";
      EXPECT_EQ(rows.str(i, 4), "1");
      EXPECT_EQ(rows.boolean(i, 2), i > 0) << "only the synchronised rows are rewrapped";
      if (sealed) {
        EXPECT_EQ(rows.str(i, 0).rfind("quov1:" + rows.str(i, 1) + ":", 0), 0u);
        if (i > 0) {
          EXPECT_NE(rows.str(i, 0), rows.str(0, 0)) << "a fresh wrapping";
        }
      } else {
        EXPECT_EQ(rows.str(i, 1), "");
      }
    }
    EXPECT_EQ(value("SELECT password FROM caches WHERE id = $1", {lone}), loneBefore) << "other rows untouched";
  }
}

}  // namespace
}  // namespace quorvel
