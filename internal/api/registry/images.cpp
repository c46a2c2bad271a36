// Image references as applications name them.
#include "internal/api/registry/images.h"

#include <cstdlib>

#include "internal/async/async.h"

namespace quorvel::api::registry {

namespace {

// A reference with this prefix names a local OCI layout on disk instead of a registry.
constexpr std::string_view kOCIPrefix = "oci:";

// realpath resolves symlinks and ".." and fails for a path that does not exist, giving none; its
// malloc'd buffer is freed once it has been copied.
std::optional<std::string> resolvedAbsolute(const std::string& path) {
  // A relative path would be resolved against the server's working
  // directory, which no configuration names; it is refused.
  if (path.empty() || path.front() != '/') return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  if (out.empty() || out.front() != '/') return std::nullopt;
  return out;
}

}  // namespace

// The colon is searched only after the first slash, so a host port is skipped:
// "reg.io:5000/team/app:v1" gives repository "team/app" and tag "v1". No tag, or a tag containing
// "/", gives none.
std::optional<RegistryRef> registryRefOf(std::string_view ref) {
  std::size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::size_t colon = ref.find(':', slash + 1);
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view tag = ref.substr(colon + 1);
  if (tag.empty() || tag.find('/') != std::string_view::npos) return std::nullopt;
  return RegistryRef{std::string(ref.substr(slash + 1, colon - slash - 1)), std::string(tag)};
}

// The OCI check touches the filesystem through realpath, so it is offloaded. Any other reference
// is only refused when it is absolute or contains ".."; nothing else about its shape is checked.
async::Task<ImageRefFault> checkImageRef(const config::Config& cfg, std::string image) {
  if (image.empty()) co_return ImageRefFault::Empty;
  if (image.starts_with(kOCIPrefix)) {
    // A local OCI layout: the path runs to the first ":", the rest is a tag.
    const std::string rest = image.substr(kOCIPrefix.size());
    // With no ":" the whole remainder is the path.
    const std::string path = rest.substr(0, rest.find(':'));
    const std::vector<std::string>& dirs = cfg.AllowOCIDirs;
    auto check = [&path, &dirs] { return ociPathAllowed(path, dirs); };
    const bool allowed = co_await async::offload(check);
    co_return allowed ? ImageRefFault::None : ImageRefFault::OCINotAllowed;
  }
  if (image.front() == '/' || image.find("..") != std::string::npos) co_return ImageRefFault::NotRegistryRef;
  co_return ImageRefFault::None;
}

// An empty string means the reference was accepted; every other fault maps to its message.
async::Task<std::string> validateAppImageRef(const config::Config& cfg, std::string image) {
  const ImageRefFault fault = co_await checkImageRef(cfg, image);
  switch (fault) {
    case ImageRefFault::None:
      co_return "";
    case ImageRefFault::Empty:
      co_return "image required (OCI reference, e.g. registry.example.com/meu-app:v1)";
    case ImageRefFault::OCINotAllowed:
      co_return "oci: image refs are not allowed";
    case ImageRefFault::NotRegistryRef:
      co_return "image must be a registry reference (host/path:tag)";
  }
  co_return "";
}

// With host "reg.io", "reg.io/team/app:v1@sha256:x" loses the host, the slash, the digest and then
// the tag, giving "team/app". A colon followed by a "/" is treated as a port and kept.
std::optional<std::string> registryRepoOf(std::string_view image, std::string_view registryHost) {
  if (registryHost.empty() || !image.starts_with(registryHost)) return std::nullopt;
  image.remove_prefix(registryHost.size());
  if (image.starts_with('/')) image.remove_prefix(1);
  if (std::size_t at = image.rfind('@'); at != std::string_view::npos) image = image.substr(0, at);
  if (std::size_t colon = image.rfind(':'); colon != std::string_view::npos &&
                                            image.substr(colon + 1).find('/') == std::string_view::npos) {
    image = image.substr(0, colon);
  }
  return std::string(image);
}

// The target must be an allowed directory itself or lie under it. The "/" suffix keeps "/data/oci"
// from admitting "/data/ocix", an allowed "/" admits everything, and an allowed directory that
// cannot be resolved is skipped.
bool ociPathAllowed(const std::string& path, const std::vector<std::string>& allowedDirs) {
  const std::optional<std::string> target = resolvedAbsolute(path);
  if (!target) return false;
  for (const std::string& dir : allowedDirs) {
    const std::optional<std::string> base = resolvedAbsolute(dir);
    if (!base) continue;
    if (*base == "/" || *target == *base || target->rfind(*base + "/", 0) == 0) return true;
  }
  return false;
}

}  // namespace quorvel::api::registry
