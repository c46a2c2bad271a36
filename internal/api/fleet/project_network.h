#pragma once
// The project network peer feed of the node agents: which addresses the VMs
// on a node may reach inside their project.
#include "internal/api/handler.h"

namespace quorvel::api::fleet {

// GET /agent/nodes/{id}/project-peers: for each running VM of the node, the
// addresses of the other running VMs of its project and cluster.
async::Task<void> handleAgentProjectPeers(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::fleet
