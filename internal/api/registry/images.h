#pragma once
// Image references as applications name them: the repository and tag of an
// image of the internal registry, and the tests every image reference of an
// application passes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/task.h"
#include "internal/config/config.h"

namespace quorvel::api::registry {

// Repository and tag of "host/repo...:tag" (no scheme): the repository runs
// from after the first "/" to the first ":" after it, the tag is the rest.
// nullopt without a "/", without a ":" after it, with an empty tag or a tag
// holding "/".
struct RegistryRef {
  std::string repo;
  std::string tag;
};
std::optional<RegistryRef> registryRefOf(std::string_view ref);

// The tests every image reference of an application passes (creation, the
// history, a redeploy), each caller with its own texts: an empty reference;
// an "oci:" layout whose path (up to the first ":" after the prefix) is not
// inside an allowed directory (looked up on the file system, on the pool for
// blocking work); a registry reference that begins with "/" or holds "..".
enum class ImageRefFault { None, Empty, OCINotAllowed, NotRegistryRef };
async::Task<ImageRefFault> checkImageRef(const config::Config& cfg, std::string image);

// "" when an image reference is acceptable for an application's history or a
// redeploy, else the message for a 400.
async::Task<std::string> validateAppImageRef(const config::Config& cfg, std::string image);

// The registry repository an image lives in, when the image begins with the
// registry host: the host and one "/" after it removed, then a digest (after
// the last "@") and a tag (after the last ":", when that part holds no "/")
// cut off. "host/team/web:1.2" and "host/team/web@sha256:..." are both
// "team/web". nullopt for an image elsewhere.
std::optional<std::string> registryRepoOf(std::string_view image, std::string_view registryHost);

// Whether path, after following every symbolic link, exists and lies inside
// one of the allowed directories (resolved the same way; a directory counts
// as inside itself). An empty list allows nothing. Touches the file system:
// call it off the I/O threads.
bool ociPathAllowed(const std::string& path, const std::vector<std::string>& allowedDirs);

}  // namespace quorvel::api::registry
