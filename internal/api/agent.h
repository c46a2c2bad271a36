#pragma once
// The node agent protocol on the internal listener (registration, heartbeat,
// the long-poll task claim) and the node administration behind the gateway
// token (listing, drain, undrain); the outcomes agents report (task status,
// crashed VMs) and the failure accounting of deployments.
#include <string>

#include "internal/api/server.h"

namespace quorvel::api {

// POST /agent/nodes/register: a node id and a fresh node token for a host
// that presents an enrollment token or the install token.
async::Task<void> handleRegisterNode(Server& s, Response& w, Request& r);
// POST /agent/nodes/{id}/heartbeat: last seen, VM count, agent version.
async::Task<void> handleHeartbeat(Server& s, Response& w, Request& r);
// GET /agent/nodes/{id}/tasks/next: the node's next task, waiting up to the
// poll time-out for one.
async::Task<void> handleNextTask(Server& s, Response& w, Request& r);

// POST /agent/tasks/{id}/status: applies a task's reported progress or
// outcome to the rows it concerns, then records it on the task.
async::Task<void> handleTaskStatus(Server& s, Response& w, Request& r);
// POST /agent/deployments/{id}/crashed: the running VM of a deployment on
// the calling node has died.
async::Task<void> handleDeploymentCrashed(Server& s, Response& w, Request& r);

// GET /v1/nodes, GET /admin/nodes: every node by host name.
async::Task<void> handleListNodes(Server& s, Response& w, Request& r);
// POST /v1/nodes/{id}/drain, /admin/nodes/{id}/drain.
async::Task<void> handleDrainNode(Server& s, Response& w, Request& r);
// POST /v1/nodes/{id}/undrain, /admin/nodes/{id}/undrain; also cancels the
// drain replacements not yet placed on a node.
async::Task<void> handleUndrainNode(Server& s, Response& w, Request& r);

// Counts one failure of the deployment (a failed boot or a crash) under its
// application's restart policy: back to pending for another placement while
// attempts are left and the policy is not "never", else failed. errText is
// stored as the deployment's error (none when empty). A deployment being
// stopped, or stopped, is left as it is: a late failure report never undoes
// a stop. Throws on a database error and when the deployment does not exist.
async::Task<void> failDeployment(Server& s, ctx::Ctx c, std::string errText, std::string deploymentID);

// The completion a succeeded promote_cache report runs: finishCacheFailover
// (cache_failover.h), or a stand-in that a test puts in its place.
using CacheFailoverCompletion = async::Task<void> (*)(Server&, ctx::Ctx, std::string primaryID,
                                                      std::string replicaID);
extern CacheFailoverCompletion cacheFailoverCompletion;

}  // namespace quorvel::api
