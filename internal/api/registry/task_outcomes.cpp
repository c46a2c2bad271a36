// What the agents' tasks of the registry pools change.
#include "internal/api/registry/task_outcomes.h"

#include "internal/api/services/kit.h"

namespace quorvel::api::registry {

void addTaskOutcomes(fleet::TaskOutcomes& table) {
  table.addServiceRows(services::serviceRowsOf("registry_pools"));
}

}  // namespace quorvel::api::registry
