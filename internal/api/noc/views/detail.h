#pragma once
// The drill-down views of the fleet: one datacenter and one cluster as this
// control plane's own database knows them.
#include "internal/api/handler.h"

namespace quorvel::api::noc::views {

// GET /v1/noc/datacenters/{id}: its clusters, signals, events and rollouts.
async::Task<void> handleNocDatacenter(Server& s, Response& w, Request& r);
// GET /v1/noc/clusters/{id}: its hosts, address pools, volumes, services,
// workloads, routes, tasks and signals.
async::Task<void> handleNocCluster(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc::views
