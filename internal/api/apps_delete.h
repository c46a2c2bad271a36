#pragma once
// Deletion of an application once all its deployments have stopped: the
// row with its deployments, volumes (their storage released through
// delete_volume tasks), custom domains and tasks, and, with the internal
// registry enabled, the registry repositories its deployments' images live
// in.
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/server.h"

namespace quorvel::api {

// DELETE /v1/apps/{id}: 204.
async::Task<void> handleDeleteApp(Server& s, Response& w, Request& r);

// The registry repository an image lives in, when the image begins with the
// registry host: the host and one "/" after it removed, then a digest (after
// the last "@") and a tag (after the last ":", when that part holds no "/")
// cut off. "host/team/web:1.2" and "host/team/web@sha256:..." are both
// "team/web". nullopt for an image elsewhere.
std::optional<std::string> registryRepoOf(std::string_view image, std::string_view registryHost);

}  // namespace quorvel::api
