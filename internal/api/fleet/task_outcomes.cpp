// What agents report about their work: the task status route and the
// crash report, the table of task types, the deployments' own outcomes
// (boot_vm, stop_vm) with their failure accounting, and the volumes'
// (create_volume, resize_volume).
#include "internal/api/fleet/task_outcomes.h"

#include <stdexcept>

#include "internal/api/counters.h"
#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/log/logger.h"
#include "internal/redeploy/redeploy.h"
#include "internal/text/uuid.h"

namespace quorvel::api::fleet {

namespace {

// Matches only a task assigned to the calling node. volume_id and cache_id come back as '' when
// the payload lacks them, so the fields below are never null.
const char* const kSelectReportedTask =
    "SELECT deployment_id, type, cluster_id, COALESCE(payload->>'volume_id', '') AS volume_id, "
    "COALESCE(payload->>'cache_id', '') AS cache_id, rollout_id FROM tasks WHERE id = $1 AND node_id = $2";
// The node's cluster is compared with the task's. Both being NULL counts as a match, because two
// empty optionals compare equal.
const char* const kSelectNodeCluster = "SELECT cluster_id FROM nodes WHERE id = $1";
// Runs only after the outcome step returns, so a step that throws leaves status, finished_at and
// error as they were.
const char* const kFinishTask = "UPDATE tasks SET status = $2, finished_at = now(), error = $3 WHERE id = $1";

// A late boot report never undoes a stop: a deployment being stopped stays
// stopping (its node, VM and address are still recorded, so that the
// worker's stop task reaches the VM) and a stopped one is left alone.
const char* const kBootRunning =
    "UPDATE deployments SET status = CASE WHEN status = 'stopping' THEN 'stopping' ELSE 'booting' END, "
    "node_id = $2, vm_id = COALESCE($3, vm_id) WHERE id = $1 AND status <> 'stopped'";
// With a NULL $1 (a report without a deployment) this matches no row. A NULL $2 keeps the recorded
// address through COALESCE.
const char* const kBootSucceeded =
    "UPDATE deployments SET status = CASE WHEN status = 'stopping' THEN 'stopping' ELSE 'running' END, "
    "vm_ip = COALESCE($2, vm_ip) WHERE id = $1 AND status <> 'stopped'";
// Clears the VM id and address but keeps node_id.
const char* const kStopSucceeded =
    "UPDATE deployments SET status = 'stopped', vm_id = NULL, vm_ip = NULL, updated_at = now() WHERE id = $1";
// Puts the deployment back to running whatever its status was, keeping the reported error.
const char* const kStopFailed =
    "UPDATE deployments SET status = 'running', error = $2, updated_at = now() WHERE id = $1";

// ---- crash reports and failure accounting ----

const char* const kSelectRunningOnNode =
    "SELECT 1 FROM deployments WHERE id = $1 AND node_id = $2 AND status = 'running'";
// Yields the application's restart_policy and the deployment's status, so a failure reported
// during a stop can be ignored.
const char* const kSelectFailContext =
    "SELECT a.restart_policy, d.status FROM deployments d JOIN apps a ON a.id = d.app_id WHERE d.id = $1";
// Fails at once and detaches the deployment from its node. The affected-row count tells the caller
// whether the status guard let it through.
const char* const kFailNever =
    "UPDATE deployments SET attempts = attempts + 1, status = 'failed', node_id = NULL, vm_id = NULL, "
    "vm_ip = NULL, error = $2, updated_at = now() WHERE id = $1 AND status NOT IN ('stopping', 'stopped')";
// attempts on the right-hand side is the value before this failure.
const char* const kFailCounted =
    "UPDATE deployments SET attempts = attempts + 1, "
    "status = CASE WHEN attempts + 1 >= $3 THEN 'failed' ELSE 'pending' END, node_id = NULL, vm_id = NULL, "
    "vm_ip = NULL, error = $2, updated_at = now() WHERE id = $1 AND status NOT IN ('stopping', 'stopped') "
    "RETURNING status";
// Read only when neither fail statement changed a row, to tell a stop in progress from a missing
// deployment.
const char* const kSelectDeploymentStatus = "SELECT status FROM deployments WHERE id = $1";

// Both states count: a stop already asked for and one already done.
bool isStopping(const std::string& status) { return status == "stopping" || status == "stopped"; }

// An empty text reaches the database as NULL.
std::optional<std::string> nonEmpty(const std::string& s) {
  // For example, an agent sending "vm_ip": "" yields NULL, and COALESCE then keeps the address
  // already stored.
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// ---- boot_vm and stop_vm ----

async::Task<void> bootRunning(Server& s, Request& r, const TaskReport& t) {
  // A boot task without a deployment changes nothing. A NULL vmID keeps the recorded vm_id.
  if (!t.deploymentID) co_return;
  const db::Params params{*t.deploymentID, nodeIDFrom(r), t.vmID};
  co_await s.pool().exec(r.ctx, kBootRunning, params);
}

// The rows of the services that run in the deployment follow it, each on
// its own: one that cannot be updated must not hold the report up.
async::Task<void> bootSucceeded(Server& s, Request& r, const TaskReport& t) {
  // Built from the optional id before the check below. When it is absent, the update matches
  // nothing.
  const db::Params params{t.deploymentID, t.vmIP};
  co_await s.pool().exec(r.ctx, kBootSucceeded, params);
  // Counted for every succeeded boot_vm report, whether or not a row changed.
  counters::add(counters::deploymentsRunning);
  if (!t.deploymentID) co_return;
  const db::Params follow{*t.deploymentID, t.vmIP};
  // Areas are visited in the order they were added. Each statement is its own bestEffort, so a
  // failed "running" update still lets the repoint run.
  for (const ServiceRows& rows : taskOutcomes().serviceRows()) {
    // The lambda captures by reference. That holds because it is awaited inside the same loop
    // pass.
    auto running = [&]() -> async::Task<void> { co_await s.pool().exec(r.ctx, rows.bootSucceeded, follow); };
    co_await bestEffort(s.logger(), "boot_vm succeeded: service rows running", running);
    auto repoint = [&]() -> async::Task<void> { co_await s.pool().exec(r.ctx, rows.repoint, follow); };
    co_await bestEffort(s.logger(), "boot_vm succeeded: service rows repointed", repoint);
  }
}

// Counted before the deployment check, so a boot task without a deployment still counts.
async::Task<void> bootFailed(Server& s, Request& r, const TaskReport& t) {
  counters::add(counters::tasksFailedTotal);
  if (!t.deploymentID) co_return;
  // An empty reported error reaches failDeployment as "", which stores NULL. The service rows get
  // "boot failed" instead.
  const std::string reported = t.error.value_or("");
  // If this throws, the service rows are not degraded and the task stays unfinished, so the
  // agent's retry redoes both.
  co_await failDeployment(s, r.ctx, reported, *t.deploymentID);
  const db::Params follow{*t.deploymentID, t.error.value_or("boot failed")};
  for (const ServiceRows& rows : taskOutcomes().serviceRows()) {
    auto degrade = [&]() -> async::Task<void> { co_await s.pool().exec(r.ctx, rows.bootFailed, follow); };
    co_await bestEffort(s.logger(), "boot_vm failed: service rows degraded", degrade);
  }
}

// deploymentID is not checked here. A NULL id matches no row.
async::Task<void> stopSucceeded(Server& s, Request& r, const TaskReport& t) {
  const db::Params params{t.deploymentID};
  co_await s.pool().exec(r.ctx, kStopSucceeded, params);
}

async::Task<void> stopFailed(Server& s, Request& r, const TaskReport& t) {
  const db::Params params{t.deploymentID, t.error.value_or("stop failed")};
  co_await s.pool().exec(r.ctx, kStopFailed, params);
}

// ---- create_volume and resize_volume ----

const char* const kVolumeReady =
    "UPDATE volumes SET status = 'ready', error = NULL, updated_at = now() WHERE id = $1 AND status <> 'deleted'";
const char* const kVolumeDegraded =
    "UPDATE volumes SET status = 'degraded', error = $2, updated_at = now() WHERE id = $1 AND status <> 'deleted'";
const char* const kVolumeResized =
    "UPDATE volumes SET last_resized_at = now(), error = NULL, updated_at = now() WHERE id = $1";
const char* const kVolumeResizeFailed = "UPDATE volumes SET error = $2, updated_at = now() WHERE id = $1";
const char* const kSelectVolumeTenant = "SELECT tenant_id FROM volumes WHERE id = $1";
const char* const kSelectRunningOnVolume =
    "SELECT id FROM deployments WHERE volume_id = $1 AND status = 'running' LIMIT 1";

// volumeID is empty when the payload has none or it is not a UUID.
async::Task<void> createSucceeded(Server& s, Request& r, const TaskReport& t) {
  if (t.volumeID.empty()) co_return;
  co_await markVolumeReady(s, r.ctx, t.volumeID);
}

async::Task<void> createFailed(Server& s, Request& r, const TaskReport& t) {
  if (t.volumeID.empty()) co_return;
  co_await markVolumeDegraded(s, r.ctx, t.volumeID, t.error.value_or("provisioning failed"));
}

// The grown disk reaches the guest only through a new VM. The event and the
// lookup of the VM are extras: the resize happened, and the report must not
// be repeated for them.
async::Task<void> resizeSucceeded(Server& s, Request& r, const TaskReport& t) {
  // Unlike kVolumeReady, this update has no status guard.
  if (t.volumeID.empty()) co_return;
  const db::Params volume{t.volumeID};
  co_await s.pool().exec(r.ctx, kVolumeResized, volume);
  auto announce = [&]() -> async::Task<void> {
    // A volume without a row emits no event.
    db::Result res = co_await s.pool().exec(r.ctx, kSelectVolumeTenant, volume);
    if (res.empty()) co_return;
    std::optional<std::string> tenant = res.str(0, 0);
    nlohmann::json payload = {{"volume_id", t.volumeID}};
    co_await events::Emit(r.ctx, s.pool(), tenant, "volume_resized", payload);
  };
  co_await bestEffort(s.logger(), "resize_volume succeeded: volume_resized event", announce);
  // Stays empty when the lookup fails or finds no running deployment, and then no replacement is
  // made.
  std::string running;
  auto findRunning = [&]() -> async::Task<void> {
    db::Result res = co_await s.pool().exec(r.ctx, kSelectRunningOnVolume, volume);
    if (!res.empty()) running = res.str(0, 0);
  };
  co_await bestEffort(s.logger(), "resize_volume succeeded: running deployment lookup", findRunning);
  if (running.empty()) co_return;
  // Not run through bestEffort. A throw here ends the report before the task is finished, although
  // last_resized_at is already set.
  redeploy::Replacement repl = co_await redeploy::CreateReplacement(r.ctx, s.pool(), running);
  // Logged only when a replacement was actually created.
  if (repl.created) {
    s.logger().info("volume resize applied via replacement",
                    {{"volume", t.volumeID}, {"deployment", running}, {"replacement", true}});
  }
}

async::Task<void> resizeFailed(Server& s, Request& r, const TaskReport& t) {
  if (t.volumeID.empty()) co_return;
  const db::Params params{t.volumeID, t.error.value_or("resize failed")};
  co_await s.pool().exec(r.ctx, kVolumeResizeFailed, params);
}

}  // namespace

// emplace keeps the first entry for a type. The second attempt throws, so wiring faults surface
// when the table is built.
void TaskOutcomes::add(TaskOutcome outcome) {
  if (!byType_.emplace(outcome.type, outcome).second) {
    throw std::logic_error(std::string("task type ") + outcome.type + " has two outcome entries");
  }
}

// Kept in insertion order, which is the order bootSucceeded and bootFailed visit them in.
void TaskOutcomes::addServiceRows(ServiceRows rows) { serviceRows_.push_back(std::move(rows)); }

// An unknown type yields nullptr. The handler then finishes the task without any effect.
const TaskOutcome* TaskOutcomes::find(std::string_view type) const {
  auto it = byType_.find(std::string(type));
  return it == byType_.end() ? nullptr : &it->second;
}

// Only boot_vm has a running step. The other three types change rows only on their final outcome.
void addTaskOutcomes(TaskOutcomes& table) {
  table.add({"boot_vm", &bootRunning, &bootSucceeded, &bootFailed});
  table.add({"stop_vm", nullptr, &stopSucceeded, &stopFailed});
  table.add({"create_volume", nullptr, &createSucceeded, &createFailed});
  table.add({"resize_volume", nullptr, &resizeSucceeded, &resizeFailed});
}

// Wraps kVolumeReady, which clears any previous error.
async::Task<void> markVolumeReady(Server& s, const ctx::Ctx& c, std::string volumeID) {
  const db::Params params{volumeID};
  co_await s.pool().exec(c, kVolumeReady, params);
}

// Wraps kVolumeDegraded, which stores the error but leaves a deleted volume alone.
async::Task<void> markVolumeDegraded(Server& s, const ctx::Ctx& c, std::string volumeID, std::string error) {
  const db::Params params{volumeID, error};
  co_await s.pool().exec(c, kVolumeDegraded, params);
}


// The steps run in this order: validate the body, load the task scoped to the node, check the
// cluster, apply the type's step, then mark the task finished.
async::Task<void> handleTaskStatus(Server& s, Response& w, Request& r) {
  const std::string taskID = requirePathUUID(r, "id", "bad task id");
  std::string status, vmID, vmIP, errText;
  JsonRecord body;
  body.field("status", &status).field("vm_id", &vmID).field("vm_ip", &vmIP).field("error", &errText);
  co_await requireJSON(r, body, kMaxPeerJSONBody);
  // Any other status is refused before the database is touched.
  if (status != "running" && status != "succeeded" && status != "failed") {
    co_return writeErr(w, 400, "status must be running|succeeded|failed");
  }

  TaskReport t;
  t.status = status;
  t.vmID = nonEmpty(vmID);
  t.vmIP = nonEmpty(vmIP);
  t.error = nonEmpty(errText);
  // Another node's task is not found: agents retry on 5xx, and a report
  // for a task that is not theirs must change nothing.
  const db::Params lookup{taskID, nodeIDFrom(r)};
  // A task of another node returns no row here, so nothing else runs.
  db::Result task = co_await s.pool().queryRow(r.ctx, kSelectReportedTask, lookup);
  t.deploymentID = task.opt(0, "deployment_id");
  t.type = task.str(0, "type");
  const std::optional<std::string> taskCluster = task.opt(0, "cluster_id");
  // A volume id that is no UUID names no volume.
  t.volumeID = text::parseUUID(task.str(0, "volume_id")).value_or("");
  t.cacheID = task.str(0, "cache_id");
  t.rolloutID = task.opt(0, "rollout_id");

  const db::Params node{nodeIDFrom(r)};
  db::Result nodeRow = co_await s.pool().queryRow(r.ctx, kSelectNodeCluster, node);
  // A node in cluster B reporting a task of cluster A is refused before any step runs. A node
  // without a cluster matches only tasks without one.
  if (nodeRow.opt(0, 0) != taskCluster) co_return writeErr(w, 403, "task scope mismatch");

  // A step that is nullptr, such as stop_vm's running step, changes nothing, but the task row is
  // still updated below.
  if (const TaskOutcome* outcome = taskOutcomes().find(t.type)) {
    const OutcomeStep step = status == "running"     ? outcome->running
                             : status == "succeeded" ? outcome->succeeded
                                                     : outcome->failed;
    if (step) co_await step(s, r, t);
  }

  // The error is stored only for failed. A failed report without an error stores "" rather than
  // NULL.
  const std::optional<std::string> taskError = status == "failed" ? std::optional<std::string>(errText) : std::nullopt;
  const db::Params finish{taskID, status, taskError};
  co_await s.pool().exec(r.ctx, kFinishTask, finish);
  // "ok" is sent as the string "true", not a boolean.
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", "true"}});
}

async::Task<void> handleDeploymentCrashed(Server& s, Response& w, Request& r) {
  const std::string id = requirePathUUID(r, "id", "bad deployment id");
  std::string errText;
  JsonRecord body;
  body.field("error", &errText);
  co_await requireJSON(r, body, kMaxPeerJSONBody);
  const std::string node = nodeIDFrom(r);

  bool running = false;
  try {
    const db::Params params{id, node};
    db::Result res = co_await s.pool().exec(r.ctx, kSelectRunningOnNode, params);
    // Any row is enough: the query only checks existence.
    running = !res.empty();
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "crash report: deployment lookup");
    // 404 for any failure: a crash is counted only against a deployment
    // known to run on the calling node, and the agent reports it again.
  }
  // Also reached when the lookup threw, because running stays false.
  if (!running) co_return writeErr(w, 404, "not this node's running deployment");
  // Default text, so the crash never stores a NULL error.
  if (errText.empty()) errText = "vm crashed";

  // Throws when the deployment has vanished, and the report then fails.
  co_await failDeployment(s, r.ctx, errText, id);
  s.logger().info("deployment VM crashed", {{"deployment", id}, {"node", node}, {"error", errText}});
  writeJSON(w, 204);
}

async::Task<void> failDeployment(Server& s, ctx::Ctx c, std::string errText, std::string deploymentID) {
  // Stays "never" when the read fails, so an unreadable policy fails the deployment at once
  // instead of retrying.
  std::string policy = "never";
  try {
    const db::Params params{deploymentID};
    db::Result res = co_await s.pool().queryRow(c, kSelectFailContext, params);
    // A stop asked while the VM booted or ran stands: the failure changes
    // nothing and counts no attempt.
    if (isStopping(res.str(0, 1))) co_return;
    policy = res.str(0, 0);
  } catch (const std::exception& e) {
    s.logger().warn("failDeployment: could not read restart_policy; failing fast",
                    {{"deployment", deploymentID}, {"err", e.what()}});
  }

  const std::optional<std::string> errOrNull = nonEmpty(errText);
  bool updated = false;
  // Any policy text other than "never" takes the counted path.
  if (policy == "never") {
    const db::Params params{deploymentID, errOrNull};
    db::Result res = co_await s.pool().exec(c, kFailNever, params);
    // Zero rows means the status guard excluded it, or the row is gone.
    updated = res.affected() > 0;
    if (updated) counters::add(counters::deploymentsFailedTotal);
  } else {
    // Worked example: with MaxAttempts 3, a deployment at attempts 2 becomes 3 and is failed,
    // while one at attempts 1 becomes 2 and goes back to pending.
    const db::Params params{deploymentID, errOrNull, static_cast<long long>(s.cfg().MaxAttempts)};
    db::Result res = co_await s.pool().exec(c, kFailCounted, params);
    // RETURNING yields a row only when the guard let the update through.
    updated = !res.empty();
    if (updated && res.str(0, 0) == "failed") counters::add(counters::deploymentsFailedTotal);
  }
  if (updated) co_return;
  // Nothing updated: either a stop came in meanwhile, or there is no such
  // deployment.
  const db::Params params{deploymentID};
  // The status is read again, because a stop may have landed between the first read and the
  // update.
  db::Result res = co_await s.pool().exec(c, kSelectDeploymentStatus, params);
  if (!res.empty() && isStopping(res.str(0, 0))) co_return;
  // Reached when the row is missing, or when it exists in another state that the update still did
  // not change.
  throw std::runtime_error("deployment " + deploymentID + " not found");
}

}  // namespace quorvel::api::fleet
