#pragma once
// The bare repositories that tenants push to: where they live, how one is
// set up, and which commit it holds. Git counts as enabled for an
// application exactly when its repository directory exists; nothing about
// it is stored in the database, and nothing here ever removes one.
#include <stdexcept>
#include <string>

#include "internal/async/async.h"
#include "internal/ctx/context.h"

namespace quorvel::git {

// <git root>/<tenant slug>/<app slug>.git
std::string repoPath(const std::string& gitRoot, const std::string& tenantSlug, const std::string& appSlug);

// The post-receive hook: a POSIX shell script that posts the push notice for
// the first updated reference to noticeURL. It holds no credential: the
// gateway token comes from the environment git runs it with.
std::string hookScript(const std::string& noticeURL);

// Creates the application's bare repository when its path does not exist;
// an existing path is left exactly as it is. HEAD names refs/heads/main,
// pushes and fetches over HTTP are allowed, and the hook is installed.
// Throws std::runtime_error ("git init --bare: exit status 128: <output>",
// ...) and leaves what was made so far.
async::Task<void> EnsureRepo(ctx::Ctx c, std::string gitRoot, std::string tenantSlug, std::string appSlug,
                             std::string noticeURL);

// The 12-hex abbreviation of the commit HEAD points at. Throws
// std::runtime_error when git cannot name one (no commit on the branch).
async::Task<std::string> Head(ctx::Ctx c, std::string repoPath);

// Creates dir and its missing parents with the mode. Throws
// std::runtime_error ("mkdir <path>: <reason>").
void mkdirAll(const std::string& dir, unsigned mode);

}  // namespace quorvel::git
