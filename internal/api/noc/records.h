#pragma once
// Datacenters, their clusters and their white-label records: created and set
// by admins, never renamed, suspended or deleted through the API.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// POST /v1/noc/datacenters: a datacenter by slug (stored lower-cased).
async::Task<void> handleNocCreateDatacenter(Server& s, Response& w, Request& r);
// POST /v1/noc/datacenters/{id}/clusters: a cluster of the datacenter.
async::Task<void> handleNocCreateCluster(Server& s, Response& w, Request& r);
// PUT /v1/noc/datacenters/{id}/whitelabel: the brand and domain its tenants see.
async::Task<void> handleNocWhitelabel(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
