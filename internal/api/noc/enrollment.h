#pragma once
// Node enrollment tokens: single-use, short-lived tokens that bind a new
// host's node agent to one cluster when it registers.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// POST /v1/noc/clusters/{id}/enrollment-tokens: a new token, shown this once.
async::Task<void> handleMintEnrollmentToken(Server& s, Response& w, Request& r);
// GET /v1/noc/clusters/{id}/enrollment-tokens: the cluster's newest tokens, without their text.
async::Task<void> handleListEnrollmentTokens(Server& s, Response& w, Request& r);
// DELETE /v1/noc/enrollment-tokens/{id}: marks an unused token used.
async::Task<void> handleRevokeEnrollmentToken(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
