#pragma once
// What the agents' tasks of the secrets pools change: a member joining its
// pool's raft cluster, and the pool rows that follow their deployments.
#include "internal/api/fleet/task_outcomes.h"

namespace quorvel::api::secrets {

// secrets_raft_join; the secrets_pools rows as followers of boot_vm.
void addTaskOutcomes(fleet::TaskOutcomes& table);

}  // namespace quorvel::api::secrets
