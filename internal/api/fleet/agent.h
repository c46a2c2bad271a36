#pragma once
// The node agent protocol on the internal listener (registration, heartbeat,
// the long-poll task claim) and the node administration behind the gateway
// token (listing, drain, undrain). What agents report about their work is
// in task_outcomes.h.
#include "internal/api/handler.h"

namespace quorvel::api::fleet {

// POST /agent/nodes/register: a node id and a fresh node token for a host
// that presents an enrollment token or the install token.
async::Task<void> handleRegisterNode(Server& s, Response& w, Request& r);
// POST /agent/nodes/{id}/heartbeat: last seen, VM count, agent version.
async::Task<void> handleHeartbeat(Server& s, Response& w, Request& r);
// GET /agent/nodes/{id}/tasks/next: the node's next task, waiting up to the
// poll time-out for one.
async::Task<void> handleNextTask(Server& s, Response& w, Request& r);

// GET /v1/nodes, GET /admin/nodes: every node by host name.
async::Task<void> handleListNodes(Server& s, Response& w, Request& r);
// POST /v1/nodes/{id}/drain, /admin/nodes/{id}/drain.
async::Task<void> handleDrainNode(Server& s, Response& w, Request& r);
// POST /v1/nodes/{id}/undrain, /admin/nodes/{id}/undrain; also cancels the
// drain replacements not yet placed on a node.
async::Task<void> handleUndrainNode(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::fleet
