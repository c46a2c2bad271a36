// In-process checks of the deployment life that the outside cannot see: the
// process counter of created revisions, and the served-revision query that
// both gateway feeds share.
#include <gtest/gtest.h>

#include "internal/api/counters.h"
#include "internal/api/fleet/gateway.h"
#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"

namespace quorvel::testroutes {
namespace {

// Every row the suite inserts belongs to this one tenant, so the tests share its quota and its
// apps.
const char* const kTenant = "5a0d3c1e-0000-4000-8000-000000000001";
// Only the hash of this key is stored; requests send it raw as a bearer token, which must hash to
// the stored value.
const char* const kAPIKey = "quorv_test_key_for_deployment_counter";

class DeploymentsPg : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so each test sees the tenant created here with a limit of four
  // VMs.
  static void SetUpTestSuite() {
    db_ = new Database();
    execBlocking(*db_->pool,
                 "INSERT INTO tenants (id, name, slug, api_key_hash, limits) VALUES ($1, 't', 't', $2, '{\"max_vms\": 4}')",
                 {kTenant, db::bytea(auth::HashToken(kAPIKey))});
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // The slug also serves as the app's name; only the flag "is_database" sets is_database, and any
  // other value leaves it false.
  static std::string app(const std::string& slug, int replicas, const std::string& flag = "") {
    std::string id = auth::newUUID();
    execBlocking(*db_->pool,
                 "INSERT INTO apps (id, tenant_id, name, slug, image, replicas, is_database) "
                 "VALUES ($1, $2, $3, $3, 'nginx:1.27', $4, $5)",
                 {id, kTenant, slug, replicas, flag == "is_database"});
    return id;
  }
  // Writes a running deployment directly with a caller-chosen revision and creation time, so tests
  // fix which instance is newest.
  static std::string running(const std::string& appID, const std::string& ip, const std::string& revision,
                             const std::string& createdAt) {
    std::string id = auth::newUUID();
    execBlocking(*db_->pool,
                 "INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_ip, revision_id, created_at) "
                 "VALUES ($1, $2, $3, 'nginx:1.27', 'running', $4, $5, $6)",
                 {id, appID, kTenant, ip, revision, createdAt});
    return id;
  }

  static Database* db_;
};

Database* DeploymentsPg::db_ = nullptr;

TEST_F(DeploymentsPg, OneCountPerCreatedRevision) {
  Harness h(db_->pool, {});
  const std::string id = app("web", 3);
  Call c;
  c.method = "POST";
  c.path = "/v1/apps/" + id + "/deployments";
  c.headers = {{"Authorization", std::string("Bearer ") + kAPIKey}};
  // The counter is process-wide and other tests may move it, so the test checks deltas from this
  // reading, not absolute values.
  const auto before = api::counters::deploymentsCreatedTotal.load();
  http::Response created = h.call(h.pub, c);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(api::counters::deploymentsCreatedTotal.load(), before + 1);
  // The quota of 4 leaves room for no second revision of three.
  http::Response refused = h.call(h.pub, c);
  EXPECT_EQ(refused.status, 429) << refused.body;
  // A refused request must leave the counter exactly one above its starting value.
  EXPECT_EQ(api::counters::deploymentsCreatedTotal.load(), before + 1);
}

TEST_F(DeploymentsPg, ServedRevisionQuery) {
  const std::string web = app("served-web", 1);
  const std::string database = app("served-db", 1, "is_database");
  const std::string r1 = auth::newUUID(), r2 = auth::newUUID(), r3 = auth::newUUID();
  // Two revisions whose newest instances were created at the same moment
  // are both served; an older one is not.
  running(web, "10.9.0.1", r1, "2026-01-01 00:00:00+00");
  // r2 and r3 share the newest timestamp and r1 is a day older, so only r2 and r3 should be
  // served.
  running(web, "10.9.0.2", r2, "2026-01-02 00:00:00+00");
  running(web, "10.9.0.3", r3, "2026-01-02 00:00:00+00");
  // The database app's only instance, which only the query without skipping returns.
  running(database, "10.9.1.1", auth::newUUID(), "2026-01-01 00:00:00+00");

  // The shared CTE text comes first; the extra filter uses $3, while $1 and $2 are the values the
  // CTE receives.
  const std::string sql = std::string("WITH ") + api::fleet::kServedDeployments +
                          " SELECT app_id::text, vm_ip FROM served WHERE app_id = ANY($3::uuid[]) ORDER BY vm_ip";
  // A Postgres array literal of both app ids, cast to uuid[] in the query.
  const std::string apps = "{" + web + "," + database + "}";
  auto served = [&](bool skipServices) {
    db::Result rows = execBlocking(*db_->pool, sql, {std::nullopt, skipServices, apps});
    std::vector<std::string> out;
    // Column 1 is vm_ip; ORDER BY vm_ip keeps the order stable for the vector comparisons.
    for (int i = 0; i < rows.rows(); ++i) out.push_back(rows.str(i, 1));
    return out;
  };
  EXPECT_EQ(served(true), (std::vector<std::string>{"10.9.0.2", "10.9.0.3"}));
  // The custom-domain feed tests no application flag.
  EXPECT_EQ(served(false), (std::vector<std::string>{"10.9.0.2", "10.9.0.3", "10.9.1.1"}));
}

}  // namespace
}  // namespace quorvel::testroutes
