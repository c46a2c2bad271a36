// The task outcome table: every area's part, in one place, as the route
// table is in router.cpp. A new task type is one entry in its area's
// task_outcomes.cpp; a new area with tasks adds its line here.
#include "internal/api/fleet/task_outcomes.h"
#include "internal/api/noc/releases/task_outcomes.h"
#include "internal/api/registry/task_outcomes.h"
#include "internal/api/secrets/task_outcomes.h"
#include "internal/api/services/task_outcomes.h"
#include "internal/api/storage/task_outcomes.h"

namespace quorvel::api::fleet {

const TaskOutcomes& taskOutcomes() {
  // The order of the service rows is the order they are updated in.
  static const TaskOutcomes table = [] {
    TaskOutcomes t;
    fleet::addTaskOutcomes(t);
    services::addTaskOutcomes(t);
    secrets::addTaskOutcomes(t);
    storage::addTaskOutcomes(t);
    registry::addTaskOutcomes(t);
    noc::releases::addTaskOutcomes(t);
    return t;
  }();
  return table;
}

}  // namespace quorvel::api::fleet
