#pragma once
// Operator service tokens: machine credentials for the operator API, minted,
// listed and revoked by an administrator.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// POST /v1/noc/service-tokens: a new token, shown this once.
async::Task<void> handleMintServiceToken(Server& s, Response& w, Request& r);
// GET /v1/noc/service-tokens: every token, newest first, without secrets.
async::Task<void> handleListServiceTokens(Server& s, Response& w, Request& r);
// DELETE /v1/noc/service-tokens/{id}: revokes a live token.
async::Task<void> handleRevokeServiceToken(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
