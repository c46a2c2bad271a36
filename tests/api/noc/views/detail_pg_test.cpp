// The detail views' per-node and per-service blocks against a real
// database, in process through the route table: which rows each block
// takes and how it groups them.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/api/noc/records_fixture.h"
#include "tests/support/deploy_fixtures.h"
#include "tests/support/sql.h"

namespace quorvel::api::noc::views {
namespace {

// Adds a tenant in the default datacenter with one app, web, and helpers that place nodes,
// deployments and VM samples in the default cluster.
class NocDetail : public NocRecordsTest {
 protected:
  void SetUp() override {
    NocRecordsTest::SetUp();
    // A second SQL handle on the same database, used by the shared insert helpers.
    fixtures_ = std::make_unique<testsupport::Sql>(db_.tdb.url());
    // The tenant is put in the default datacenter so its apps and counts land in the view under
    // test.
    tenant_ = one(
        "INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id) VALUES (gen_random_uuid(), 'Acme', "
        "'acme', '\\x00', $1) RETURNING id",
        {kDefaultDatacenter});
    app_ = testsupport::insertApp(*fixtures_, tenant_, testsupport::AppSpec{.slug = "web"});
  }

  std::string node(const std::string& hostname) {
    return one("INSERT INTO nodes (id, hostname, status, cluster_id) VALUES (gen_random_uuid(), $1, 'ready', $2) "
               "RETURNING id",
               {hostname, kDefaultCluster});
  }
  // An empty app means the fixture's web app, and std::nullopt leaves the deployment on no node.
  std::string deployment(const std::string& status, std::optional<std::string> node, std::string app = "") {
    return testsupport::insertDeployment(*fixtures_, {.appID = app.empty() ? app_ : app,
                                                      .tenantID = tenant_,
                                                      .status = status,
                                                      .nodeID = std::move(node)});
  }
  // A VM sample of the deployment, that many minutes old.
  void sample(const std::string& deployment, int minutesAgo, double cpu, int memUsed) {
    // The samples are tied to the deployment through vm_id, which is derived from the deployment's
    // own id.
    sql("UPDATE deployments SET vm_id = 'vm-' || id WHERE id = $1", {deployment});
    sql("INSERT INTO vm_metrics (vm_id, ts, cpu_pct, mem_used_mib) "
        "VALUES ('vm-' || $1, now() - make_interval(mins => $2::int), $3::float8, $4::int)",
        {deployment, minutesAgo, cpu, memUsed});
  }
  // EXPECT rather than ASSERT lets the body be returned even when the status is wrong, so the
  // caller's comparison still prints it.
  json cluster() {
    auto res = noc("GET", std::string("/v1/noc/clusters/") + kDefaultCluster, session(observer_));
    EXPECT_EQ(res.status, 200) << res.body;
    return bodyOf(res);
  }

  std::unique_ptr<testsupport::Sql> fixtures_;
  std::string tenant_, app_;
};

// The idle node has neither reservations nor samples, so it gets no entry in the map.
TEST_F(NocDetail, HostResourcesGroupReservationsAndSamplesByNode) {
  const std::string reserved = node("reserved"), sampled = node("sampled"), both = node("both");
  node("idle");
  // Reservations: only placed deployments count, a deployment's own size
  // before its application's.
  const std::string sized = deployment("running", reserved);
  // With vcpus NULL, only the memory is overridden: reserved gets 2048 plus the booting
  // deployment's 512, and 2 plus 2 vCPUs; the stopped one adds nothing.
  sql("UPDATE deployments SET memory_mib = 2048, vcpus = NULL WHERE id = $1", {sized});
  deployment("booting", reserved);
  deployment("stopped", reserved);
  // Running but on no node, so it reserves nothing anywhere.
  deployment("running", std::nullopt);
  // Samples: any status of deployment, only the last 15 minutes.
  const std::string stopped = deployment("stopped", sampled);
  // Only the 1- and 5-minute samples are in the window: cpu (10+30)/2 = 20 and mem (100+300)/2 =
  // 200; the 30-minute sample is dropped.
  sample(stopped, 1, 10, 100);
  sample(stopped, 5, 30, 300);
  sample(stopped, 30, 90, 900);
  const std::string busy = deployment("running", both);
  sample(busy, 2, 50, 256);
  // Sampled but on no node, so its sample appears under no host.
  const std::string floating = deployment("stopped", std::nullopt);
  sample(floating, 1, 99, 999);

  const json resources = cluster()["host_resources"];
  EXPECT_EQ(resources, json({
                           {reserved, {{"reserved_mem_mib", 2048 + 512}, {"reserved_vcpus", 2 + 2}}},
                           {sampled, {{"cpu_pct_15m", 20.0}, {"mem_used_mib_15m", 200.0}}},
                           {both,
                            {{"reserved_mem_mib", 512},
                             {"reserved_vcpus", 2},
                             {"cpu_pct_15m", 50.0},
                             {"mem_used_mib_15m", 256.0}}},
                       }))
      << resources;
}

// Storage is absent here; the test checks that databases come before caches and caches before
// secrets.
TEST_F(NocDetail, ServicesListDatabasesCachesSecretsAndStorageInThatOrder) {
  const std::string dbApp = testsupport::insertApp(*fixtures_, tenant_, {.slug = "pg", .flag = "is_database"});
  const std::string elsewhere =
      testsupport::insertApp(*fixtures_, tenant_, {.slug = "far", .flag = "is_database", .clusterID = kOtherCluster});
  const std::string primary = auth::newUUID();
  // Only main has a vm_ip, so has_vm is true for it alone; main-r is a replica of it; a-gone is
  // deleted and far belongs to an app in the other cluster, so neither is listed.
  sql("INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, db_user, db_password, "
      "db_name, vm_ip, replica_of) VALUES "
      "($4, $1, $2, 'main', '16', 'pg', 1, 'running', 'u', 'p', 'd', '10.0.0.9', NULL), "
      "(gen_random_uuid(), $1, $2, 'main-r', '16', 'pg', 1, 'running', 'u', 'p', 'd', NULL, $4), "
      "(gen_random_uuid(), $1, $2, 'a-gone', '16', 'pg', 1, 'deleted', 'u', 'p', 'd', NULL, NULL), "
      "(gen_random_uuid(), $1, $3, 'far', '16', 'pg', 1, 'running', 'u', 'p', 'd', NULL, NULL)",
      {tenant_, dbApp, elsewhere, primary});
  const std::string cacheApp = testsupport::insertApp(*fixtures_, tenant_, {.slug = "kv", .flag = "is_cache"});
  sql("INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, status, password) "
      "VALUES (gen_random_uuid(), $1, $2, 'sessions', '7', 'valkey', 1, 'provisioning', 'p')",
      {tenant_, cacheApp});
  const std::string secretsApp = testsupport::insertApp(*fixtures_, tenant_, {.slug = "bao", .flag = "is_secrets"});
  // The secrets pool has both a deployment and a vm_ip, and is listed with has_vm true.
  const std::string secretsVM = deployment("running", std::nullopt, secretsApp);
  sql("INSERT INTO secrets_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, deployment_id, vm_ip) "
      "VALUES (gen_random_uuid(), $1, $2, 'vault-1', '2', 'bao', 1, 'running', $3, '10.0.0.7')",
      {secretsApp, tenant_, secretsVM});

  const json services = cluster()["services"];
  EXPECT_EQ(services, json::parse(R"([
    {"kind":"database","slug":"main","status":"running","has_vm":true,"replica":false},
    {"kind":"database","slug":"main-r","status":"running","has_vm":false,"replica":true},
    {"kind":"cache","slug":"sessions","status":"provisioning","has_vm":false,"replica":false},
    {"kind":"secrets","slug":"vault-1","status":"running","has_vm":true,"replica":false}])"))
      << services;
}

TEST_F(NocDetail, DatacenterSignalsCountWhatBelongsToIt) {
  const std::string running = deployment("running", std::nullopt);
  deployment("failed", std::nullopt);
  // Only the pending task counts toward the queue, and its fixed created_at becomes
  // queue_oldest_at.
  sql("INSERT INTO tasks (id, deployment_id, node_id, type, status, payload, created_at) VALUES "
      "(gen_random_uuid(), $1, $2, 'boot_vm', 'pending', '{}', '2026-01-02T03:04:05Z'), "
      "(gen_random_uuid(), $1, $2, 'boot_vm', 'succeeded', '{}', now())",
      {running, node("q1")});
  // Events are listed newest first, and each payload comes back base64-encoded.
  sql("INSERT INTO events (id, tenant_id, type, payload, created_at) VALUES "
      "(gen_random_uuid(), $1, 'app_created', '{\"a\": 1}', now() - interval '1 minute'), "
      "(gen_random_uuid(), $1, 'app_deleted', '{}', now())",
      {tenant_});
  // The other datacenter's tenant and application count there, not here.
  sql("INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id) VALUES (gen_random_uuid(), 'Far', 'far', "
      "'\\x00', $1)",
      {kOtherDatacenter});
  // This app belongs to the default datacenter's tenant but sits in the other cluster, and apps
  // stays 1, so apps are counted by their cluster's datacenter.
  testsupport::insertApp(*fixtures_, tenant_, {.slug = "far", .clusterID = kOtherCluster});

  auto res = noc("GET", std::string("/v1/noc/datacenters/") + kDefaultDatacenter, session(observer_));
  ASSERT_EQ(res.status, 200) << res.body;
  const json dc = bodyOf(res);
  const json& signals = dc["signals"];
  // The count is compared with the database as text, so it holds however many tenants the fixture
  // seeds.
  EXPECT_EQ(signals["tenants"].dump(), one("SELECT count(*) FROM tenants WHERE datacenter_id = $1", {kDefaultDatacenter}));
  EXPECT_EQ(signals["apps"], 1);
  // The failed deployment is not counted.
  EXPECT_EQ(signals["deployments_running"], 1);
  EXPECT_EQ(signals["queue_pending"], 1);
  EXPECT_EQ(signals["queue_oldest_at"], "2026-01-02T03:04:05Z");
  ASSERT_EQ(dc["recent_events"].size(), 2u);
  EXPECT_EQ(dc["recent_events"][0]["type"], "app_deleted");
  EXPECT_EQ(dc["recent_events"][1]["payload"], "eyJhIjogMX0=");  // {"a": 1}
  // Only node q1 is in the default cluster.
  EXPECT_EQ(dc["clusters"][0]["nodes_total"], 1);
}

TEST_F(NocDetail, SignalsCoverTheViewedRecordOnly) {
  // A second cluster in the same datacenter: its traffic counts for the datacenter but not for the
  // default cluster.
  const std::string second = one(
      "INSERT INTO clusters (id, datacenter_id, slug) VALUES (gen_random_uuid(), $1, 'second') RETURNING id",
      {kDefaultDatacenter});
  // Growth over ten minutes: requests, timed latency sum, timed requests.
  struct Traffic {
    std::string app;
    int requests, latSum, latCount;
  };
  // Each app grows from a zero row ten minutes ago: the datacenter sees (600+1200)/600 s = 3 req/s
  // and latency (6000+600)/(600+600) = 5.5 ms; the cluster sees only web, 600/600 = 1 req/s and
  // 6000/600 = 10 ms; far is in another datacenter and is left out.
  const std::vector<Traffic> traffic = {
      {app_, 600, 6000, 600},
      {testsupport::insertApp(*fixtures_, tenant_, {.slug = "next", .clusterID = second}), 1200, 600, 600},
      {testsupport::insertApp(*fixtures_, tenant_, {.slug = "far", .clusterID = kOtherCluster}), 6000, 0, 0},
  };
  for (const Traffic& t : traffic) {
    sql("INSERT INTO app_metrics (app_id, ts, requests, lat_sum_ms, lat_count) VALUES "
        "($1, date_trunc('minute', now()) - interval '10 minutes', 0, 0, 0), "
        "($1, date_trunc('minute', now()), $2::bigint, $3::bigint, $4::bigint)",
        {t.app, t.requests, t.latSum, t.latCount});
  }

  auto dc = noc("GET", std::string("/v1/noc/datacenters/") + kDefaultDatacenter, session(observer_));
  ASSERT_EQ(dc.status, 200) << dc.body;
  const json dcSignals = bodyOf(dc)["signals"];
  EXPECT_DOUBLE_EQ(dcSignals["req_per_s_15m"].get<double>(), 3);
  EXPECT_EQ(dcSignals["has_traffic"], true);
  EXPECT_DOUBLE_EQ(dcSignals["avg_lat_ms_15m"].get<double>(), 5.5);
  // Both rows fall inside the last hour, but the 60-minute series comes back as a single point.
  ASSERT_EQ(dcSignals["traffic_series_60m"].size(), 1u) << dcSignals;
  EXPECT_DOUBLE_EQ(dcSignals["traffic_series_60m"][0]["req_per_s"].get<double>(), 3);

  const json clusterSignals = cluster()["signals"];
  EXPECT_DOUBLE_EQ(clusterSignals["req_per_s_15m"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(clusterSignals["avg_lat_ms_15m"].get<double>(), 10);
  ASSERT_EQ(clusterSignals["traffic_series_60m"].size(), 1u) << clusterSignals;
  EXPECT_DOUBLE_EQ(clusterSignals["traffic_series_60m"][0]["req_per_s"].get<double>(), 1);
  // The cluster's 24-hour series comes back empty even though the 60-minute series has a point.
  EXPECT_EQ(clusterSignals["traffic_series_24h"], json::array());
}

TEST_F(NocDetail, SearchFindsActiveAlertsNewestFirst) {
  sql("INSERT INTO alerts (id, datacenter_id, cluster_id, fingerprint, title, severity, state, last_seen_at) VALUES "
      "(gen_random_uuid(), $1, NULL, 'fp-old', 'Disk ABOVE 90%', 'warning', 'active', now() - interval '1 hour'), "
      "(gen_random_uuid(), $1, $2, 'fp-ab-new', 'Latency', 'critical', 'active', now()), "
      "(gen_random_uuid(), $1, NULL, 'fp-ab-done', 'Latency', 'critical', 'resolved', now())",
      {kDefaultDatacenter, kDefaultCluster});
  // "ab" matches fp-old through its title "Disk ABOVE 90%", so the match ignores case; the
  // resolved alert is left out.
  auto res = noc("GET", "/v1/noc/search?q=ab", session(observer_));
  ASSERT_EQ(res.status, 200) << res.body;
  json alerts = json::array();
  for (const json& found : bodyOf(res)) {
    // Only alerts are kept, since other kinds of record may also match the query.
    if (found["kind"] == "alert") alerts.push_back(found);
  }
  EXPECT_EQ(alerts, json::parse(R"([
    {"kind":"alert","id":"fp-ab-new","label":"Latency","detail":"critical","datacenter":"default",
     "datacenter_id":"00000000-0000-0000-0000-000000000001","cluster":"default",
     "cluster_id":"00000000-0000-0000-0000-000000000002"},
    {"kind":"alert","id":"fp-old","label":"Disk ABOVE 90%","detail":"warning","datacenter":"default",
     "datacenter_id":"00000000-0000-0000-0000-000000000001","cluster":"","cluster_id":""}])"))
      << alerts;
}

}  // namespace
}  // namespace quorvel::api::noc::views
