#pragma once
// What the middleware chains learned about the caller, carried on the
// request for the handlers behind them. Only the chains put entries; handlers
// read them. An entry stored under a key with another type counts as absent.
#include <optional>
#include <string>

#include "internal/http/message.h"
#include "internal/model/identity.h"

namespace quorvel::api {

// Keys of http::Request::values.
enum ctxKey : int {
  kCtxTenant = 0,          // model::Tenant
  kCtxNodeID = 1,          // std::string, the node's UUID
  kCtxOperator = 2,        // model::operatorIdentity
  kCtxGatewayCluster = 3,  // std::optional<std::string>: a cluster UUID, nullopt for the global token
  kCtxServiceToken = 100,  // bool, true for an operator authenticated with a service token
};

void withTenant(http::Request& r, model::Tenant tenant);
void withNodeID(http::Request& r, std::string nodeID);
void withOperator(http::Request& r, model::operatorIdentity identity);
// nullopt: the caller used the global gateway token (no cluster scope).
void withGatewayCluster(http::Request& r, std::optional<std::string> clusterID);
void withServiceToken(http::Request& r);

// The entry, or the empty Tenant: the all-zero UUID as its id (the text a
// zero UUID has everywhere else), empty slug, name and limits.
model::Tenant tenantFrom(const http::Request& r);
// The entry, or nullopt when no operator chain ran.
std::optional<model::operatorIdentity> operatorFrom(const http::Request& r);
// The cluster scope; nullopt when absent or for the global gateway token.
std::optional<std::string> gatewayClusterFrom(const http::Request& r);
// The entry, or the all-zero UUID.
std::string nodeIDFrom(const http::Request& r);
// True only when the operator chain marked a service token.
bool isServiceToken(const http::Request& r);

}  // namespace quorvel::api
