#pragma once
// What the agents' tasks of the rollouts change: a host's update of a
// component, recorded in the progress of the rollout that issued it.
#include "internal/api/fleet/task_outcomes.h"

namespace quorvel::api::noc::releases {

// update_component: its host goes to the rollout's done or failed list.
void addTaskOutcomes(fleet::TaskOutcomes& table);

}  // namespace quorvel::api::noc::releases
