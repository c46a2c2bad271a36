#pragma once
// Acting on remote datacenters through their own control planes: the
// release push, the read relay of hosts and clusters, and the rollout
// relay. The remote runs this same server; every call carries the
// connection's service token and names the hub's operator.
#include <string>

#include "internal/api/server.h"
#include "internal/ctx/context.h"
#include "internal/nocremote/client.h"

namespace quorvel::api::noc::remote {

// POST /v1/noc/datacenters/{id}/push-release: publishes a release the hub
// holds on the remote (201 "published"), or names the remote's copy when it
// has one already (200 "exists").
async::Task<void> handlePushRelease(Server& s, Response& w, Request& r);

// GET /v1/noc/datacenters/{id}/<hosts|clusters>: the remote's own list at
// remotePath, with the request's query; any failure is 502.
Handler proxyGet(Server& s, const std::string& remotePath);
// The rollout relay for one operation: "list" (a GET) or one of the changes
// "create", "advance", "pause", "cancel" and "rollback". The remote's answer
// is relayed as it came, and every answered call is audited on the hub. The
// route tables name it by this name.
Handler proxyRolloutMut(Server& s, const std::string& operation);

// The remote's id of a hub datacenter, matched by slug on the remote's
// GET /v1/noc/datacenters. Throws on a failed read and when none matches.
async::Task<std::string> remoteDatacenterID(Server& s, ctx::Ctx c, const nocremote::Client& client,
                                            std::string datacenterID);
// "machine" for a caller admitted with a service token, else "operator".
std::string serviceActor(const Request& r);
// "ok" for a 2xx status, "error" for any other.
std::string actionResult(int status);

}  // namespace quorvel::api::noc::remote
