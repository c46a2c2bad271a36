#pragma once
// Deletion of an application once all its deployments have stopped: the
// row with its deployments, volumes (their storage released through
// delete_volume tasks), custom domains and tasks, and, with the internal
// registry enabled, the registry repositories its deployments' images live
// in.
#include "internal/api/handler.h"

namespace quorvel::api::apps {

// DELETE /v1/apps/{id}: 204.
async::Task<void> handleDeleteApp(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::apps
