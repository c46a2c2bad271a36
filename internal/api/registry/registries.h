#pragma once
// The internal image registry: the tokens this server signs for it, the
// calls it makes to it, and its administration (CI credentials, repositories,
// statistics, garbage collection). The registry runs as a service of its own
// and trusts two credentials: short-lived bearer tokens signed with the
// shared HMAC key, and CI credentials whose secret digests live in
// registry_credentials. Application deletion and the image history sign
// their tokens here and address the same registry base.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handler.h"
#include "internal/config/config.h"
#include "internal/ctx/context.h"
#include "internal/httpclient/client.h"

namespace quorvel::api::registry {

// One grant of a registry token or a CI credential: a repository ("" for
// registry-wide calls) and the actions allowed on it ("pull", "delete", ...).
// Actions are absent (written as null) when a credential was created without.
struct registryScope {
  std::string repo;
  std::optional<std::vector<std::string>> actions;
};

// The incoming request's cancellation without its write deadline: a garbage
// collection or a repository deletion (also those after an application's
// deletion) runs to its own limit even when the answer can no longer be
// written, and ends early only when the client goes away before that.
class RequestCancellation {
 public:
  explicit RequestCancellation(const ctx::Ctx& request)
      : ctx_(ctx::Context::withCancel(ctx::Context::background())) {
    std::weak_ptr<ctx::Context> child = ctx_;
    std::weak_ptr<ctx::Context> parent = request;
    guard_.emplace(request, [child, parent] {
      auto p = parent.lock();
      if (p && p->err() == ctx::kDeadlineExceeded) return;
      if (auto c = child.lock()) c->cancel();
    });
  }
  const ctx::Ctx& ctx() const { return ctx_; }

 private:
  ctx::Ctx ctx_;
  std::optional<ctx::CancelGuard> guard_;  // after ctx_: removed first
};

// ---- handlers, on both listeners behind the gateway token ----

// POST /v1/registries/credentials, POST /admin/registry/credentials: a new CI
// credential; its secret is shown only in this answer.
async::Task<void> handleCreateRegistryCredential(Server& s, Response& w, Request& r);
// GET /v1/registries/credentials, GET /admin/registry/credentials.
async::Task<void> handleListRegistryCredentials(Server& s, Response& w, Request& r);
// DELETE /v1/registries/credentials/{name}, DELETE /admin/registry/credentials/{name}.
async::Task<void> handleDeleteRegistryCredential(Server& s, Response& w, Request& r);
// GET /v1/registries/repos, GET /admin/registry/repos: the registry's catalogue.
async::Task<void> handleListRegistryRepos(Server& s, Response& w, Request& r);
// DELETE /v1/registries/repos, POST /admin/registry/repos/delete.
async::Task<void> handleDeleteRegistryRepo(Server& s, Response& w, Request& r);
// GET /v1/registries/stats, GET /admin/registry/stats.
async::Task<void> handleRegistryStats(Server& s, Response& w, Request& r);
// POST /v1/registries/gc, POST /admin/registry/gc.
async::Task<void> handleRegistryGC(Server& s, Response& w, Request& r);

// ---- tokens and calls ----

// A registry token: base64url (unpadded) of the fixed header, of the claims
// {"exp":<now + lifetime>,"scopes":[{"repo":..,"actions":[..]}],"sub":..}
// and of their HMAC-SHA256 under the key's bytes as they stand, joined by
// ".". Throws std::runtime_error when the claims cannot be encoded.
std::string signRegistryToken(std::string_view key, const std::string& subject, std::chrono::seconds lifetime,
                              const std::vector<registryScope>& scopes,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The token this server presents: subject "cp", 300 seconds, the one scope.
std::string registryToken(const config::Config& cfg, const std::string& repo, std::vector<std::string> actions);

// Where registry calls go: the configured base, else "http://" + the host.
std::string registryBase(const config::Config& cfg);

// A signed call to the registry without a body, 30 seconds at most, ended
// with the incoming request: the base followed by path, a token for (repo,
// actions), and the registry host as Host when the base does not name it.
async::Task<httpclient::Result> registryRequest(Server& s, Request& r, std::string method, std::string path,
                                                std::string repo, std::vector<std::string> actions);

// Deletes a repository with everything in it: POST /v1/internal/repos/delete,
// 120 seconds at most. "" when the registry answered 200, else the cause.
// Throws std::runtime_error when the token cannot be signed.
async::Task<std::string> deleteRegistryRepo(const config::Config& cfg, ctx::Ctx c, std::string repo);

// ---- images of the internal registry ----

// Deletes the registry tag of an image the history of app evicted, unless the
// image is not on the internal registry, has no tag, or another application
// still names it. Reports only through the log; never fails its caller.
async::Task<void> cleanupRegistryImage(Server& s, Request& r, std::string image, std::string appID);

}  // namespace quorvel::api::registry
