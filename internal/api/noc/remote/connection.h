#pragma once
// Datacenter connections: the endpoints of a remote datacenter's own control
// plane and the operator service token minted there, sealed by the
// credential envelope. A datacenter with a usable connection is remote (its
// fleet is fetched, releases and rollout actions are relayed to it); one
// without is local. Every remote call starts here, and nothing is cached:
// a changed or removed connection takes effect with the next call.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"
#include "internal/nocremote/client.h"

namespace quorvel::api::noc::remote {

// PUT /v1/noc/datacenters/{id}/connection: sets 1 to 3 endpoints and the
// service token (sealed), keeping the control-plane id on a second PUT.
async::Task<void> handleSetDCConnection(Server& s, Response& w, Request& r);
// GET /v1/noc/datacenters/{id}/connection: the remote form, or the local
// one for a datacenter without endpoints (an unknown id included). The
// token is never shown.
async::Task<void> handleGetDCConnection(Server& s, Response& w, Request& r);
// DELETE /v1/noc/datacenters/{id}/connection: the datacenter turns local.
async::Task<void> handleDeleteDCConnection(Server& s, Response& w, Request& r);

// A usable connection, alive for the request (or fan-out task) that
// resolved it only.
struct remoteConnection {
  std::string DatacenterID;
  std::string Endpoint;  // the one URL every call goes to
  std::string Token;     // unsealed
};

// The connection of a datacenter, or nullopt when it is not connected: no
// endpoint, no credential, no envelope, a token that does not unseal, or a
// failed read all read alike. Nothing is logged.
async::Task<std::optional<remoteConnection>> resolveConnection(Server& s, ctx::Ctx c, std::string datacenterID);
// The same for several datacenters in one read: an entry per id, in order.
async::Task<std::vector<std::optional<remoteConnection>>> resolveConnections(Server& s, ctx::Ctx c,
                                                                            std::vector<std::string> datacenterIDs);

// The actor named towards a remote: the caller's identity id, or, for a
// caller admitted with a service token (a hub relaying for its own
// operator), its X-Noc-Actor when that parses as a UUID.
std::string remoteActor(const Request& r);
// A client for the datacenter under the request's identity, or nullopt when
// it is not connected.
async::Task<std::optional<nocremote::Client>> remoteClient(Server& s, const Request& r, std::string datacenterID);
// The client of a resolved connection acting for actor, under the server's
// limit of one remote call.
nocremote::Client clientOf(const Server& s, const remoteConnection& conn, std::string actor);

// The endpoint to call from the stored endpoint list (a JSON list of
// texts): the first http or https URL with a host, one trailing "/"
// removed; "" when there is none.
std::string firstHTTPSURL(std::string_view stored);
// Whether a URL's host (port included or not) names a cluster-internal
// service: "localhost", or a name under ".svc" or the default Kubernetes
// cluster domain. Numeric addresses never are.
bool isClusterInternal(std::string_view host);

}  // namespace quorvel::api::noc::remote
