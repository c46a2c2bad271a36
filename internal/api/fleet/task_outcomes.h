#pragma once
// What agents report about their work, and what each report changes: the
// task status route, the crash report, and the table that maps a task type
// to its effects. fleet/ knows the protocol and the deployments; every other
// effect belongs to the area whose rows it changes, and each area fills its
// part of the table (its own <area>/task_outcomes.cpp). The table is
// assembled once, in internal/api/task_table.cpp, from every area's part.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

namespace quorvel::api::fleet {

// POST /agent/tasks/{id}/status: applies a task's reported progress or
// outcome to the rows it concerns, then records it on the task.
async::Task<void> handleTaskStatus(Server& s, Response& w, Request& r);
// POST /agent/deployments/{id}/crashed: the running VM of a deployment on
// the calling node has died.
async::Task<void> handleDeploymentCrashed(Server& s, Response& w, Request& r);

// A reported task as the effects need it.
struct TaskReport {
  std::string status;  // "running", "succeeded", "failed"
  std::string type;
  std::optional<std::string> deploymentID;
  std::string volumeID;  // canonical UUID text, or empty
  std::string cacheID;   // as the payload holds it
  std::optional<std::string> rolloutID;  // the rollout that issued the task
  std::optional<std::string> vmID, vmIP, error;  // empty texts count as absent
};

// The effects of one reported status. A step that throws ends the report
// with 500 and leaves the task row as it was (the agent reports again);
// a step whose failure must not hold the report up runs its parts through
// bestEffort (respond.h), which logs what failed.
using OutcomeStep = async::Task<void> (*)(Server& s, Request& r, const TaskReport& t);

struct TaskOutcome {
  const char* type;                  // "boot_vm", "create_volume", ...
  OutcomeStep running = nullptr;     // none: nothing to change
  OutcomeStep succeeded = nullptr;
  OutcomeStep failed = nullptr;
};

// The rows of a managed service that follow the deployment its VM runs in
// (a database, a cache, a pool member): set running with the VM's address
// when a boot succeeds (and repointed at a replacement deployment), degraded
// with the error when it fails. No outcome moves a row out of deleted. The
// three statements are kit-made (services::serviceRowsOf).
struct ServiceRows {
  std::string table;
  std::string bootSucceeded;  // $1 deployment, $2 address or NULL
  std::string repoint;        // $1 deployment, $2 address or NULL
  std::string bootFailed;     // $1 deployment, $2 error text
};

class TaskOutcomes {
 public:
  // One entry per task type; a second one for a type is a wiring fault
  // and throws std::logic_error.
  void add(TaskOutcome outcome);
  // Followers of boot_vm outcomes, kept in the order they are added.
  void addServiceRows(ServiceRows rows);

  const TaskOutcome* find(std::string_view type) const;
  const std::vector<ServiceRows>& serviceRows() const { return serviceRows_; }

 private:
  std::unordered_map<std::string, TaskOutcome> byType_;
  std::vector<ServiceRows> serviceRows_;
};

// The table every area has filled (internal/api/task_table.cpp), built on
// first use and only read afterwards.
const TaskOutcomes& taskOutcomes();

// fleet's own part: boot_vm and stop_vm, the deployments' lifecycle, and
// create_volume and resize_volume, the volumes'.
void addTaskOutcomes(TaskOutcomes& table);

// The volume is ready (its disk exists on its node), or degraded with the
// error. Neither moves a deleted volume: a late report must not hand a
// deleted volume back. Throw the database error. The seeds of managed
// services end with them too.
async::Task<void> markVolumeReady(Server& s, const ctx::Ctx& c, std::string volumeID);
async::Task<void> markVolumeDegraded(Server& s, const ctx::Ctx& c, std::string volumeID, std::string error);

// Counts one failure of the deployment (a failed boot or a crash) under its
// application's restart policy: back to pending for another placement while
// attempts are left and the policy is not "never", else failed. errText is
// stored as the deployment's error (none when empty). A deployment being
// stopped, or stopped, is left as it is: a late failure report never undoes
// a stop. Throws on a database error and when the deployment does not exist.
async::Task<void> failDeployment(Server& s, ctx::Ctx c, std::string errText, std::string deploymentID);

}  // namespace quorvel::api::fleet
