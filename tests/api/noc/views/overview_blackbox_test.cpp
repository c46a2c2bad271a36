// The NOC overview through the real binary: its six sections over a seeded
// database, and a section that fails beside the ones that still answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/api/noc/views/views_blackbox.h"

namespace quorvel {
namespace {

using nlohmann::json;

// Adds only the shared timestamp check to the operator-views base. The base starts the server,
// seeds the Acme tenant and supplies view().
class NocOverviewBlackbox : public testsupport::OperatorViewsBlackbox {
 protected:
  // Every section carries the same whole-second time of the request.
  static void expectOneAt(const json& overview) {
    // An ASSERT leaves only this helper, so the caller's later expectations still run after a
    // non-object answer.
    ASSERT_TRUE(overview.is_object()) << overview;
    // The datacenter section's time is the reference. The regex requires a four-digit year, a T
    // separator, whole seconds and a trailing Z.
    const std::string at = overview["datacenter"]["at"];
    EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << at;
    // Every section must carry this same at, including one that failed, as the empty-datacenter
    // test relies on.
    for (const char* section : {"datacenter", "clusters", "workloads", "incidents", "alerts", "versions"}) {
      EXPECT_EQ(overview[section]["at"], at) << section;
    }
  }
};

TEST_F(NocOverviewBlackbox, SummarisesTheLocalDatabase) {
  // This first read comes before any seeding, so only the migrated default datacenter and cluster
  // and the fixture's tenant exist.
  const json seeded = view("/v1/noc/overview");
  expectOneAt(seeded);
  EXPECT_EQ(seeded["datacenter"],
            json({{"data",
                   {{"id", kDefaultDatacenter},
                    {"slug", "default"},
                    {"name", "Default"},
                    {"status", "active"},
                    {"control_plane_datacenter", ""}}},
                  {"at", seeded["datacenter"]["at"]}}));
  // With no alerts the severity map is empty rather than listing zeros. With no hosts, versions
  // gives sample null instead of an empty list.
  EXPECT_EQ(seeded["alerts"]["data"], json::parse(R"({"active_total":0,"active_by_severity":{}})"));
  EXPECT_EQ(seeded["versions"]["data"], json::parse(R"({"drifted":0,"hosts":0,"sample":null})"));
  EXPECT_EQ(seeded["incidents"]["data"], json::parse(R"({"open":0,"acknowledged":0,"resolved":0})"));

  // A cluster whose nodes are ready, draining and dead: the dead one's load
  // is left out, its heartbeat is not.
  const std::string cluster = sql_->value(
      "INSERT INTO clusters (id, datacenter_id, slug, name, region) VALUES (gen_random_uuid(), $1, 'mixed', "
      "'Mixed', 'eu') RETURNING id",
      {kDefaultDatacenter});
  // Vms and capacity sum over ready and draining nodes only: vms 2+3=5 and capacity 10+5=15. The
  // dead node's 7 and 100 are dropped, but it still counts in nodes_other. The ready node's
  // ten-minute-old heartbeat makes telemetry stale.
  sql_->rows(
      "INSERT INTO nodes (id, hostname, status, cluster_id, vms_count, capacity, last_seen_at) VALUES "
      "(gen_random_uuid(), 'n-ready', 'ready', $1, 2, '{\"max_vms\": 10}', now() - interval '10 minutes'), "
      "(gen_random_uuid(), 'n-draining', 'draining', $1, 3, '{\"max_vms\": 5}', NULL), "
      "(gen_random_uuid(), 'n-dead', 'dead', $1, 7, '{\"max_vms\": 100}', NULL)",
      {cluster});
  // Twenty-five drifted nodes (one that never reported a version among
  // them) and one that was never asked to change.
  sql_->rows(
      "INSERT INTO nodes (id, hostname, version_desired, version_observed) "
      "SELECT gen_random_uuid(), 'drift-' || lpad(g::text, 2, '0'), 'v2', CASE WHEN g = 3 THEN '' ELSE 'v1' END "
      "FROM generate_series(0, 24) g");
  // This node has no desired version, so it counts among hosts but not as drifted. Its name sorts
  // before drift-00, yet the sample still starts at drift-00, so it is kept out of the sample.
  sql_->rows("INSERT INTO nodes (id, hostname, version_observed) VALUES (gen_random_uuid(), 'aaa-unasked', 'v1')");
  // Only active alerts count: two warnings and one critical give a total of 3. The resolved
  // critical is left out.
  sql_->rows(
      "INSERT INTO alerts (id, datacenter_id, fingerprint, severity, state) VALUES "
      "(gen_random_uuid(), $1, 'w1', 'warning', 'active'), (gen_random_uuid(), $1, 'w2', 'warning', 'active'), "
      "(gen_random_uuid(), $1, 'c1', 'critical', 'active'), (gen_random_uuid(), $1, 'c2', 'critical', 'resolved')",
      {kDefaultDatacenter});
  // Incidents are counted by state whatever their severity, giving one open, none acknowledged and
  // two resolved.
  sql_->rows(
      "INSERT INTO incidents (id, severity, state) VALUES (gen_random_uuid(), 'info', 'open'), "
      "(gen_random_uuid(), 'warning', 'resolved'), (gen_random_uuid(), 'warning', 'resolved')");

  const json full = view("/v1/noc/overview");
  expectOneAt(full);
  const json& clusters = full["clusters"]["data"];
  ASSERT_EQ(clusters.size(), 2u) << clusters;
  EXPECT_EQ(clusters[1]["slug"], "mixed");
  // A copy is taken so that last_seen, which depends on the run's time, can be checked by type
  // only and removed before the whole object is compared.
  json mixed = clusters[1];
  EXPECT_TRUE(mixed["last_seen"].is_string());
  mixed.erase("last_seen");
  EXPECT_EQ(mixed, json({{"id", cluster},
                         {"slug", "mixed"},
                         {"name", "Mixed"},
                         {"region", "eu"},
                         {"status", "active"},
                         {"nodes_ready", 1},
                         {"nodes_draining", 1},
                         {"nodes_other", 1},
                         {"telemetry", "stale"},
                         {"vms", 5},
                         {"capacity_vms", 15},
                         {"deployments_running", 0}}));
  // No seeded node in the default cluster reports a heartbeat, so its telemetry is unknown and
  // last_seen is null.
  EXPECT_EQ(clusters[0]["telemetry"], "unknown");
  EXPECT_TRUE(clusters[0]["last_seen"].is_null());

  const json& versions = full["versions"]["data"];
  EXPECT_EQ(versions["drifted"], 25);
  // 29 = three cluster nodes + 25 drift nodes + the unasked node.
  EXPECT_EQ(versions["hosts"], 29);
  // The sample holds only 20 of the 25 drifted hosts, in hostname order drift-00 to drift-19.
  // drift-03 shows its empty observed version as "".
  ASSERT_EQ(versions["sample"].size(), 20u);
  EXPECT_EQ(versions["sample"][0], json::parse(R"({"hostname":"drift-00","desired":"v2","observed":"v1"})"));
  EXPECT_EQ(versions["sample"][3]["observed"], "");
  EXPECT_EQ(versions["sample"][19]["hostname"], "drift-19");
  EXPECT_EQ(full["alerts"]["data"], json::parse(R"({"active_total":3,"active_by_severity":{"critical":1,"warning":2}})"));
  EXPECT_EQ(full["incidents"]["data"], json::parse(R"({"open":1,"acknowledged":0,"resolved":2})"));
  // Tenants are compared with a live count rather than a fixed number.
  EXPECT_EQ(full["workloads"]["data"]["tenants"].dump(), sql_->value("SELECT count(*) FROM tenants"));
}

TEST_F(NocOverviewBlackbox, AnEmptyDatacenterTableFailsOnlyItsSection) {
  // Tenants are removed first because they hold datacenter_id references to the rows deleted next.
  sql_->rows("DELETE FROM tenants");
  sql_->rows("DELETE FROM datacenters");
  const json overview = view("/v1/noc/overview");
  expectOneAt(overview);
  const json& datacenter = overview["datacenter"];
  // A failed section holds exactly at and error, with no data key.
  EXPECT_FALSE(datacenter.contains("data")) << datacenter;
  ASSERT_TRUE(datacenter["error"].is_string()) << datacenter;
  EXPECT_FALSE(datacenter["error"].get<std::string>().empty());
  EXPECT_EQ(datacenter.size(), 2u);
  // No datacenter leaves no cluster either.
  EXPECT_TRUE(overview["clusters"].contains("data"));
  EXPECT_TRUE(overview["clusters"]["data"].is_null());
  // The remaining four sections answer normally beside the failed one.
  for (const char* section : {"workloads", "incidents", "alerts", "versions"}) {
    EXPECT_TRUE(overview[section]["data"].is_object()) << section;
    EXPECT_FALSE(overview[section].contains("error")) << section;
  }
}

}  // namespace
}  // namespace quorvel
