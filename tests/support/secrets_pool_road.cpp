/*
 * Fills the secrets-pool steps around the shared service road. It reads the pool's token and node
 * through SqlWorker and picks the matching FakeAgent. After bringServiceUp has made the row
 * running, it repoints the node address and pool port so the endpoint reaches the FakeBao.
 */
#include "tests/support/secrets_pool_road.h"

#include <gtest/gtest.h>

#include "tests/support/service_road.h"

namespace quorvel::testsupport {

// The token is the text of one key in the owning application's env JSON, taken with ->>.
std::string secretsPoolToken(SqlWorker& sql, const std::string& poolID) {
  return sql.value(
      "SELECT a.env->>'QUORVEL_SECRETS_TOKEN' FROM secrets_pools p JOIN apps a ON a.id = p.app_id WHERE p.id = $1",
      {poolID});
}

std::string secretsPoolNode(SqlWorker& sql, const std::string& poolID) {
  return sql.value("SELECT v.node_id FROM secrets_pools p JOIN volumes v ON v.id = p.volume_id WHERE p.id = $1",
                   {poolID});
}

// This is a linear match of each agent's nodeID against the volume's node. An empty node matches
// only an agent whose nodeID is also empty.
FakeAgent* secretsPoolHolder(std::vector<FakeAgent*> agents, SqlWorker& sql, const std::string& poolID) {
  const std::string node = secretsPoolNode(sql, poolID);
  for (FakeAgent* a : agents) {
    if (a->nodeID() == node) return a;
  }
  ADD_FAILURE() << "no agent holds the volume of secrets pool " << poolID;
  return nullptr;
}

std::string bringSecretsPoolUp(FakeAgent& agent, SqlWorker& sql, const std::string& poolID, const FakeBao& bao,
                               const std::string& vmIP) {
  const std::string deployment = bringServiceUp(agent, sql, "secrets_pools", poolID, vmIP);
  // A failed road leaves the node and port rows untouched.
  if (deployment.empty()) return "";
  // The worker forwards the row's stable port on the node to the VM: here
  // the node is this host and the port the FakeBao's.
  sql.query("UPDATE nodes SET ip = '127.0.0.1' WHERE id = $1", {agent.nodeID()});
  sql.query("UPDATE secrets_pools SET port = $1 WHERE id = $2", {std::to_string(bao.port()), poolID});
  return deployment;
}

}  // namespace quorvel::testsupport
