#pragma once
// git push-to-deploy: enabling a repository for an application, the smart
// HTTP bridge to `git http-backend` under /git/, and the push notice that
// the repository's hook sends to the internal listener.
#include <string>

#include "internal/api/handler.h"

namespace quorvel::api::apps {

// GET and POST /v1/apps/{id}/git: creates the bare repository (once) and
// tells where to push.
async::Task<void> handleEnableGit(Server& s, Response& w, Request& r);
// Any method under /git/: authenticates the API key itself, then bridges.
async::Task<void> handleGitSmart(Server& s, Response& w, Request& r);
// POST /v1/gateway/git-received (internal, gateway token): one pending build
// deployment for the pushed commit.
async::Task<void> handleGitReceived(Server& s, Response& w, Request& r);

// "http://127.0.0.1" + the port part of the internal bind address (from its
// last ":"; nothing without one) + "/v1/gateway/git-received".
std::string gitNoticeURL(const std::string& internalBind);

// The credential of a git client: the bearer token, else the basic user
// name when it is an API key ("quorv_..."), else the basic password.
// present tells a request without any credential (401 with a challenge)
// from one with a wrong one.
struct GitCredential {
  std::string key;
  bool present = false;
};
GitCredential gitCredential(const Request& r);

}  // namespace quorvel::api::apps
