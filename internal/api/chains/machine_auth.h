#pragma once
// The chains of machine callers (edge gateways, node agents) and the gate
// that keeps source-based deployments out of production. Each returns a
// handler that runs next only for an admitted caller; it refers to the
// Server and must not outlive it.
#include <optional>
#include <string>

#include "internal/api/server.h"

namespace quorvel::api::chains {

// The global gateway token.
Handler gatewayTokenMiddleware(Server& s, Handler next);
// A cluster-scoped gateway credential, else the global token (no scope).
Handler gatewayClusterMiddleware(Server& s, Handler next);
// A node token.
Handler nodeMiddleware(Server& s, Handler next);
// Source deployments: refused (403) in production.
Handler artifactOnly(Server& s, Handler next);

// The cluster of the live (not revoked) per-cluster gateway credential whose
// digest matches the token; nullopt when none does. A failed lookup throws:
// each caller decides what an outage means for its route.
async::Task<std::optional<std::string>> gatewayCredentialCluster(Server& s, const Request& r, std::string token);

// The presented bearer token equals the configured gateway token (compared
// in constant time; empty never matches).
bool isGatewayToken(const Server& s, const std::string& token);

}  // namespace quorvel::api::chains
