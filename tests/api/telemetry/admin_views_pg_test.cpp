// The /admin/ views through the real route table, each test on a database of
// its own (the overview counts everything there is), with rows written by SQL
// as the worker and the collector would write them.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/api/route_harness.h"
#include "tests/support/sql_worker.h"

namespace quorvel::testroutes {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The bearer every request carries; SetUp hands it to the harness as GATEWAY_TOKEN, so the admin
// routes accept exactly this value.
constexpr const char* kToken = "admin-views-token";

// Each test gets a fresh Database, a SqlWorker writing into it by URL and a Harness over the same
// pool, so rows written by SQL are the rows the routes read.
class AdminViews : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built first because the SqlWorker and the Harness below both take from it.
    db_ = std::make_unique<Database>();
    sql_ = std::make_unique<testsupport::SqlWorker>(db_->tdb.url());
    harness_ = std::make_unique<Harness>(db_->pool, std::map<std::string, std::string>{{"GATEWAY_TOKEN", kToken}});
  }

  // Sends a request with the bearer header to the public listener and returns the raw response
  // with its status unchecked. Tests that expect a failure, or compare exact bodies, call this
  // directly.
  http::Response get(const std::string& path) {
    Call c;
    c.path = path;
    c.headers = {{"Authorization", std::string("Bearer ") + kToken}};
    return harness_->call(harness_->pub, c);
  }
  // The answer parsed with its keys in the order they were written.
  OrderedJson view(const std::string& path) {
    // EXPECT rather than ASSERT, so a wrong status still returns something to compare. Parsing
    // without exceptions turns a bad body into a discarded value, so later checks fail instead of
    // throwing.
    http::Response w = get(path);
    EXPECT_EQ(w.status, 200) << path << ": " << w.body;
    return OrderedJson::parse(w.body, nullptr, false);
  }
  // Lists the keys in the order the server wrote them, which ordered_json keeps. Comparing this
  // vector catches a renamed, missing, extra or reordered field.
  static std::vector<std::string> keys(const OrderedJson& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
  }

  testsupport::SqlWorker& sql() { return *sql_; }
  std::string tenant(const std::string& slug) { return sql().insertTenant(slug); }
  std::string app(const std::string& tenantID, const std::string& slug) { return sql().insertApp(tenantID, slug); }
  // Only status, node and VM are set on the row; everything else comes from SqlWorker's
  // DeploymentRow defaults.
  std::string deployment(const std::string& appID, const std::string& status, testsupport::SqlParam nodeID = {},
                         testsupport::SqlParam vmID = {}) {
    testsupport::SqlWorker::DeploymentRow row;
    row.status = status;
    row.nodeID = std::move(nodeID);
    row.vmID = std::move(vmID);
    return sql().insertDeployment(appID, row);
  }
  void ageRow(const std::string& table, const std::string& id, const std::string& interval) {
    // The table name is spliced into the text because it cannot be a parameter, so callers pass
    // fixed names only. For example, "1 day" moves created_at a day back, which puts the row last
    // in a newest-first list.
    sql().query("UPDATE " + table + " SET created_at = now() - $2::interval WHERE id = $1", {id, interval});
  }

  std::unique_ptr<Database> db_;
  std::unique_ptr<testsupport::SqlWorker> sql_;
  std::unique_ptr<Harness> harness_;
};

TEST_F(AdminViews, OverviewOfAnEmptyDatacenter) {
  const OrderedJson got = view("/admin/overview");
  // An exact key list, so last_backup_age_s is absent here, where no database has a backup time.
  EXPECT_EQ(keys(got), (std::vector<std::string>{"tenants", "nodes", "deployments", "databases", "caches", "s3",
                                                 "secrets_pools", "s3_pools", "pending_tasks", "running_vms"}));
  // The platform's own tenant is the one row a new database holds.
  EXPECT_EQ(got["tenants"], 1);
  // Dumping the ordered object pins both every count and the order the server writes the keys in.
  EXPECT_EQ(got["nodes"].dump(), R"({"dead":0,"draining":0,"ready":0})");
  EXPECT_EQ(got["deployments"].dump(),
            R"({"booting":0,"failed":0,"health_healthy":0,"health_unhealthy":0,"health_unknown":0,"pending":0,)"
            R"("running":0,"scheduled":0,"stopped":0,"stopping":0})");
  // These three service tables share one set of status keys; s3 and secrets_pools differ and are
  // checked separately.
  for (const char* service : {"databases", "caches", "s3_pools"})
    EXPECT_EQ(got[service].dump(), R"({"degraded":0,"provisioning":0,"running":0})") << service;
  EXPECT_EQ(got["s3"].dump(), R"({"degraded":0,"provisioning":0,"ready":0})");
  EXPECT_EQ(got["secrets_pools"].dump(), R"({"degraded":0,"provisioning":0,"running":0,"sealed":0})");
  EXPECT_EQ(got["pending_tasks"], 0);
  EXPECT_EQ(got["running_vms"], 0);
}

TEST_F(AdminViews, OverviewCountsWhatItsKeysSay) {
  // Status "new" is none of the node keys, so only n-ready shows in the counts.
  sql().insertNode("n-new", "new");
  const std::string ready = sql().insertNode("n-ready", "ready");
  const std::string t = tenant("acme");
  const std::string web = app(t, "web");
  // Two running deployments (health unknown and unhealthy) and one stopped one marked healthy. The
  // stopped one must not reach health_healthy.
  deployment(web, "running");  // health unknown
  const std::string sick = deployment(web, "running");
  sql().query("UPDATE deployments SET health = 'unhealthy' WHERE id = $1", {sick});
  const std::string stopped = deployment(web, "stopped");
  sql().query("UPDATE deployments SET health = 'healthy' WHERE id = $1", {stopped});
  sql().insertTask(ready, "boot_vm");
  const std::string dbApp = app(t, "pg");
  // A deleted database counts under no status key, yet its backup time still drives
  // last_backup_age_s.
  const std::string gone = sql().insertServiceRow("databases", dbApp, std::nullopt, "deleted");
  sql().query("UPDATE databases SET last_backup_at = now() - interval '90 seconds' WHERE id = $1", {gone});
  // A degraded pool that is also sealed is counted under both degraded and sealed.
  const std::string pool = sql().insertServiceRow("secrets_pools", app(t, "vault"), std::nullopt, "degraded");
  sql().query("UPDATE secrets_pools SET sealed = true WHERE id = $1", {pool});

  const OrderedJson got = view("/admin/overview");
  EXPECT_EQ(got["nodes"].dump(), R"({"dead":0,"draining":0,"ready":1})");
  EXPECT_EQ(got["deployments"]["running"], 2);
  EXPECT_EQ(got["deployments"]["stopped"], 1);
  EXPECT_EQ(got["deployments"]["health_unknown"], 1);
  EXPECT_EQ(got["deployments"]["health_unhealthy"], 1);
  EXPECT_EQ(got["deployments"]["health_healthy"], 0) << "only running deployments count by health";
  EXPECT_EQ(got["secrets_pools"].dump(), R"({"degraded":1,"provisioning":0,"running":0,"sealed":1})");
  EXPECT_EQ(got["databases"].dump(), R"({"degraded":0,"provisioning":0,"running":0})");
  EXPECT_EQ(got["pending_tasks"], 1);
  EXPECT_EQ(got["running_vms"], 2);
  // The key is appended after the fixed ones only when a backup time exists. The 90–91 s window
  // allows for the time between the UPDATE and the request.
  ASSERT_TRUE(got.contains("last_backup_age_s")) << got.dump();
  EXPECT_EQ(keys(got).back(), "last_backup_age_s");
  EXPECT_GE(got["last_backup_age_s"].get<double>(), 90.0);
  EXPECT_LT(got["last_backup_age_s"].get<double>(), 91.0);
}

// A statement that fails costs its own count (overview) or the whole answer
// (lists), never a partial one.
TEST_F(AdminViews, AFailingStatementReadsZeroOrFailsTheList) {
  sql().insertTask(sql().insertNode("n1"), "boot_vm");
  // Renaming the table makes every statement on tasks fail while the other tables stay readable.
  sql().query("ALTER TABLE tasks RENAME TO tasks_elsewhere");

  const OrderedJson overview = view("/admin/overview");
  // The overview still answers 200: the failed count reads 0 and the node count from its own
  // statement survives.
  EXPECT_EQ(overview["pending_tasks"], 0);
  EXPECT_EQ(overview["nodes"]["ready"], 1);

  const http::Response tasks = get("/admin/tasks");
  // A list with a failing statement answers 500 with the generic body and no rows.
  EXPECT_EQ(tasks.status, 500);
  EXPECT_EQ(tasks.body, errBody("internal error"));
}

TEST_F(AdminViews, TenantsWithTheirFigures) {
  const std::string t = tenant("acme");
  // The limits written as '{}' come back as the string pinned below, not as a JSON object.
  sql().query("UPDATE tenants SET limits = '{}' WHERE id = $1", {t});
  app(t, "web");
  // A cache whose VM was sampled three times: the newest sample with a
  // figure counts, a newer one without a figure does not.
  const std::string cacheApp = app(t, "kv");
  // This deployment has no node but the VM id vm-kv, which is what ties the cache to its
  // vm_metrics samples.
  const std::string cacheDeployment = deployment(cacheApp, "running", std::nullopt, std::string("vm-kv"));
  sql().insertServiceRow("caches", cacheApp, cacheDeployment, "running");
  // Samples of 10, 37 and NULL, oldest first; the expected 37 shows that the NULL row, though
  // newest, is skipped.
  sql().query(
      "INSERT INTO vm_metrics (vm_id, ts, cache_used_memory_mib) VALUES"
      " ('vm-kv', now() - interval '3 minutes', 10), ('vm-kv', now() - interval '2 minutes', 37),"
      " ('vm-kv', now() - interval '1 minute', NULL)");
  const std::string bucketPool = sql().insertServiceRow("s3_pools", app(t, "s3"), std::nullopt, "running");
  for (const char* status : {"ready", "deleted"}) {
    // The status string doubles as slug and name, keeping the two rows distinct. Each bucket holds
    // 1,048,575 bytes, one short of a MiB.
    sql().query(
        "INSERT INTO s3_buckets (id, tenant_id, pool_id, slug, name, status, usage_bytes)"
        " VALUES (gen_random_uuid(), $1, $2, $3, $3, $3, 1048575)",
        {t, bucketPool, status});
  }
  const std::string older = tenant("older");
  // Aged a day, so under newest-first ordering this tenant ends the list and acme, the newest,
  // heads it.
  ageRow("tenants", older, "1 day");

  const OrderedJson got = view("/admin/tenants");
  ASSERT_TRUE(got.is_array()) << got.dump();
  ASSERT_GE(got.size(), 2u);
  const OrderedJson& acme = got[0];
  EXPECT_EQ(keys(acme), (std::vector<std::string>{"id", "name", "slug", "limits", "created_at", "apps",
                                                  "deployments_running", "databases_running", "caches_running",
                                                  "caches_memory_mib", "caches_used_memory_mib", "buckets_running",
                                                  "storage_used_mib"}));
  EXPECT_EQ(acme["id"], t);
  EXPECT_EQ(acme["limits"], "e30=");
  EXPECT_EQ(acme["apps"], 3);
  EXPECT_EQ(acme["deployments_running"], 1);
  EXPECT_EQ(acme["caches_running"], 1);
  EXPECT_EQ(acme["caches_memory_mib"], 256);
  EXPECT_EQ(acme["caches_used_memory_mib"], 37);
  EXPECT_EQ(acme["buckets_running"], 1);
  // Both buckets together exceed a MiB, so a 0 also shows the deleted bucket's bytes are not
  // added.
  EXPECT_EQ(acme["storage_used_mib"], 0) << "1,048,575 bytes is less than a MiB";
  // The platform's own tenant, made with the database, sits between the two.
  EXPECT_EQ(got.back()["slug"], "older");
  EXPECT_EQ(got.back()["caches_used_memory_mib"], 0);
  EXPECT_EQ(got.back()["apps"], 0);
}

TEST_F(AdminViews, AppsShowTheirNewestDeployment) {
  const std::string t = tenant("acme");
  const std::string idle = app(t, "idle");
  const std::string web = app(t, "web");
  // Idle is older, so web leads. Web's stopped deployment is ten minutes older than its running
  // one, so the newest deployment gives status running and health unknown.
  ageRow("apps", idle, "1 hour");
  const std::string old = deployment(web, "stopped");
  ageRow("deployments", old, "10 minutes");
  deployment(web, "running");

  const OrderedJson got = view("/admin/apps");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["slug"], "web");
  EXPECT_EQ(got[0]["status"], "running");
  EXPECT_EQ(got[0]["health"], "unknown");
  EXPECT_EQ(got[0]["tenant_slug"], "acme");
  EXPECT_EQ(got[1]["slug"], "idle");
  // Idle has no deployment, so status and health are absent from its keys rather than null.
  EXPECT_EQ(keys(got[1]), (std::vector<std::string>{"id", "name", "slug", "image", "port", "memory_mib", "vcpus",
                                                    "restart_policy", "is_database", "tenant_slug", "created_at"}));
}

TEST_F(AdminViews, ListsAreCappedNewestFirst) {
  const std::string web = app(tenant("acme"), "web");
  // 250 deployments created 1 to 250 seconds back, each second apart, so order and the cap are
  // both observable.
  sql().query(
      "INSERT INTO deployments (id, app_id, tenant_id, image, created_at)"
      " SELECT gen_random_uuid(), a.id, a.tenant_id, a.image, now() - make_interval(secs => g)"
      " FROM apps a, generate_series(1, 250) g WHERE a.id = $1",
      {web});
  const OrderedJson got = view("/admin/deployments");
  // The list stops at 200 rows.
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(keys(got[0]), (std::vector<std::string>{"id", "status", "attempts", "health", "app_slug", "tenant_slug",
                                                    "created_at", "updated_at"}))
      << "vm_id, vm_ip and error are left out when absent";
  // All timestamps share one format, so string order here is time order: the first row is the
  // newest.
  EXPECT_GT(got[0]["created_at"].get<std::string>(), got[199]["created_at"].get<std::string>());
}

TEST_F(AdminViews, CachesNeedingAttentionComeFirst) {
  const std::string t = tenant("acme");
  const std::string runningApp = app(t, "fresh");
  const std::string node = sql().insertNode("n1");
  const std::string d = deployment(runningApp, "running", node, std::string("vm-fresh"));
  const std::string running = sql().insertServiceRow("caches", runningApp, d, "running");
  sql().query("UPDATE caches SET port = 6400 WHERE id = $1", {running});
  const std::string degraded = sql().insertServiceRow("caches", app(t, "old"), std::nullopt, "degraded");
  // Aged a year but degraded, it still comes before the fresh running cache, so status ranks above
  // age.
  ageRow("caches", degraded, "1 year");

  const OrderedJson got = view("/admin/caches");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["id"], degraded);
  // Port is present as null, while node_id and vm_id are left out for a cache without a
  // deployment.
  EXPECT_TRUE(got[0]["port"].is_null());
  EXPECT_EQ(keys(got[0]), (std::vector<std::string>{"id", "slug", "version", "size_mb", "status", "port", "created_at",
                                                    "tenant_slug"}));
  EXPECT_EQ(got[1]["id"], running);
  EXPECT_EQ(got[1]["port"], 6400);
  EXPECT_EQ(got[1]["node_id"], node);
  EXPECT_EQ(got[1]["vm_id"], "vm-fresh");
}

TEST_F(AdminViews, AlertsOfEveryTenant) {
  const std::string t = tenant("acme");
  // Three events, one without a tenant; cache_created is not expected back, so only some event
  // types count as alerts.
  sql().query(
      "INSERT INTO events (id, tenant_id, type, payload, created_at) VALUES"
      " (gen_random_uuid(), $1, 'cache_failover', '{\"b\": [1, 2], \"a\": \"x\"}', now() - interval '1 minute'),"
      " (gen_random_uuid(), NULL, 'secrets_pool_sealed', '{}', now()),"
      " (gen_random_uuid(), $1, 'cache_created', '{}', now())",
      {t});
  const OrderedJson got = view("/admin/alerts");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  EXPECT_EQ(got[0]["type"], "secrets_pool_sealed");
  // An event with a NULL tenant has its tenant_id key omitted, not null.
  EXPECT_FALSE(got[0].contains("tenant_id"));
  EXPECT_EQ(got[1]["type"], "cache_failover");
  EXPECT_EQ(got[1]["tenant_id"], t);
  // Converting to plain Json sorts the keys, so the payload compares by content whatever order the
  // server kept.
  EXPECT_EQ(Json(got[1]["payload"]), Json::parse(R"({"a":"x","b":[1,2]})"));
}

TEST_F(AdminViews, MetricsPerInstantPerNodeAndPerMinute) {
  const std::string t = tenant("acme");
  const std::string a = app(t, "a");
  const std::string b = app(t, "b");
  const std::string node = sql().insertNode("n1");
  // Two VMs on the node and one VM whose deployment has no node; the unplaced VM must appear
  // nowhere under nodes.
  deployment(a, "running", node, std::string("vm-1"));
  deployment(b, "running", node, std::string("vm-2"));
  deployment(b, "running", std::nullopt, std::string("vm-unplaced"));
  // Two instants a minute apart, well inside the window, on a minute's start.
  const std::string base = "date_trunc('minute', now()) - interval '10 minutes'";
  sql().query("INSERT INTO app_metrics (app_id, ts, requests, errors) VALUES"
              " ($1, " + base + ", 10, 1), ($2, " + base + ", 20, 2),"
              " ($1, " + base + " + interval '1 minute', 15, 1), ($2, " + base + " + interval '1 minute', 30, 4)",
              {a, b});
  sql().query("INSERT INTO vm_metrics (vm_id, ts, vcpus, mem_mib, mem_used_mib, cpu_pct, disk_used_pct) VALUES"
              " ('vm-1', " + base + ", 2, 512, 100, 10.5, 20.25),"
              " ('vm-1', " + base + " + interval '30 seconds', 2, 512, 200, 30.5, 40.25),"
              " ('vm-2', " + base + " + interval '30 seconds', 4, 1024, 300, 50.5, 60.25),"
              " ('vm-unplaced', " + base + ", 8, 8192, 8000, 99, 99)");

  // Parsed without a status check; an error body fails is_object below.
  const Json got = Json::parse(get("/admin/metrics").body, nullptr, false);
  ASSERT_TRUE(got.is_object());
  const Json traffic = got["traffic"];
  ASSERT_EQ(traffic.size(), 2u) << got.dump();
  // Per instant the apps are summed: 10+20=30 requests and 1+2=3 errors; a minute later 15+30=45
  // and 1+4=5.
  EXPECT_EQ(traffic[0][1], 30);
  EXPECT_EQ(traffic[0][2], 3);
  EXPECT_EQ(traffic[1][1], 45);
  EXPECT_EQ(traffic[1][2], 5);
  // Instants are in milliseconds, so one minute apart is 60000.
  EXPECT_EQ(traffic[1][0].get<long long>() - traffic[0][0].get<long long>(), 60000);

  ASSERT_EQ(got["nodes"].size(), 1u) << "the unplaced VM belongs to no node: " << got.dump();
  // Each VM's newest sample counts: vcpus 2+4=6, mem 512+1024=1536, used 200+300=500. The
  // percentages are averaged: cpu (30.5+50.5)/2=40.5 and disk (40.25+60.25)/2=50.25.
  EXPECT_EQ(got["nodes"][node], (Json{{"vms", 2}, {"vcpus", 6}, {"mem_mib", 1536}, {"mem_used_mib", 500},
                                     {"cpu_pct", 40.5}, {"disk_used_pct", 50.25}}));

  const Json series = got["node_series"][node];
  ASSERT_EQ(series.size(), 1u) << got.dump();
  // The minute bucket starts at the same millisecond as the first traffic instant.
  EXPECT_EQ(series[0][0], traffic[0][0]);
  // Three samples in the minute: averages ×100 truncated, memory summed per sample.
  EXPECT_EQ(series[0], (Json{traffic[0][0], 3050, 600, 2048, 4025}));
  EXPECT_EQ(got["node_series"].size(), 1u);
}

TEST_F(AdminViews, EmptyListsAndMetrics) {
  // Tenants and overview are left out because the platform's own tenant is always present.
  for (const char* path : {"/admin/apps", "/admin/deployments", "/admin/tasks", "/admin/volumes", "/admin/caches",
                           "/admin/alerts"}) {
    const http::Response w = get(path);
    EXPECT_EQ(w.status, 200) << path;
    // Empty lists serialize as [] followed by the newline that every body ends with.
    EXPECT_EQ(w.body, "[]\n") << path;
  }
  // Metrics keeps all three members when empty, each as an empty array or object.
  EXPECT_EQ(get("/admin/metrics").body, "{\"traffic\":[],\"nodes\":{},\"node_series\":{}}\n");
}

}  // namespace
}  // namespace quorvel::testroutes
