/*
 * Drives a service row to running by playing the node agent against the live server.
 * readyServiceVolume answers the volume's tasks until the volume settles. startServiceBoot has
 * SqlWorker insert and schedule a deployment, then claims its boot task and reports it running.
 * finishServiceBoot reports the VM address. bringServiceUp runs these in that order and stops at
 * the first failure, because each step needs the rows the previous one left. Table names are
 * spliced into SQL text, so each entry point checks knownTable first.
 */
#include "tests/support/service_road.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quorvel::testsupport {

namespace {

// Polls beyond this are a stuck road, not a slow one.
constexpr auto kRoadDeadline = std::chrono::seconds(60);
// This is pollTask's wait per call. The 60 s deadline is checked only between polls, so a stuck
// road can take up to about 90 s before it fails.
constexpr long kPollMs = 30000;

// Only these tables name the row in the statements below.
bool knownTable(const std::string& table) {
  if (table == "databases" || table == "caches" || table == "secrets_pools") return true;
  ADD_FAILURE() << "no service table " << table;
  return false;
}

std::string volumeOf(SqlWorker& sql, const std::string& table, const std::string& id) {
  return sql.value("SELECT volume_id FROM " + table + " WHERE id = $1", {id});
}

// The result is compared with "t", PostgreSQL's text form of true. Settled means the volume is
// ready and no seed task of it is pending, claimed or running.
bool volumeSettled(SqlWorker& sql, const std::string& volumeID) {
  return sql.value(
             "SELECT v.status = 'ready' AND NOT EXISTS (SELECT 1 FROM tasks t WHERE t.type IN ('seed_replica', "
             "'seed_cache') AND t.status IN ('pending', 'claimed', 'running') "
             "AND t.payload->>'volume_id' = v.id::text) FROM volumes v WHERE v.id = $1",
             {volumeID}) == "t";
}

}  // namespace

void readyServiceVolume(FakeAgent& agent, SqlWorker& sql, const std::string& table, const std::string& id) {
  if (!knownTable(table)) return;
  const std::string volumeID = volumeOf(sql, table, id);
  // An ASSERT here returns only from this function, which is why bringServiceUp checks
  // HasFatalFailure afterwards.
  ASSERT_EQ(sql.value("SELECT node_id FROM volumes WHERE id = $1", {volumeID}), agent.nodeID())
      << "the agent does not hold the volume of " << table << " " << id;
  const auto deadline = std::chrono::steady_clock::now() + kRoadDeadline;
  while (!volumeSettled(sql, volumeID)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "volume " << volumeID << " never became ready";
    nlohmann::json task = agent.pollTask(kPollMs);
    // A null task means the poll ended empty; the loop goes back to the settled check and the
    // deadline.
    if (task.is_null()) continue;
    const std::string type = task.value("type", "");
    // Only tasks naming this volume are answered. Any other task would be left unreported, so it
    // fails the test.
    const bool ours = (type == "create_volume" || type == "seed_replica" || type == "seed_cache") &&
                      task["payload"].value("volume_id", "") == volumeID;
    ASSERT_TRUE(ours) << "unexpected task on the road of " << table << " " << id << ": " << task.dump();
    HttpResult res = agent.report(task.value("task_id", ""), "succeeded");
    ASSERT_EQ(res.status, 200) << res.body;
  }
}

ServiceBoot startServiceBoot(FakeAgent& agent, SqlWorker& sql, const std::string& table, const std::string& id) {
  ServiceBoot boot;
  if (!knownTable(table)) return boot;
  // Column 0 is app_id and column 1 is volume_id.
  SqlRows row = sql.query("SELECT app_id, volume_id FROM " + table + " WHERE id = $1", {id});
  EXPECT_EQ(row.size(), 1u) << table << " " << id;
  if (row.empty()) return boot;
  SqlWorker::DeploymentRow deployment;
  deployment.volumeID = row.rows[0][1];
  boot.deploymentID = sql.insertDeployment(row.at(0, 0), deployment);
  // The row is pointed at the deployment before the boot is scheduled.
  sql.query("UPDATE " + table + " SET deployment_id = $1, updated_at = now() WHERE id = $2", {boot.deploymentID, id});
  boot.bootTaskID = sql.scheduleDeployment(boot.deploymentID, agent.nodeID());

  const auto deadline = std::chrono::steady_clock::now() + kRoadDeadline;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "boot task " << boot.bootTaskID << " never handed out";
      return boot;
    }
    nlohmann::json task = agent.pollTask(kPollMs);
    if (task.is_null()) continue;
    if (task.value("task_id", "") != boot.bootTaskID) {
      ADD_FAILURE() << "unexpected task on the road of " << table << " " << id << ": " << task.dump();
      return boot;
    }
    break;
  }
  // vm_id is "vm-" followed by the first eight characters of the deployment ID.
  HttpResult res = agent.report(boot.bootTaskID, "running", {{"vm_id", "vm-" + boot.deploymentID.substr(0, 8)}});
  EXPECT_EQ(res.status, 200) << res.body;
  return boot;
}

void finishServiceBoot(FakeAgent& agent, const ServiceBoot& boot, const std::string& vmIP) {
  HttpResult res = agent.report(boot.bootTaskID, "succeeded", {{"vm_ip", vmIP}});
  EXPECT_EQ(res.status, 200) << res.body;
}

std::string bringServiceUp(FakeAgent& agent, SqlWorker& sql, const std::string& table, const std::string& id,
                           const std::string& vmIP) {
  readyServiceVolume(agent, sql, table, id);
  if (::testing::Test::HasFatalFailure()) return "";
  const ServiceBoot boot = startServiceBoot(agent, sql, table, id);
  // An empty bootTaskID means startServiceBoot stopped before scheduling the boot, so there is
  // nothing to finish.
  if (boot.bootTaskID.empty()) return "";
  finishServiceBoot(agent, boot, vmIP);
  // Status and address are joined into one string, with a null vm_ip becoming "", so that a single
  // comparison checks both.
  EXPECT_EQ(sql.value("SELECT status || ' ' || COALESCE(vm_ip, '') FROM " + table + " WHERE id = $1", {id}),
            "running " + vmIP);
  return boot.deploymentID;
}

}  // namespace quorvel::testsupport
