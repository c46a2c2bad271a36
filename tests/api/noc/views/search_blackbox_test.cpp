// The operator's search through the real binary: its bounds on the text,
// and what one search finds across hosts, applications and clusters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/api/noc/views/views_blackbox.h"
#include "tests/support/deploy_fixtures.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using nlohmann::json;

class NocSearchBlackbox : public testsupport::OperatorViewsBlackbox {};

TEST_F(NocSearchBlackbox, TextMustHoldTwoToAHundredBytes) {
  struct Case {
    std::string q;
    long status;
  };
  // The bounds apply after trimming: %20ab%20 trims to ab and passes. Length is counted in bytes,
  // so 100 x's pass and 101 fail.
  const std::vector<Case> cases = {
      {"a", 400},
      {"%20%20", 400},  // two spaces trim to nothing
      {"", 400},
      {"%20ab%20", 200},
      {std::string(100, 'x'), 200},
      {std::string(101, 'x'), 400},
  };
  for (const Case& c : cases) {
    auto res = get("/v1/noc/search?q=" + c.q);
    EXPECT_EQ(res.status, c.status) << c.q;
    if (c.status == 400) {
      EXPECT_EQ(res.errorText(), "q must be 2..100 chars") << c.q;
    }
  }
  // A missing q is refused just like an empty one.
  EXPECT_EQ(get("/v1/noc/search").status, 400);
}

TEST_F(NocSearchBlackbox, FindsHostsThenAppsThenClusters) {
  testsupport::Sql& sql = *sql_;
  const std::string cluster = sql.value(
      "INSERT INTO clusters (id, datacenter_id, slug) VALUES (gen_random_uuid(), $1, 'lab-east') RETURNING id",
      {kDefaultDatacenter});
  const std::string host = sql.value(
      "INSERT INTO nodes (id, hostname, status, cluster_id) VALUES (gen_random_uuid(), 'fab-01', 'ready', $1) "
      "RETURNING id",
      {cluster});
  const std::string app = testsupport::insertApp(sql, tenant_, {.slug = "shop"});
  sql.rows("UPDATE apps SET name = 'The CRAB Shack' WHERE id = $1", {app});
  testsupport::insertDeployment(sql, {.appID = app, .tenantID = tenant_, .status = "failed", .ageSeconds = 60});
  testsupport::insertDeployment(sql, {.appID = app, .tenantID = tenant_, .status = "booting"});
  testsupport::insertApp(sql, tenant_, {.slug = "unrelated"});

  // "ab" matches the host fab-01 by hostname, the app by its name The CRAB Shack (so case does not
  // matter), and the cluster lab-east by slug. Nothing else seeded contains "ab".
  const json found = view("/v1/noc/search?q=ab");
  ASSERT_EQ(found.size(), 3u) << found;
  EXPECT_EQ(found[0], json({{"kind", "host"},
                            {"id", host},
                            {"label", "fab-01"},
                            {"detail", "ready"},
                            {"datacenter", "default"},
                            {"datacenter_id", kDefaultDatacenter},
                            {"cluster", "lab-east"},
                            {"cluster_id", cluster}}));
  // The app's label is its slug, not the name that matched. Detail is the newer deployment's
  // status, booting, not the older failed one.
  EXPECT_EQ(found[1], json({{"kind", "app"},
                            {"id", app},
                            {"label", "shop"},
                            {"detail", "booting"},
                            {"datacenter", "default"},
                            {"datacenter_id", kDefaultDatacenter},
                            {"cluster", "default"},
                            {"cluster_id", kDefaultCluster}}));
  // A cluster result has an empty detail.
  EXPECT_EQ(found[2]["kind"], "cluster");
  EXPECT_EQ(found[2]["label"], "lab-east");
  EXPECT_EQ(found[2]["cluster_id"], cluster);
  EXPECT_EQ(found[2]["detail"], "");

  // The text is a LIKE pattern: "_" stands for one character, "%" for any run.
  EXPECT_EQ(view("/v1/noc/search?q=f_b-")[0]["label"], "fab-01");
  // %25 decodes to %, so the server sees the pattern la%st.
  EXPECT_EQ(view("/v1/noc/search?q=la%25st")[0]["label"], "lab-east");
  // No match gives an empty array, not null.
  EXPECT_EQ(view("/v1/noc/search?q=zz"), json::array());

  // Seven crab hosts plus the CRAB app: hosts are cut to five (crab-1 to crab-5) before the app is
  // appended, six results in all. A host without a cluster gets an empty cluster_id.
  sql.rows("INSERT INTO nodes (id, hostname) SELECT gen_random_uuid(), 'crab-' || g FROM generate_series(1, 7) g");
  const json capped = view("/v1/noc/search?q=crab");
  ASSERT_EQ(capped.size(), 6u) << capped;
  EXPECT_EQ(capped[4]["label"], "crab-5");
  EXPECT_EQ(capped[4]["cluster_id"], "");
  EXPECT_EQ(capped[5]["kind"], "app");
}

}  // namespace
}  // namespace quorvel
