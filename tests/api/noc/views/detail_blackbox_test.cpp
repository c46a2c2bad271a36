// The datacenter and cluster views through the real binary: their refusals,
// and the blocks an operator reads first, over rows seeded in the database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/api/noc/views/views_blackbox.h"
#include "tests/support/deploy_fixtures.h"

namespace quorvel {
namespace {

using nlohmann::json;

// Adds nothing to the base fixture; the tests use its get, view, sql_ and tenant_.
class NocDetailBlackbox : public testsupport::OperatorViewsBlackbox {};

// A malformed id gives 400, while a well-formed id with no row gives 404.
TEST_F(NocDetailBlackbox, PathsThatNameNoRecordAreRefused) {
  struct Case {
    std::string path;
    long status;
    std::string error;
  };
  const std::string unknown = "0e0e0e0e-0000-4000-8000-00000000dead";
  const std::vector<Case> cases = {
      {"/v1/noc/datacenters/x", 400, "bad datacenter id"},
      {"/v1/noc/datacenters/" + unknown, 404, "datacenter not found"},
      {"/v1/noc/clusters/x", 400, "bad cluster id"},
      {"/v1/noc/clusters/" + unknown, 404, "cluster not found"},
  };
  for (const Case& c : cases) {
    auto res = get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    // The body is compared byte for byte: the error object as one JSON line followed by a newline.
    EXPECT_EQ(res.body, json({{"error", c.error}}).dump() + "\n") << c.path;
  }
}

// A new datacenter with one cluster and no nodes, apps or traffic; the fixture's tenant moves
// there so the tenant count is 1.
TEST_F(NocDetailBlackbox, DatacenterWithoutBrandingOrTraffic) {
  const std::string bare = sql_->value(
      "INSERT INTO datacenters (id, slug, name) VALUES (gen_random_uuid(), 'bare', 'Bare') RETURNING id");
  sql_->rows("INSERT INTO clusters (id, datacenter_id, slug) VALUES (gen_random_uuid(), $1, 'b1')", {bare});
  sql_->rows("UPDATE tenants SET datacenter_id = $1 WHERE id = $2", {bare, tenant_});
  const json dc = view("/v1/noc/datacenters/" + bare);
  // Nine top-level blocks.
  ASSERT_EQ(dc.size(), 9u) << dc;
  EXPECT_EQ(dc["slug"], "bare");
  // With no branding row, whitelabel still comes back with empty fields and verified false, not
  // null.
  EXPECT_EQ(dc["whitelabel"], json::parse(R"({"brand_name":"","domain":"","verified":false})"));
  ASSERT_EQ(dc["clusters"].size(), 1u);
  EXPECT_EQ(dc["clusters"][0]["telemetry"], "unknown");
  EXPECT_EQ(dc["clusters"][0]["nodes_total"], 0);
  const json& signals = dc["signals"];
  // With no traffic, the rate is 0 and has_traffic is false, while the average latency is null and
  // both series are empty arrays.
  EXPECT_EQ(signals.size(), 10u) << signals;
  EXPECT_EQ(signals["req_per_s_15m"], 0);
  EXPECT_EQ(signals["has_traffic"], false);
  EXPECT_TRUE(signals["avg_lat_ms_15m"].is_null());
  EXPECT_EQ(signals["traffic_series_60m"], json::array());
  EXPECT_EQ(signals["traffic_series_24h"], json::array());
  EXPECT_EQ(signals["tenants"], 1);
  EXPECT_TRUE(signals["queue_oldest_at"].is_null());
  EXPECT_EQ(dc["recent_events"], json::array());
  EXPECT_EQ(dc["recent_rollouts"], json::array());
}

TEST_F(NocDetailBlackbox, ClusterBlocksOverSeededRows) {
  testsupport::Sql& sql = *sql_;
  const std::string web = testsupport::insertApp(sql, tenant_, {.slug = "web"});
  const std::string store = testsupport::insertApp(sql, tenant_, {.slug = "store", .flag = "is_s3_pool"});
  const std::string node = sql.value(
      "INSERT INTO nodes (id, hostname, status, cluster_id) VALUES (gen_random_uuid(), 'h1', 'ready', $1) "
      "RETURNING id",
      {kDefaultCluster});
  const std::string routed = testsupport::insertDeployment(
      sql, {.appID = web, .tenantID = tenant_, .vmIP = "10.1.0.2", .nodeID = node});
  // Placed on the node but given no VM address, so it reserves resources without adding a route.
  testsupport::insertDeployment(sql, {.appID = web, .tenantID = tenant_, .nodeID = node});
  // Backs the S3 pool below; it has no VM address, so the service shows has_vm false.
  const std::string pool = testsupport::insertDeployment(sql, {.appID = store, .tenantID = tenant_});
  sql.rows(
      "INSERT INTO s3_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, deployment_id, "
      "admin_token) VALUES (gen_random_uuid(), $1, $2, 'garage-main', 'v1', 'garage', 1024, 'ready', $3, 'x')",
      {store, tenant_, pool});
  testsupport::insertVolume(sql, tenant_, web, "ready");
  const std::string gone = testsupport::insertVolume(sql, tenant_, web, "deleted");
  // The deleted volume gets 512 MiB and the ready one 1024: count and size_mb cover only the ready
  // volume, while by_status counts both.
  sql.rows("UPDATE volumes SET size_mb = CASE WHEN id = $1 THEN 512 ELSE 1024 END", {gone});
  // One allocation in each of a /24, a /16 and a /31.
  const std::vector<std::string> pools = {"10.8.0.0/24", "10.9.0.0/16", "10.7.0.0/31"};
  // Each pool gets one /30 link, so capacity is the pool's size in /30 blocks: a /24 holds 256/4 =
  // 64, a /16 holds 65536/4 = 16384, and a /31 holds 2/4, which rounds down to 0.
  for (std::size_t i = 0; i < pools.size(); ++i) {
    // Stopped deployments, so the allocations add no routes.
    const std::string d = testsupport::insertDeployment(sql, {.appID = web, .tenantID = tenant_, .status = "stopped"});
    const std::string n = std::to_string(i);
    sql.rows(
        "INSERT INTO vm_network_allocations (deployment_id, pool, block_index, link, host_ip, guest_ip, cluster_id) "
        "VALUES ($1, $2::cidr, 0, ('172.16.' || $3 || '.0/30')::cidr, ('172.16.' || $3 || '.1')::inet, "
        "('172.16.' || $3 || '.2')::inet, $4)",
        {d, pools[i], n, kDefaultCluster});
  }

  // Nineteen top-level blocks.
  const json c = view(std::string("/v1/noc/clusters/") + kDefaultCluster);
  ASSERT_EQ(c.size(), 19u) << c;
  EXPECT_EQ(c["datacenter"], json({{"id", kDefaultDatacenter}, {"slug", "default"}}));
  // Pools are listed in the order of their text, not in the order they were inserted.
  EXPECT_EQ(c["ipam"], json::parse(R"([{"pool":"10.7.0.0/31","used_blocks":1,"capacity_blocks":0},
                                        {"pool":"10.8.0.0/24","used_blocks":1,"capacity_blocks":64},
                                        {"pool":"10.9.0.0/16","used_blocks":1,"capacity_blocks":16384}])"));
  EXPECT_EQ(c["volumes"], json::parse(R"({"count":1,"size_mb":1024,"by_status":{"deleted":1,"ready":1}})"));
  EXPECT_EQ(c["services"], json::parse(R"([{"kind":"s3","slug":"pool","status":"ready","has_vm":false,
                                            "replica":false}])"));
  // The running deployment without an address is neither counted nor listed.
  EXPECT_EQ(c["routes"], 1);
  // Only the deployment with a VM address is routed, with port 8080 on that address as its
  // upstream.
  EXPECT_EQ(c["routes_list"], json::parse(R"([{"host":"web-acme.quorvel.local","upstream":"10.1.0.2:8080"}])"));
  ASSERT_EQ(c["hosts"].size(), 1u);
  EXPECT_EQ(c["hosts"][0]["hostname"], "h1");
  EXPECT_EQ(c["hosts"][0]["telemetry"], "unknown");
  EXPECT_EQ(c["hosts"][0]["capacity"], "eyJtYXhfdm1zIjogOH0=");  // {"max_vms": 8}
  // The two deployments placed on h1 carry no size of their own, so each reserves the app's 512
  // MiB and 2 vCPUs: 1024 and 4.
  EXPECT_EQ(c["host_resources"][node], json::parse(R"({"reserved_mem_mib":1024,"reserved_vcpus":4})"));
  bool listed = false;
  // The order of the deployments is not asserted, so the test only checks that the routed one
  // appears somewhere in the list.
  for (const json& d : c["deployments"]) listed = listed || d["id"] == routed;
  EXPECT_TRUE(listed) << c["deployments"];
}

}  // namespace
}  // namespace quorvel
