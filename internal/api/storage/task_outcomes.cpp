// What the agents' tasks of the object-storage pools change.
#include "internal/api/storage/task_outcomes.h"

#include "internal/api/services/kit.h"

namespace quorvel::api::storage {

void addTaskOutcomes(fleet::TaskOutcomes& table) { table.addServiceRows(services::serviceRowsOf("s3_pools")); }

}  // namespace quorvel::api::storage
