#pragma once
// Block volumes: persistent disks of an application, each a file on one
// storage node that the node agent creates, attaches to the application's
// VMs and removes, driven by create_volume and delete_volume tasks.
#include <optional>
#include <string>

#include "internal/api/server.h"

namespace quorvel::api {

// POST /v1/apps/{id}/volumes: 201 with the new volume, queued for its node.
async::Task<void> handleCreateVolume(Server& s, Response& w, Request& r);
// GET /v1/apps/{id}/volumes: oldest first, deleted ones included.
async::Task<void> handleListVolumes(Server& s, Response& w, Request& r);
// DELETE /v1/apps/{id}/volumes/{volume}: soft deletion; the disk goes with
// a delete_volume task when the volume was ready on a node.
async::Task<void> handleDeleteVolume(Server& s, Response& w, Request& r);
// PATCH /v1/apps/{id}/volumes/{volume}/autoscale: merges the given settings
// into the stored ones.
async::Task<void> handlePatchVolumeAutoscale(Server& s, Response& w, Request& r);

// The storage node for a new volume in the cluster: a node that is ready,
// not in maintenance, seen within the node TTL and below its max_vms
// capacity (150 when the capacity names none); the one with the fewest VMs,
// then the lowest id. avoidNodeID, when given, is passed over while another
// node qualifies, and taken when it is the only one. Completes with nullopt
// when no node qualifies: each caller answers that with a failure of its own.
// Nothing is reserved, so concurrent callers may get the same node. Throws
// WrappedError "pick storage node: ..." around the database error (which
// stays reachable as its cause), e.g. for a max_vms that is not an integer.
//
// Shared by tenant volumes and by the volumes of managed databases, caches
// and secrets-pool members.
async::Task<std::optional<std::string>> pickStorageNodeExclude(Server& s, ctx::Ctx c, std::string clusterID,
                                                                 std::optional<std::string> avoidNodeID);

}  // namespace quorvel::api
