#pragma once
// Zip upload deploys: a tenant uploads its source tree as one zip archive;
// the archive's shape is checked without extracting it, the archive is
// stored under the uploads directory beside the git root, and one pending
// build deployment names it.
#include <cstdint>
#include <string>

#include "internal/api/handler.h"

namespace quorvel::api::apps {

// POST /v1/apps/{id}/deployments/zip (multipart form, file field "file").
async::Task<void> handleZipDeploy(Server& s, Response& w, Request& r);

inline constexpr std::uint64_t kMaxZipBody = 65ull << 20;     // the whole request
inline constexpr std::uint64_t kMaxZipFile = 64ull << 20;     // the archive
inline constexpr std::int64_t kMaxZipEntries = 5000;
inline constexpr std::uint64_t kMaxZipExpanded = 2ull << 30;  // sum of declared sizes

// Checks the archive in the open file from its central directory alone:
// readable as zip, at most 5000 entries, declared sizes adding up to at
// most 2 GiB, and no entry name that leaves the tree once cleaned. Returns
// "" or the message for the tenant ("zip entry has unsafe path: \"../x\"").
// Blocking file reads: run it off the event loop.
std::string validateZipFile(int fd);

// Copies the whole source file, from its start, into a new file at target
// with the mode (truncated when present). Returns "" or the error; a failed
// copy leaves no target. Blocking: run it off the event loop.
std::string copyFile(int sourceFd, const std::string& target, unsigned mode);

// The name cleaned lexically as a slash-separated path: repeated "/"
// collapsed, "." dropped, ".." resolved against earlier elements; "." when
// nothing is left.
std::string cleanPath(const std::string& name);

// <parent of the git root>/uploads/<tenant slug>
std::string uploadsDir(const std::string& gitRoot, const std::string& tenantSlug);

}  // namespace quorvel::api::apps
