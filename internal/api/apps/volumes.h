#pragma once
// Block volumes: persistent disks of an application, each a file on one
// storage node that the node agent creates, attaches to the application's
// VMs and removes, driven by create_volume and delete_volume tasks.
#include "internal/api/handler.h"

namespace quorvel::api::apps {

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

}  // namespace quorvel::api::apps
