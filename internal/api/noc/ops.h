#pragma once
// The operator's operations on the local datacenter: the inventory of
// datacenters, clusters and hosts; incidents opened by hand; cordon, drain
// and undrain of a host; and the backup, certificate and audit views.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// GET /v1/noc/datacenters: every datacenter with its cluster and ready-node counts.
async::Task<void> handleNocDatacenters(Server& s, Response& w, Request& r);
// GET /v1/noc/clusters: the clusters (of one datacenter) with node counts and load.
async::Task<void> handleNocClusters(Server& s, Response& w, Request& r);
// GET /v1/noc/hosts: the first 500 hosts (of one cluster) by hostname.
async::Task<void> handleNocHosts(Server& s, Response& w, Request& r);
// GET /v1/noc/hosts/{id}: one host with its active tasks.
async::Task<void> handleNocHost(Server& s, Response& w, Request& r);

// GET /v1/noc/incidents: the newest 200 incidents, filtered.
async::Task<void> handleNocIncidents(Server& s, Response& w, Request& r);
// POST /v1/noc/incidents: opens an incident.
async::Task<void> handleNocCreateIncident(Server& s, Response& w, Request& r);
// POST /v1/noc/incidents/{id}/ack and /resolve: one step of its lifecycle.
async::Task<void> handleNocIncidentAck(Server& s, Response& w, Request& r);
async::Task<void> handleNocIncidentResolve(Server& s, Response& w, Request& r);

// POST /v1/noc/hosts/{id}/cordon: keeps new work off the host.
async::Task<void> handleNocCordon(Server& s, Response& w, Request& r);
// POST /v1/noc/hosts/{id}/drain: takes the host out of service, unless that
// would leave its workloads nowhere else to go.
async::Task<void> handleNocDrain(Server& s, Response& w, Request& r);
// POST /v1/noc/hosts/{id}/undrain: puts the host back, cordon lifted.
async::Task<void> handleNocUndrain(Server& s, Response& w, Request& r);

// GET /v1/noc/backups: the last backup of every database, cache and secrets pool.
async::Task<void> handleNocBackups(Server& s, Response& w, Request& r);
// GET /v1/noc/certificates: the custom domains' certificate states.
async::Task<void> handleNocCertificates(Server& s, Response& w, Request& r);
// GET /v1/noc/audit: the audit log, newest first, filtered.
async::Task<void> handleNocAudit(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
