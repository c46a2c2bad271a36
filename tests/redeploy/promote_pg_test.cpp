// PromoteDatabasePair against a real database: the identities the two rows
// exchange, the tasks for the node agents, and a swap that fails inside its
// transaction leaving the pair exactly as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/redeploy/redeploy.h"
#include "tests/support/pg.h"
#include "tests/support/sql_worker.h"

namespace quorvel::redeploy {
namespace {

using testsupport::SqlParam;
using testsupport::SqlWorker;

// One side of a pair: its hidden application, volume, deployment and row.
struct Side {
  // All four are ids as text from the insert helpers. deployment stays empty for a side created
  // without a deployment.
  std::string app, volume, deployment, id;
};

class Promotion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool is what the code under test uses; SqlWorker holds its own connection for setting up
    // and inspecting rows.
    pool_ = db::Connect(ctx::Context::background(), tdb_.url());
    sql_ = std::make_unique<SqlWorker>(tdb_.url());
    tenant_ = sql_->insertTenant("pairs");
    primaryNode_ = sql_->insertNode("primary-node");
    replicaNode_ = sql_->insertNode("replica-node");
  }
  // The pool is closed here, before the members are destroyed; tdb_ is declared first, so it
  // outlives pool_ and sql_.
  void TearDown() override { pool_->close(); }

  // A running database on the node; replicaOf empty for a primary.
  Side side(const std::string& slug, const std::string& node, int port, const std::string& vmIP,
            const std::string& replicaOf = "", bool deployed = true) {
    Side s;
    s.app = sql_->insertApp(tenant_, "db-" + slug);
    s.volume = sql_->insertVolume(s.app, "ready", node);
    // An undeployed side gets no deployment row, and its databases row gets NULL deployment_id and
    // vm_ip.
    if (deployed) {
      SqlWorker::DeploymentRow row;
      row.status = "running";
      row.nodeID = node;
      row.vmIP = vmIP;
      row.volumeID = s.volume;
      s.deployment = sql_->insertDeployment(s.app, row);
    }
    // NULLIF($9, '') stores an empty address as NULL, and replica_of is NULL for a primary. For
    // slug "orders" the row holds user-orders, pw-orders, name-orders and kek-orders, so each
    // swapped value shows which row it came from.
    s.id = sql_->value(
        "INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, volume_id, "
        "deployment_id, db_user, db_password, db_name, vm_ip, port, kek_id, replica_of) "
        "VALUES (gen_random_uuid(), $1, $2, $3, '16', 'postgres:16', 1024, 'running', $4, $5, $6, $7, $8, "
        "NULLIF($9, ''), $10, $11, $12) RETURNING id",
        {tenant_, s.app, slug, s.volume, deployed ? SqlParam(s.deployment) : std::nullopt, "user-" + slug,
         "pw-" + slug, "name-" + slug, deployed ? vmIP : "", std::to_string(port), "kek-" + slug,
         replicaOf.empty() ? std::nullopt : SqlParam(replicaOf)});
    return s;
  }
  void promote(const Side& replica, const Side& primary) {
    // Arguments are the replica's id then the primary's id. A failure surfaces as an exception
    // from runBlocking, which the later tests expect.
    async::runBlocking(PromoteDatabasePair(ctx::Context::background(), *pool_, replica.id, primary.id));
  }
  // slug, port, password, name, user, kek, replica_of, status, deployment, address, error of a row.
  std::vector<std::string> row(const Side& s) {
    // Each column is cast to text so every value compares as a string; a NULL comes back as
    // "<null>".
    testsupport::SqlRows r = sql_->query(
        "SELECT slug, port::text, db_password, db_name, db_user, kek_id, replica_of::text, status, "
        "deployment_id::text, vm_ip, error FROM databases WHERE id = $1",
        {s.id});
    std::vector<std::string> out;
    // Eleven columns, in the order of the SELECT and of the comment above.
    for (std::size_t i = 0; i < 11; ++i) out.push_back(r.at(0, i));
    return out;
  }
  std::string deploymentStatus(const Side& s) {
    return sql_->value("SELECT status FROM deployments WHERE id = $1", {s.deployment});
  }
  // The payloads of the node's tasks of the type, oldest first.
  std::vector<nlohmann::json> tasks(const std::string& node, const std::string& type) {
    // Only pending node-level tasks, those without a deployment, of the given type count, in
    // creation order.
    testsupport::SqlRows r = sql_->query(
        "SELECT payload::text FROM tasks WHERE node_id = $1 AND type = $2 AND deployment_id IS NULL "
        "AND status = 'pending' ORDER BY created_at",
        {node, type});
    std::vector<nlohmann::json> out;
    for (std::size_t i = 0; i < r.size(); ++i) out.push_back(nlohmann::json::parse(r.at(i)));
    return out;
  }
  // Rows holding a parked identity.
  std::string parked() {
    // A count of "0" after each test shows that no row kept a port of 0 or a swap- slug, whether
    // the swap committed or rolled back.
    return sql_->value("SELECT count(*) FROM databases WHERE port = 0 OR slug LIKE 'swap-%'");
  }

  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  db::PoolPtr pool_;
  std::unique_ptr<SqlWorker> sql_;
  std::string tenant_, primaryNode_, replicaNode_;
};

TEST_F(Promotion, TheRowsExchangeTheirIdentitiesAndTheAgentsAreTold) {
  const Side primary = side("orders", primaryNode_, 54320, "10.240.0.5");
  const Side replica = side("orders-repl-1", replicaNode_, 54321, "10.240.0.6", primary.id);
  promote(replica, primary);

  // The replica takes the primary's slug, port, password and name but keeps its own user and kek.
  // Its replica_of, deployment, address and error are cleared, and it goes to provisioning.
  EXPECT_EQ(row(replica), (std::vector<std::string>{"orders", "54320", "pw-orders", "name-orders",
                                                    "user-orders-repl-1", "kek-orders-repl-1", "<null>",
                                                    "provisioning", "<null>", "<null>", "<null>"}));
  // The old primary takes the replica's slug, port, password and name, keeps its own user and kek,
  // and becomes a replica of the promoted row.
  EXPECT_EQ(row(primary), (std::vector<std::string>{"orders-repl-1", "54321", "pw-orders-repl-1",
                                                    "name-orders-repl-1", "user-orders", "kek-orders", replica.id,
                                                    "provisioning", "<null>", "<null>", "<null>"}));
  EXPECT_EQ(parked(), "0");
  // The replica's VM serves nothing any more; the old primary's keeps
  // running until the worker redeploys it.
  EXPECT_EQ(deploymentStatus(replica), "stopping");
  EXPECT_EQ(deploymentStatus(primary), "running");
  EXPECT_EQ(sql_->value("SELECT status FROM volumes WHERE id = $1", {primary.volume}), "provisioning");

  // One remove task for the old primary's port 54320, aimed at its old address and guest port
  // 5432.
  EXPECT_EQ(tasks(primaryNode_, "db_dnat"),
            (std::vector<nlohmann::json>{
                {{"action", "remove"}, {"port", 54320}, {"guest_ip", "10.240.0.5"}, {"guest_port", 5432}}}));
  // The replica's node is told which volume to promote.
  EXPECT_EQ(tasks(replicaNode_, "promote_replica"),
            (std::vector<nlohmann::json>{{{"volume_id", replica.volume}}}));
}

TEST_F(Promotion, APrimaryWithoutAnAddressGetsNoForwardRemoval) {
  // The first pair's primary was never deployed, so it has no deployment and no address.
  const Side undeployed = side("plain", primaryNode_, 54330, "", "", false);
  const Side replicaOfUndeployed = side("plain-repl-1", replicaNode_, 54331, "10.240.0.7", undeployed.id);
  promote(replicaOfUndeployed, undeployed);

  const Side unaddressed = side("noaddr", primaryNode_, 54332, "");
  // The second pair's primary is deployed, but its deployment has no vm_ip, and its databases row
  // already stores NULL from the empty address.
  sql_->query("UPDATE deployments SET vm_ip = NULL WHERE id = $1", {unaddressed.deployment});
  const Side replicaOfUnaddressed = side("noaddr-repl-1", replicaNode_, 54333, "10.240.0.8", unaddressed.id);
  promote(replicaOfUnaddressed, unaddressed);

  // Neither pair produces a forward removal, yet both still get a promote_replica task and swap
  // their identities.
  EXPECT_TRUE(tasks(primaryNode_, "db_dnat").empty());
  EXPECT_EQ(tasks(replicaNode_, "promote_replica").size(), 2u);
  EXPECT_EQ(row(replicaOfUndeployed)[0], "plain");
  EXPECT_EQ(row(replicaOfUnaddressed)[0], "noaddr");
  EXPECT_EQ(parked(), "0");
}

TEST_F(Promotion, AFailedSwapLeavesThePairAsItWas) {
  const Side primary = side("orders", primaryNode_, 54320, "10.240.0.5");
  const Side replica = side("orders-repl-1", replicaNode_, 54321, "10.240.0.6", primary.id);
  const std::vector<std::string> primaryBefore = row(primary), replicaBefore = row(replica);

  // The third update of a databases row (the old primary taking the
  // replica's identity) fails.
  sql_->query("CREATE SEQUENCE database_updates");
  // The trigger counts every databases update through a sequence and raises on the third. Sequence
  // values survive a rollback, so last_value 3 proves the swap reached that update before failing.
  sql_->query(
      "CREATE FUNCTION fail_third_update() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF nextval('database_updates') = 3 THEN RAISE EXCEPTION 'forced failure'; END IF; RETURN NEW; END $$");
  sql_->query(
      "CREATE TRIGGER fail_third_update BEFORE UPDATE ON databases FOR EACH ROW EXECUTE FUNCTION "
      "fail_third_update()");

  EXPECT_THROW(promote(replica, primary), db::Error);
  EXPECT_EQ(sql_->value("SELECT last_value FROM database_updates"), "3");
  // Both rows, the replica's deployment, the primary's volume and the task table are all as they
  // were before the call.
  EXPECT_EQ(row(primary), primaryBefore);
  EXPECT_EQ(row(replica), replicaBefore);
  EXPECT_EQ(parked(), "0");
  EXPECT_EQ(deploymentStatus(replica), "running");
  EXPECT_EQ(sql_->value("SELECT status FROM volumes WHERE id = $1", {primary.volume}), "ready");
  EXPECT_EQ(sql_->value("SELECT count(*) FROM tasks"), "0");
}

TEST_F(Promotion, ARowWithoutAPortIsRefusedBeforeAnythingChanges) {
  const Side primary = side("orders", primaryNode_, 54320, "10.240.0.5");
  const Side replica = side("orders-repl-1", replicaNode_, 54321, "10.240.0.6", primary.id);
  // With the primary's port set to NULL, promotion throws, and the replica's deployment, its slug
  // and the task table stay untouched.
  sql_->query("UPDATE databases SET port = NULL WHERE id = $1", {primary.id});
  EXPECT_ANY_THROW(promote(replica, primary));
  EXPECT_EQ(deploymentStatus(replica), "running");
  EXPECT_EQ(row(replica)[0], "orders-repl-1");
  EXPECT_EQ(sql_->value("SELECT count(*) FROM tasks"), "0");
}

}  // namespace
}  // namespace quorvel::redeploy
