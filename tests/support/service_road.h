#pragma once
// The road of a managed database or cache to running, travelled by the real
// parties: the node agent (FakeAgent) claims and reports the volume's tasks,
// the worker program (SqlWorker) deploys the hidden application and points
// the service row at the deployment, and the agent's boot reports make the
// deployment and the row running with the VM's address. Every step that
// goes wrong fails the calling test.
#include <string>

#include "tests/support/fake_agent.h"
#include "tests/support/sql_worker.h"

namespace quorvel::testsupport {

// A service deployment whose VM is booting: its boot_vm task is claimed and
// reported running.
struct ServiceBoot {
  std::string deploymentID;
  std::string bootTaskID;
};

// table: "databases", "caches" or "secrets_pools"; id: the service row. agent: the node of
// the row's volume, which also boots its VM.

// Claims the volume's create_volume task and any seed of it (seed_replica,
// seed_cache) and reports each succeeded, until the volume is ready and no
// seed of it is live. Another task handed to the agent fails the test.
void readyServiceVolume(FakeAgent& agent, SqlWorker& sql, const std::string& table, const std::string& id);

// The worker's deployment of the hidden application on the agent's node,
// holding the volume; the row's deployment_id names it; the agent claims the
// boot_vm task and reports it running.
ServiceBoot startServiceBoot(FakeAgent& agent, SqlWorker& sql, const std::string& table, const std::string& id);

// The agent reports the boot succeeded with the VM's address.
void finishServiceBoot(FakeAgent& agent, const ServiceBoot& boot, const std::string& vmIP);

// The whole road: the row ends running with vmIP. Returns its deployment.
std::string bringServiceUp(FakeAgent& agent, SqlWorker& sql, const std::string& table, const std::string& id,
                           const std::string& vmIP);

}  // namespace quorvel::testsupport
