#pragma once
// A secrets pool taken to running as the platform does, with a FakeBao in
// place of OpenBao: the node agent readies the member's volume, the worker
// program deploys the hidden application and points the pool row at the
// deployment, the agent's boot reports make the row running, and the pool's
// endpoint (the node's address and the row's stable port) leads to the
// FakeBao, as the worker's port forward would lead to the VM.
//
//   const std::string id = <POST /admin/secretspool ... "pool_id">;
//   FakeBao bao(secretsPoolToken(sql, id));   // the token the server gave it
//   bringSecretsPoolUp(agentHolding(id), sql, id, bao);
#include <string>
#include <vector>

#include "tests/support/fake_agent.h"
#include "tests/support/fake_bao.h"
#include "tests/support/sql_worker.h"

namespace quorvel::testsupport {

// The plain control-plane token of the pool row, as its application's
// settings carry it (the token the pool image would accept).
std::string secretsPoolToken(SqlWorker& sql, const std::string& poolID);

// The node that holds the pool row's volume ("" when none).
std::string secretsPoolNode(SqlWorker& sql, const std::string& poolID);

// The agent among agents whose node holds the pool's volume; fails the
// test and returns null when none does.
FakeAgent* secretsPoolHolder(std::vector<FakeAgent*> agents, SqlWorker& sql, const std::string& poolID);

// The whole road: the row ends running with vmIP, the holder's node at
// 127.0.0.1 and the row's port the FakeBao's. agent must hold the volume.
// Returns the deployment.
std::string bringSecretsPoolUp(FakeAgent& agent, SqlWorker& sql, const std::string& poolID, const FakeBao& bao,
                               const std::string& vmIP = "10.250.0.2");

}  // namespace quorvel::testsupport
