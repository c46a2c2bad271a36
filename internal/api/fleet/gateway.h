#pragma once
// The route feed of the edge gateways: the host names they serve and the VM
// endpoints behind each, computed afresh from the database on every poll and
// scoped to the cluster of the gateway's credential.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handler.h"

namespace quorvel::json {
class Writer;
}

namespace quorvel::api::fleet {

// GET /v1/gateway/routes (internal listener): one route per application with
// a served revision, then the object-storage and registry routes when their
// pools run.
async::Task<void> handleGatewayRoutes(Server& s, Response& w, Request& r);

// The record of one route of a gateway feed (the application routes here,
// the custom domains' feed too): host (the parts joined), upstream (the
// first upstream; left out when there is none), upstreams, tenant_id,
// app_id. The upstreams are "address:port" items joined by commas, as the
// feeds' statements aggregate them, in serving order; empty items are
// dropped. The platform's own routes have no tenant or application ("").
void writeRoute(json::Writer& out, std::initializer_list<std::string_view> host, std::string_view upstreams,
                std::string_view tenantID, std::string_view appID);

// The served deployments of every application, as a common table expression
// named `served` with the columns app_id and vm_ip. A deployment qualifies
// when it is running with an address, not unhealthy, in the scope $1 (a
// cluster id, or null for every cluster) and, when $2 is true, not of a
// database, cache or secrets-pool application. Its revision is its
// revision_id, else its own id; an application serves the revision whose
// newest qualifying deployment is its newest one (ties: all of them), so a
// new revision takes over as soon as one of its instances runs healthy and
// an older one comes back when none does. Use as "WITH " + this + " SELECT
// ... FROM served ...".
extern const char* const kServedDeployments;

}  // namespace quorvel::api::fleet
