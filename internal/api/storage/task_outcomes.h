#pragma once
// What the agents' tasks of the object-storage pools change: the pool rows
// that follow their deployments.
#include "internal/api/fleet/task_outcomes.h"

namespace quorvel::api::storage {

// The s3_pools rows as followers of boot_vm.
void addTaskOutcomes(fleet::TaskOutcomes& table);

}  // namespace quorvel::api::storage
