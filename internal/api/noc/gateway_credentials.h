#pragma once
// Per-cluster gateway credentials: the bearer credential of each edge gateway
// of a cluster, which scopes the gateway feeds and fixes an alert's cluster.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// GET /v1/noc/clusters/{id}/gateway-credentials: live and revoked, newest first, without their text.
async::Task<void> handleListGatewayCreds(Server& s, Response& w, Request& r);
// POST /v1/noc/clusters/{id}/gateway-credentials: a new credential, shown this once.
async::Task<void> handleCreateGatewayCred(Server& s, Response& w, Request& r);
// DELETE /v1/noc/gateway-credentials/{id}: revokes a live credential for good.
async::Task<void> handleRevokeGatewayCred(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
