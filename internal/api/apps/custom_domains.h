#pragma once
// Custom domains: host names of a tenant's own that serve one of its
// applications. A name starts pending; an outside certificate issuer reports
// issued or failed through a callback; edge gateways pull the issued names
// with the upstreams of their applications.
#include "internal/api/handler.h"

namespace quorvel::api::apps {

// POST /v1/apps/{id}/custom-domains: 201, the CustomDomain.
async::Task<void> handleCreateCustomDomain(Server& s, Response& w, Request& r);
// GET /v1/apps/{id}/custom-domains: the application's domains, oldest first.
async::Task<void> handleListCustomDomains(Server& s, Response& w, Request& r);
// DELETE /v1/apps/{id}/custom-domains/{domain}: 204.
async::Task<void> handleDeleteCustomDomain(Server& s, Response& w, Request& r);
// GET /v1/gateway/custom-domains (internal listener): one GatewayRoute per
// issued domain whose application has served deployments in the gateway's
// scope.
async::Task<void> handleGatewayCustomDomains(Server& s, Response& w, Request& r);
// POST /v1/gateway/custom-domains/{id}/status (internal listener, gateway
// token): the issuer's outcome, "issued" or "failed".
async::Task<void> handleCustomDomainStatus(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::apps
