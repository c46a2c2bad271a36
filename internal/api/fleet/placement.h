#pragma once
// Where new storage goes: the node of a cluster that takes a new volume.
// Shared by tenant volumes and by the volumes of managed databases, caches
// and secrets-pool members.
#include <optional>
#include <string>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

namespace quorvel::api::fleet {

// The storage node for a new volume in the cluster: a node that is ready,
// not in maintenance, seen within the node TTL and below its max_vms
// capacity (150 when the capacity names none); the one with the fewest VMs,
// then the lowest id. avoidNodeID, when given, is passed over while another
// node qualifies, and taken when it is the only one. Completes with nullopt
// when no node qualifies: each caller answers that with a failure of its own.
// Nothing is reserved, so concurrent callers may get the same node. Throws
// WrappedError "pick storage node: ..." around the database error (which
// stays reachable as its cause), e.g. for a max_vms that is not an integer.
async::Task<std::optional<std::string>> pickStorageNodeExclude(Server& s, ctx::Ctx c, std::string clusterID,
                                                                 std::optional<std::string> avoidNodeID);

}  // namespace quorvel::api::fleet
