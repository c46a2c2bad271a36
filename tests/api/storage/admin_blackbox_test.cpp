// The gateway's S3 feed and the operators' storage views through the real
// server, over rows written as the worker program writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/storage/storage_fixture.h"

namespace quorvel::testsupport {
namespace {

using Json = nlohmann::json;

// Each test gets a fresh fixture, so its own StorageStack; rows go in by SQL, so a test controls
// each row's status and age without any provisioning running.
class StorageAdminBlackbox : public ::testing::Test {
 protected:
  // Every test needs a running server and database; the test stops here if the stack failed to
  // come up.
  void SetUp() override { ASSERT_TRUE(stack_.ok()); }
  // A bucket row of the tenant in the status, created this long ago; its id.
  std::string bucket(const std::string& tenantID, const std::string& name, const std::string& status,
                     int ageSeconds = 0) {
    // The slug is the name itself, and created_at is set back by ageSeconds through make_interval,
    // so tests can order rows by age: a bucket made with 1000 runs before one made with 10.
    return stack_.sql->value(
        "INSERT INTO s3_buckets (id, tenant_id, slug, name, status, created_at)"
        " VALUES (gen_random_uuid(), $1, $2, $2, $3, now() - make_interval(secs => $4)) RETURNING id",
        {tenantID, name, status, std::to_string(ageSeconds)});
  }
  // A key row as the platform's provisioning or the key route leaves it.
  void key(const std::string& tenantID, const std::string& name, const std::string& access,
           const std::string& storedSecret, const std::string& status = "active", int ageSeconds = 0) {
    // The stored secret goes in exactly as given, so callers pass StorageStack::wrap output to act
    // as provisioning would, or another key's wrap to act as a secret the server cannot open.
    stack_.sql->query(
        "INSERT INTO s3_keys (id, tenant_id, name, access_key, secret_key, kek_id, status, created_at)"
        " VALUES (gen_random_uuid(), $1, $2, $3, $4, '', $5, now() - make_interval(secs => $6))",
        {tenantID, name, access, storedSecret, status, std::to_string(ageSeconds)});
  }
  // The stack that owns the server, its SQL handle, its API client and the feed and admin helpers.
  StorageStack stack_;
  // The platform tenant's id; the feed reads keys and buckets only from this tenant.
  const std::string platform_ = StorageStack::kPlatformTenant;
};

// The feed needs, in order, a valid bearer, a usable pool, a platform key, and ready platform
// buckets; each missing step gives its own status and error text.
TEST_F(StorageAdminBlackbox, TheFeedNamesTheOldestRunningPoolAndThePlatformsReadyBuckets) {
  // Checks both the status and the error text, so two different 404 causes stay distinct.
  auto refused = [&](const std::string& bearer, int status, const std::string& text) {
    HttpResult res = stack_.feed(bearer);
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.errorText(), text);
  };
  refused("wrong", 401, "unauthorized");
  // With no pool rows yet, a valid token still gets 404.
  refused(StorageStack::kGatewayToken, 404, "object storage pool not running");
  stack_.pool({.status = "provisioning", .port = 7001, .ageSeconds = 500});
  stack_.pool({.port = 7002, .onNode = false, .ageSeconds = 400});  // no deployment
  stack_.pool({.port = 0, .ageSeconds = 300});                      // oldest running: no port
  // None of the three pools counts: one is provisioning, one has no deployment, and the
  // 300-second-old running one has no port.
  refused(StorageStack::kGatewayToken, 404, "object storage pool not running");
  // Once the portless pool is gone, 7003 at 200 seconds is the oldest usable pool, ahead of 7004
  // at 100 seconds.
  stack_.sql->query("DELETE FROM s3_pools WHERE port IS NULL");
  stack_.pool({.port = 7003, .ageSeconds = 200});
  stack_.pool({.port = 7004, .ageSeconds = 100});
  // The feed has found a pool, so the failure moves on to the missing key.
  refused(StorageStack::kGatewayToken, 404, "platform storage key not provisioned yet");

  // Of these four keys, only GKold and GKnew are active and named platform-backup; the test
  // expects GKnew, the one created 30 seconds ago rather than 60.
  key(platform_, "platform-backup", "GKold", StorageStack::wrap("old-secret"), "active", 60);
  key(platform_, "platform-backup", "GKrevoked", StorageStack::wrap("revoked"), "revoked", 0);
  key(platform_, "other", "GKother", StorageStack::wrap("other"), "active", 0);
  key(platform_, "platform-backup", "GKnew", StorageStack::wrap("new-secret"), "active", 30);
  bucket(platform_, "platform-backups-db", "ready");
  bucket(platform_, "platform-backups-cache", "ready");
  bucket(platform_, "platform-backups-wal", "provisioning");
  bucket(platform_, "platform-backups-old", "degraded");
  // A ready bucket of another tenant, which the feed must leave out.
  auto t = stack_.api.createTenant("tenant");
  bucket(t.id, "tenant-ready", "ready");

  HttpResult res = stack_.feed();
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (Json{{"endpoint", "http://127.0.0.1:7003"},
                              {"host", "s3.storage.test"},
                              {"region", "br-mg-1"},
                              {"access_key", "GKnew"},
                              {"secret_key", "new-secret"},
                              {"buckets",
                               {{"platform-backups-db", "platform-backups-db"},
                                {"platform-backups-cache", "platform-backups-cache"}}}}));

  // A per-cluster credential sees the oldest running pool of its cluster.
  const std::string cluster = stack_.sql->insertCluster("edge");
  // The stored hash is the SHA-256 of the token, so the server can match a bearer against it by
  // hashing.
  stack_.sql->query(
      "INSERT INTO gateway_credentials (id, cluster_id, name, token_hash)"
      " VALUES (gen_random_uuid(), $1, 'edge-gw', sha256(convert_to('edge-gateway-token', 'UTF8')))",
      {cluster});
  // The edge credential gets 404 because the default cluster's pools do not count for it.
  refused("edge-gateway-token", 404, "object storage pool not running");
  stack_.pool({.port = 7005, .cluster = cluster, .ageSeconds = 50});
  stack_.pool({.port = 7006, .cluster = cluster, .ageSeconds = 10});
  // 7005 is chosen, being 50 seconds old against 10 for 7006; the gateway token's answer on the
  // next line stays 7003.
  EXPECT_EQ(stack_.feed("edge-gateway-token").json()["endpoint"], "http://127.0.0.1:7005");
  EXPECT_EQ(stack_.feed().json()["endpoint"], "http://127.0.0.1:7003");

  // Without a ready platform bucket the map is empty, not absent.
  stack_.sql->query("UPDATE s3_buckets SET status = 'deleted' WHERE tenant_id = $1", {platform_});
  // The feed still returns 200 here, and the empty bucket map comes back as an object.
  EXPECT_EQ(stack_.feed().json()["buckets"], Json::object());

  // A secret wrapped under a key this server no longer has.
  stack_.sql->query("UPDATE s3_keys SET secret_key = $1 WHERE access_key = 'GKnew'",
                    {StorageStack::wrap("lost", "not the server key, 32 bytes lon")});
  // The secret is wrapped under a 32-byte key other than the server's, so the server cannot unwrap
  // it; that gives a 503 and one secret_unwrap_failed event naming the key's access key.
  refused(StorageStack::kGatewayToken, 503, "platform storage key unavailable");
  EXPECT_EQ(stack_.eventPayloads("", "secret_unwrap_failed"),
            (std::vector<Json>{Json{{"table", "s3_keys"}, {"id", "GKnew"}, {"err", "unknown_kek"}}}));
  stack_.sql->query("UPDATE s3_keys SET secret_key = '' WHERE access_key = 'GKnew'");
  // An empty stored secret also gives 503.
  refused(StorageStack::kGatewayToken, 503, "platform storage key unavailable");
}

TEST_F(StorageAdminBlackbox, OperatorsSeeEveryPoolAndTheBucketsNeedingAttentionFirst) {
  // All three routes, including a malformed detail id, return 401 before any lookup when the
  // bearer is missing or wrong.
  for (const std::string path : {"/admin/s3pool", "/admin/buckets", "/admin/buckets/x"}) {
    HttpResult res = stack_.admin(path, "");
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.errorText(), "unauthorized") << path;
    EXPECT_EQ(stack_.admin(path, "wrong").status, 401) << path;
  }
  // With no rows, both lists come back as empty arrays.
  EXPECT_EQ(stack_.admin("/admin/s3pool").json(), Json::array());
  EXPECT_EQ(stack_.admin("/admin/buckets").json(), Json::array());

  const std::string deleted = stack_.pool({.status = "deleted", .port = 7101, .ageSeconds = 300});
  const std::string retired = stack_.pool({.status = "retired", .onNode = false, .ageSeconds = 200});
  const std::string running = stack_.pool({.port = 7103, .ageSeconds = 100});
  stack_.sql->query("UPDATE s3_pools SET health = '{\"ok\": true}', error = 'slow disk' WHERE id = $1", {running});
  HttpResult pools = stack_.admin("/admin/s3pool");
  ASSERT_EQ(pools.status, 200) << pools.body;
  Json p = pools.json();
  // The pool list keeps deleted and retired pools and runs oldest first: 300, 200, then 100
  // seconds.
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0]["id"], deleted);
  EXPECT_EQ(p[1]["id"], retired);
  EXPECT_EQ(p[2]["id"], running);
  // A pool with no node has port 0, and every optional field in the loop below is left out, not
  // sent as null.
  EXPECT_EQ(p[1]["port"], 0);
  for (const char* absent : {"vm_ip", "node_id", "vm_id", "volume_id", "health", "error"}) {
    EXPECT_FALSE(p[1].contains(absent)) << absent;
  }
  EXPECT_EQ(p[2]["port"], 7103);
  EXPECT_EQ(p[2]["health"], (Json{{"ok", true}}));
  EXPECT_EQ(p[2]["error"], "slow disk");
  // The node_id comes through the pool's deployment.
  EXPECT_EQ(p[2]["node_id"], stack_.api.scalar("SELECT d.node_id FROM s3_pools p JOIN deployments d"
                                                   " ON d.id = p.deployment_id WHERE p.id = $1",
                                                   {running}));
  // The pool rows must not carry an admin token.
  EXPECT_EQ(pools.body.find("admin_token"), std::string::npos);

  auto a = stack_.api.createTenant("alpha");
  auto b = stack_.api.createTenant("beta");
  const int year = 365 * 24 * 3600;
  const std::string oldDegraded = bucket(a.id, "alpha-old", "degraded", year);
  const std::string readyToday = bucket(b.id, "beta-today", "ready", 10);
  const std::string readyOlder = bucket(a.id, "alpha-ready", "ready", 1000);
  const std::string provisioning = bucket(b.id, "beta-new", "provisioning", 2000);
  const std::string newDegraded = bucket(b.id, "beta-broken", "degraded", 5);
  bucket(a.id, "alpha-gone", "deleted", 1);
  stack_.sql->query("UPDATE s3_buckets SET error = 'no space', quota_bytes = 10 WHERE id = $1", {newDegraded});
  HttpResult list = stack_.admin("/admin/buckets");
  ASSERT_EQ(list.status, 200) << list.body;
  std::vector<std::string> order;
  for (const Json& row : list.json()) order.push_back(row["id"].get<std::string>());
  // Degraded buckets come first, then provisioning, then ready; within a status the newer bucket
  // comes first, so 5 seconds beats a year and 10 beats 1000; the deleted bucket is left out.
  EXPECT_EQ(order, (std::vector<std::string>{newDegraded, oldDegraded, provisioning, readyToday, readyOlder}));
  Json first = list.json()[0];
  EXPECT_EQ(first["tenant_slug"], "beta");
  EXPECT_EQ(first["error"], "no space");
  EXPECT_EQ(first["quota_bytes"], 10);
  // quota_bytes is sent only when it is set.
  EXPECT_FALSE(list.json()[1].contains("quota_bytes"));
  EXPECT_FALSE(first.contains("tenant_id"));
  EXPECT_FALSE(first.contains("endpoint"));

  // The detail: the bucket, its tenant's slug and active keys.
  key(a.id, "default", "GKalpha", StorageStack::wrap("alpha-secret"));
  key(a.id, "old", "GKrevoked", StorageStack::wrap("revoked"), "revoked");
  HttpResult detail = stack_.admin("/admin/buckets/" + oldDegraded);
  ASSERT_EQ(detail.status, 200) << detail.body;
  Json d = detail.json();
  EXPECT_EQ(d["bucket"]["id"], oldDegraded);
  EXPECT_EQ(d["bucket"]["tenant_id"], a.id);
  EXPECT_EQ(d["bucket"]["pool_id"], nullptr);
  EXPECT_FALSE(d["bucket"].contains("endpoint"));
  EXPECT_EQ(d["tenant_slug"], "alpha");
  ASSERT_EQ(d["keys"].size(), 1u);
  EXPECT_EQ(d["keys"][0]["access_key"], "GKalpha");
  // An active key has five fields, so its secret is never sent; the revoked key is left out.
  EXPECT_EQ(d["keys"][0].size(), 5u);  // id, name, access_key, status, created_at
  EXPECT_EQ(d["endpoint"], "s3.storage.test");
  EXPECT_EQ(d["region"], "br-mg-1");
  EXPECT_EQ(detail.body.find("alpha-secret"), std::string::npos);
  // Neither the plain secret nor the quov1: text may appear anywhere in the body.
  EXPECT_EQ(detail.body.find("quov1:"), std::string::npos);

  // A tenant with no keys still gets a keys array.
  EXPECT_EQ(stack_.admin("/admin/buckets/" + newDegraded).json()["keys"], Json::array());
  const std::string gone = stack_.sql->value("SELECT id FROM s3_buckets WHERE name = 'alpha-gone'");
  // A deleted bucket counts as not found, and a malformed id is told apart on the next line.
  EXPECT_EQ(stack_.admin("/admin/buckets/" + gone).errorText(), "bucket not found");
  EXPECT_EQ(stack_.admin("/admin/buckets/x").errorText(), "bad bucket id");
}

}  // namespace
}  // namespace quorvel::testsupport
