// Managed-service pairs seen from outside: database replicas seeded from
// their primary and promoted by a role swap, against the real binary with
// nodes played by fake agents.
#include <gtest/gtest.h>

#include <regex>

#include "tests/api/services/service_stack.h"

namespace quorvel {
namespace {

using testservices::FakeAgent;
using testservices::HttpResult;
using testservices::ServiceStack;
using testsupport::errorOf;

// The plain password of a database, from its connection string.
std::string passwordOf(ServiceStack& s, const std::string& id) {
  HttpResult res = s.call("GET", "/v1/databases/" + id);
  std::smatch m;
  const std::string conn = res.json().value("connection_string", "");
  // The captured group is the hex password between the user and "@". A connection string of any
  // other shape gives an empty string.
  if (!std::regex_search(conn, m, std::regex("^postgres://[^:]+:([0-9a-f]+)@"))) return "";
  return m[1];
}

TEST(ServicePairsBlackbox, ReplicaOfARunningPrimary) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  const std::string primary = s.database("orders");
  // holderOf returns the fake agent of the node that hosts the named database.
  FakeAgent& primaryHost = s.holderOf("databases", primary);

  // A freshly created primary has no running VM yet, so the replica request conflicts.
  HttpResult res = s.call("POST", "/v1/databases/" + primary + "/replicas");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "primary database is not running");
  // The address counts, not the status.
  s.sql->query("UPDATE databases SET status = 'running' WHERE id = $1", {primary});
  // Marking the row running without an address is still refused.
  EXPECT_EQ(errorOf(s.call("POST", "/v1/databases/" + primary + "/replicas")), "primary database is not running");

  s.up("databases", primary, "10.240.0.5");
  const struct {
    std::string path;
    int status;
    std::string error;
  } refused[] = {
      {"/v1/databases/x/replicas", 400, "invalid database id"},
      {"/v1/databases/9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d/replicas", 404, "database not found"},
  };
  // A malformed id is refused with 400 before any lookup, and a well-formed unknown id gets 404.
  for (const auto& c : refused) {
    res = s.call("POST", c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(errorOf(res), c.error) << c.path;
  }
  // A caller from another tenant gets the same 404 as for an id that does not exist.
  res = s.api.call(s.stranger, "POST", "/v1/databases/" + primary + "/replicas");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "database not found");

  res = s.call("POST", "/v1/databases/" + primary + "/replicas");
  ASSERT_EQ(res.status, 202) << res.body;
  const nlohmann::json answer = res.json();
  const std::string replica = answer.value("database_id", "");
  // The suffix is either a number of up to five digits without a leading zero, or a lone 0.
  EXPECT_TRUE(std::regex_match(answer.value("slug", ""), std::regex("orders-repl-[1-9][0-9]{0,4}|orders-repl-0")))
      << res.body;
  EXPECT_EQ(answer.value("status", ""), "provisioning");
  // The answer holds exactly database_id, slug and status.
  EXPECT_EQ(answer.size(), 3u);

  // The primary's credentials, the password wrapped again under the key.
  auto rows = s.api.rows(
      "SELECT r.replica_of, r.db_user = p.db_user, r.db_name = p.db_name, r.db_password <> p.db_password, "
      "r.db_password LIKE 'quov1:%', r.kek_id = p.kek_id, r.slug FROM databases r, databases p "
      "WHERE r.id = $1 AND p.id = $2",
      {replica, primary});
  ASSERT_EQ(rows.size(), 1u);
  // "t" is Postgres's text form of true. The replica reuses the primary's user, name and key id,
  // while its stored password text differs from the primary's.
  EXPECT_EQ(rows[0], (std::vector<std::string>{primary, "t", "t", "t", "t", "t", answer.value("slug", "")}));
  const std::string password = passwordOf(s, primary);
  ASSERT_EQ(password.size(), 48u);
  // The stored password texts differ, yet both decode to the same plain password.
  EXPECT_EQ(passwordOf(s, replica), password);

  // On the other node, seeded from the primary's address once its volume is
  // made: the seed waits behind the volume.
  FakeAgent& replicaHost = s.holderOf("databases", replica);
  // The replica is placed on a different node from its primary.
  EXPECT_NE(replicaHost.nodeID(), primaryHost.nodeID());
  const std::string volume = s.sql->value("SELECT volume_id FROM databases WHERE id = $1", {replica});
  nlohmann::json task = replicaHost.pollTask();
  ASSERT_FALSE(task.is_null());
  EXPECT_EQ(task.value("type", ""), "create_volume");
  // No second task is handed out while the volume task is unreported: the seed waits behind it.
  EXPECT_TRUE(replicaHost.pollTask().is_null());
  // Reporting the volume task as succeeded releases the seed task.
  EXPECT_EQ(replicaHost.report(task.value("task_id", ""), "succeeded").status, 200);
  task = replicaHost.pollTask();
  ASSERT_FALSE(task.is_null());
  EXPECT_EQ(task.value("type", ""), "seed_replica");
  // The seed payload carries the primary's address and its plain credentials.
  EXPECT_EQ(task["payload"], (nlohmann::json{{"volume_id", volume},
                                             {"primary_ip", "10.240.0.5"},
                                             {"db_user", "quorvel"},
                                             {"db_password", password},
                                             {"db_name", "orders"}}));
  EXPECT_EQ(s.events("database_replica_created"), 1);
  // The event payload names the replica's id.
  EXPECT_EQ(s.sql->value("SELECT payload->>'replica' FROM events WHERE type = 'database_replica_created'"), replica);
}

TEST(ServicePairsBlackbox, PromotionSwapsTheIdentities) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  const std::string primary = s.database("orders");
  // The primary's deployment id is kept to check its status after the promotion.
  const std::string primaryDeployment = s.up("databases", primary, "10.240.0.5");
  HttpResult res = s.call("POST", "/v1/databases/" + primary + "/replicas");
  ASSERT_EQ(res.status, 202) << res.body;
  const std::string replica = res.json().value("database_id", "");
  const std::string replicaSlug = res.json().value("slug", "");
  const std::string promote = "/v1/databases/" + replica + "/promote";

  // A replica still provisioning cannot be promoted.
  res = s.call("POST", promote);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "replica is not running (status provisioning)");
  // The replica gets its own running VM at 10.240.0.6.
  const std::string replicaDeployment = s.up("databases", replica, "10.240.0.6");

  const struct {
    std::string path;
    int status;
    std::string error;
  } refused[] = {
      {"/v1/databases/x/promote", 400, "invalid database id"},
      {"/v1/databases/" + primary + "/promote", 409, "database is not a replica"},
      {"/v1/databases/9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d/promote", 404, "database not found"},
  };
  for (const auto& c : refused) {
    res = s.call("POST", c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(errorOf(res), c.error) << c.path;
  }
  res = s.api.call(s.stranger, "POST", promote);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "database not found");

  // Rows that must not take over the pair's identity.
  const std::string volume = s.sql->value("SELECT volume_id FROM databases WHERE id = $1", {replica});
  const std::string replicaNode = s.holderOf("databases", replica).nodeID();
  // An extra seed task on the replica's node, left pending, counts as an unfinished seed.
  const std::string reseed =
      s.sql->insertTask(replicaNode, "seed_replica", nlohmann::json{{"volume_id", volume}}.dump());
  EXPECT_EQ(errorOf(s.call("POST", promote)), "replica is not seeded");
  s.sql->query("UPDATE tasks SET status = 'succeeded' WHERE id = $1", {reseed});
  s.sql->query("UPDATE volumes SET status = 'degraded' WHERE id = $1", {volume});
  // A succeeded seed task is not enough while the volume is degraded.
  EXPECT_EQ(errorOf(s.call("POST", promote)), "replica is not seeded");
  s.sql->query("UPDATE volumes SET status = 'ready' WHERE id = $1", {volume});
  s.sql->query("UPDATE databases SET status = 'deleted' WHERE id = $1", {primary});
  res = s.call("POST", promote);
  EXPECT_EQ(res.status, 409);
  // A deleted primary blocks the promotion as well.
  EXPECT_EQ(errorOf(res), "database is deleted");
  s.sql->query("UPDATE databases SET status = 'running' WHERE id = $1", {primary});
  // None of the refused promotions wrote a forwarding or promotion task.
  EXPECT_EQ(s.count("SELECT count(*) FROM tasks WHERE type IN ('db_dnat', 'promote_replica')"), 0);

  // Columns in order: slug, port, db_password, db_name, db_user, kek_id. The loops below index
  // into this order.
  auto identity = [&](const std::string& id) {
    return s.api.rows("SELECT slug, port::text, db_password, db_name, db_user, kek_id FROM databases WHERE id = $1",
                      {id})
        .at(0);
  };
  const std::vector<std::string> primaryBefore = identity(primary), replicaBefore = identity(replica);

  res = s.call("POST", promote);
  ASSERT_EQ(res.status, 202) << res.body;
  // The body is compared exactly, trailing newline included.
  EXPECT_EQ(res.body, "{\"status\":\"promoting\"}\n");

  const std::vector<std::string> promoted = identity(replica), demoted = identity(primary);
  // Slug, port, password and name swap between the two rows, so the promoted replica takes over
  // the primary's public identity.
  for (int col : {0, 1, 2, 3}) {
    EXPECT_EQ(promoted[col], primaryBefore[col]) << col;
    EXPECT_EQ(demoted[col], replicaBefore[col]) << col;
  }
  // db_user and kek_id stay with their own row.
  for (int col : {4, 5}) {
    EXPECT_EQ(promoted[col], replicaBefore[col]) << col;
    EXPECT_EQ(demoted[col], primaryBefore[col]) << col;
  }
  // concat_ws skips NULLs, so plain "provisioning" means the promoted row has no deployment,
  // address, error or primary. ORDER BY id = $1 DESC puts the replica's row first. The demoted row
  // now names the replica as its primary.
  EXPECT_EQ(s.api.column("SELECT concat_ws(' ', status, deployment_id, vm_ip, error, replica_of) FROM databases "
                         "WHERE id IN ($1, $2) ORDER BY id = $1 DESC",
                         {replica, primary}),
            (std::vector<std::string>{"provisioning", "provisioning " + replica}));
  EXPECT_EQ(demoted[0], replicaSlug);
  // The replica's VM is stopping, while the old primary's VM keeps running.
  EXPECT_EQ(s.sql->value("SELECT status FROM deployments WHERE id = $1", {replicaDeployment}), "stopping");
  EXPECT_EQ(s.sql->value("SELECT status FROM deployments WHERE id = $1", {primaryDeployment}), "running");

  const std::string primaryNode = s.sql->value("SELECT node_id FROM deployments WHERE id = $1", {primaryDeployment});
  // The old primary's node gets a task removing the forward from the original public port to guest
  // port 5432.
  EXPECT_EQ(nlohmann::json::parse(s.sql->value(
                "SELECT payload::text FROM tasks WHERE type = 'db_dnat' AND node_id = $1", {primaryNode})),
            nlohmann::json({{"action", "remove"},
                            {"port", std::stoi(primaryBefore[1])},
                            {"guest_ip", "10.240.0.5"},
                            {"guest_port", 5432}}));
  // The promotion task goes to the replica's node and names its volume.
  EXPECT_EQ(s.sql->value("SELECT payload->>'volume_id' FROM tasks WHERE type = 'promote_replica' AND node_id = $1",
                         {replicaNode}),
            volume);
  EXPECT_EQ(nlohmann::json::parse(s.sql->value("SELECT payload::text FROM events WHERE type = 'database_promoted'")),
            nlohmann::json({{"database_id", replica}, {"primary_id", primary}}));
  // No row is left holding port 0 or a "swap-" slug once the swap is done.
  EXPECT_EQ(s.count("SELECT count(*) FROM databases WHERE port = 0 OR slug LIKE 'swap-%'"), 0);
}

TEST(ServicePairsBlackbox, CacheFailover) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  const std::string standalone = s.cache("solo", "standalone");
  const std::string shard = s.cache("sharded", "cluster");
  const std::string primary = s.cache("x", "ha");
  // The ha tier yields a replica row pointing at its primary.
  const std::string replica = s.sql->value("SELECT id FROM caches WHERE replica_of = $1", {primary});
  const std::string failover = "/v1/caches/" + primary + "/failover";
  // The orders' volumes are made; no VM runs yet.
  s.sql->query("UPDATE tasks SET status = 'succeeded' WHERE type = 'create_volume'");
  s.sql->query("UPDATE volumes SET status = 'ready'");

  // A standalone cache, a cluster shard, the replica itself and an unknown id all get the same
  // 409.
  for (const std::string& id : {standalone, shard, replica, std::string("9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d")}) {
    HttpResult res = s.call("POST", "/v1/caches/" + id + "/failover");
    EXPECT_EQ(res.status, 409) << id;
    EXPECT_EQ(errorOf(res), "no replica for this cache (tier ha required)") << id;
  }
  // A caller from another tenant gets that same 409, not a 404.
  HttpResult res = s.api.call(s.stranger, "POST", failover);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "no replica for this cache (tier ha required)");
  res = s.call("POST", "/v1/caches/x/failover");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "invalid cache id");
  res = s.call("POST", failover);
  EXPECT_EQ(res.status, 409);
  // The replica has no VM yet.
  EXPECT_EQ(errorOf(res), "replica is not deployed yet");

  const std::string primaryDeployment = s.up("caches", primary, "10.240.1.5");
  FakeAgent& replicaHost = s.holderOf("caches", replica);
  FakeAgent& primaryHost = s.holderOf("caches", primary);
  ASSERT_NE(replicaHost.nodeID(), primaryHost.nodeID());
  // Starts the replica's boot and leaves it in booting, the status the next refusal reports.
  const testsupport::ServiceBoot boot = testsupport::startServiceBoot(replicaHost, *s.sql, "caches", replica);
  res = s.call("POST", failover);
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "replica is not running (status booting)");
  testsupport::finishServiceBoot(replicaHost, boot, "10.240.1.6");

  // The primary serves TLS, the replica plain connections.
  s.sql->query("UPDATE caches SET tls_enabled = (id = $1)", {primary});
  // Each row gives its port and its replica_of or an empty string, with the primary's row first.
  auto ports = [&] {
    return s.api.rows("SELECT port::text, COALESCE(replica_of::text, '') FROM caches WHERE id IN ($1, $2) "
                      "ORDER BY id = $1 DESC",
                      {primary, replica});
  };
  const auto before = ports();

  // A promotion the agent fails changes no row.
  res = s.call("POST", failover);
  ASSERT_EQ(res.status, 202) << res.body;
  EXPECT_EQ(res.body, "{\"status\":\"promoting\"}\n");
  // A second request while the promotion task is still active conflicts, and the error text names
  // idx_tasks_active.
  res = s.call("POST", failover);
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(errorOf(res).find("idx_tasks_active"), std::string::npos) << res.body;
  nlohmann::json task = replicaHost.pollTask();
  ASSERT_EQ(task.value("type", ""), "promote_cache") << task.dump();
  EXPECT_EQ(task.value("deployment_id", ""), boot.deploymentID);
  EXPECT_EQ(task["payload"], (nlohmann::json{{"deployment_id", boot.deploymentID}, {"cache_id", replica}}));
  EXPECT_EQ(replicaHost.report(task.value("task_id", ""), "failed", {{"error", "promotion refused"}}).status, 200);
  // After the failed report, ports and roles are unchanged.
  EXPECT_EQ(ports(), before);
  EXPECT_EQ(nlohmann::json::parse(
                s.sql->value("SELECT payload::text FROM events WHERE type = 'cache_failover_failed'")),
            (nlohmann::json{{"cache_id", replica}, {"error", "promotion refused"}}));
  // The failed promotion wrote no forwarding task.
  EXPECT_EQ(s.count("SELECT count(*) FROM tasks WHERE type = 'cache_dnat'"), 0);

  // A promotion the agent completes swaps roles and ports and moves the forward.
  ASSERT_EQ(s.call("POST", failover).status, 202);
  task = replicaHost.pollTask();
  ASSERT_EQ(task.value("type", ""), "promote_cache") << task.dump();
  EXPECT_EQ(replicaHost.report(task.value("task_id", ""), "succeeded").status, 200);
  // The primary's row now has the replica's old port and points at the replica. The replica's row
  // has the primary's old public port and no primary.
  EXPECT_EQ(ports(), (std::vector<std::vector<std::string>>{{before[1][0], replica}, {before[0][0], ""}}));
  EXPECT_EQ(s.count("SELECT count(*) FROM caches WHERE port = 0"), 0);
  const int publicPort = std::stoi(before[0][0]);
  // deployment_id IS NULL picks only the forwarding tasks not bound to a deployment.
  auto dnat = [&](const FakeAgent& host) {
    return nlohmann::json::parse(s.sql->value(
        "SELECT payload::text FROM tasks WHERE type = 'cache_dnat' AND node_id = $1 AND deployment_id IS NULL",
        {host.nodeID()}));
  };
  // The removed forward targets guest port 6380 on the old primary, which served TLS, and the
  // added one targets 6379 on the plain replica, both on the same public port.
  EXPECT_EQ(dnat(primaryHost), (nlohmann::json{{"action", "remove"},
                                              {"port", publicPort},
                                              {"guest_ip", "10.240.1.5"},
                                              {"guest_port", 6380}}));
  EXPECT_EQ(dnat(replicaHost), (nlohmann::json{{"action", "add"},
                                              {"port", publicPort},
                                              {"guest_ip", "10.240.1.6"},
                                              {"guest_port", 6379}}));
  // The old primary comes back as the replica in a new VM; its volume-bound
  // VM stops at once.
  EXPECT_EQ(s.count("SELECT count(*) FROM deployments WHERE replacement_of = $1 AND status = 'pending'",
                    {primaryDeployment}),
            1);
  // The old primary's VM, bound to its volume, stops at once.
  EXPECT_EQ(s.sql->value("SELECT status FROM deployments WHERE id = $1", {primaryDeployment}), "stopping");
  EXPECT_EQ(s.events("cache_failover"), 2);
  EXPECT_EQ(nlohmann::json::parse(
                s.sql->value("SELECT payload::text FROM events WHERE type = 'cache_failover' LIMIT 1")),
            (nlohmann::json{{"cache_id", primary}, {"trigger", "manual"}}));

  // The pair fails over back only once the old primary runs again.
  res = s.call("POST", "/v1/caches/" + replica + "/failover");
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(errorOf(res), "replica is not running (status stopping)");
}

}  // namespace
}  // namespace quorvel
