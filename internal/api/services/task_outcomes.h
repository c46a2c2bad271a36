#pragma once
// What the agents' tasks of managed services change: the seeds of database
// replicas and restored caches, the promotion of a cache replica, and the
// databases and caches rows that follow their deployments.
#include "internal/api/fleet/task_outcomes.h"

namespace quorvel::api::services {

// seed_replica, seed_cache and promote_cache; the databases and caches rows
// as followers of boot_vm.
void addTaskOutcomes(fleet::TaskOutcomes& table);

}  // namespace quorvel::api::services
