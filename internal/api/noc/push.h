#pragma once
// Acting on remote datacenters through their own control planes: the
// release push, the read relay of hosts and clusters, the rollout relay,
// and the fleet fan-out that the fleet view merges with the hub's own
// datacenters. The remote runs this same server; every call carries the
// connection's service token and names the hub's operator.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/ctx/context.h"
#include "internal/json/json.h"
#include "internal/nocremote/client.h"

namespace quorvel::api::noc {

// POST /v1/noc/datacenters/{id}/push-release: publishes a release the hub
// holds on the remote (201 "published"), or names the remote's copy when it
// has one already (200 "exists").
async::Task<void> handlePushRelease(Server& s, Response& w, Request& r);

// GET /v1/noc/datacenters/{id}/<hosts|clusters>: the remote's own list at
// remotePath, with the request's query; any failure is 502.
Handler proxyGet(Server& s, const std::string& remotePath);
// The rollout relay for one operation: "list", "create", "advance",
// "pause", "cancel" or "rollback". The remote's answer is relayed as it
// came, and every answered call is audited on the hub.
Handler proxyRolloutMut(Server& s, const std::string& operation);

// The remote's id of a hub datacenter, matched by slug on the remote's
// GET /v1/noc/datacenters. Throws on a failed read and when none matches.
async::Task<std::string> remoteDatacenterID(Server& s, ctx::Ctx c, const nocremote::Client& client,
                                            std::string datacenterID);
// "machine" for a caller admitted with a service token, else "operator".
std::string serviceActor(const Request& r);
// "ok" for a 2xx status, "error" for any other.
std::string actionResult(int status);

// ---- the fleet fan-out (the fleet view's remote part) ----

// What one connected datacenter's control plane reported about its fleet.
// Every object carries "source" = Slug (replacing the remote's own tag).
// On failure Err says why (never for showing) and the rest is empty.
struct remoteFleetResult {
  std::string Slug;
  std::vector<json::Json> Cards;      // the remote's "datacenters"
  std::vector<json::Json> Attention;  // its "attention"
  std::vector<json::Json> Rollouts;   // its "rollouts_in_flight"
  std::string Health;                 // its "health"
  std::string Err;
};

// The fan-out's results, keyed by the canonical id of each connected
// datacenter.
using RemoteFleets = std::map<std::string, remoteFleetResult>;

// Fetches GET /v1/noc/fleet of every datacenter of ids that has a usable
// connection, all at once, each under 12 seconds; slugs[i] belongs to
// ids[i]. The answer has an entry for every connected datacenter, failed
// or not; one without a connection has none and is the caller's own
// (local). The calls carry "X-Noc-Fanout: 1": a remote that is itself a hub
// answers its own part only and fans out no further.
//
// A view that asks while a fan-out over the same datacenters is under way
// joins it and gets the same results, so concurrent views hold the remote
// answers once, not once each; nothing is kept once it has ended. The
// request that started it supplies the actor of the calls (a read: the
// remotes record no actor for it). A request that goes away stops counting
// for the fan-out, and the last one to go ends every fetch; each still
// returns once the fan-out has ended.
async::Task<std::shared_ptr<const RemoteFleets>> fetchRemoteFleets(Server& s, const Request& r,
                                                                   std::vector<std::string> ids,
                                                                   std::vector<std::string> slugs);

// Orders attention items (held elsewhere: the fleet view points into the
// local list and the shared remote results) by severityRank of their
// "severity" (any other value, or none, ranks 3), keeping the given order
// within a rank.
void sortAttention(std::vector<const json::Json*>& items);

}  // namespace quorvel::api::noc
