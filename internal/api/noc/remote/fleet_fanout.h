#pragma once
// The fleet fan-out: what every connected datacenter's own control plane
// reports about its fleet, for the fleet view to merge with the hub's own
// datacenters. The remote runs this same server; every call carries the
// connection's service token.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/handler.h"
#include "internal/json/json.h"

namespace quorvel::api::noc::remote {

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

}  // namespace quorvel::api::noc::remote
