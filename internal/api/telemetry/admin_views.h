#pragma once
// The single-datacenter administration views: read-only pictures of what
// this control plane keeps, for holders of the global gateway token (the
// route's chain checks it). None reads anything of the request but its
// context, none writes.
#include "internal/api/handler.h"

namespace quorvel::api::telemetry {

// GET /admin/overview: status counts of everything kept here. Each count is
// its own query; one that fails reads 0, so the answer is always 200.
async::Task<void> handleAdminOverview(Server& s, Response& w, Request& r);
// GET /admin/tenants: every tenant, newest first, with its running figures.
async::Task<void> handleAdminTenants(Server& s, Response& w, Request& r);
// GET /admin/apps: applications of every kind, newest first, at most 200.
async::Task<void> handleAdminApps(Server& s, Response& w, Request& r);
// GET /admin/deployments: newest first, at most 200.
async::Task<void> handleAdminDeployments(Server& s, Response& w, Request& r);
// GET /admin/tasks: newest first, at most 100.
async::Task<void> handleAdminTasks(Server& s, Response& w, Request& r);
// GET /admin/volumes: newest first, at most 200.
async::Task<void> handleAdminVolumes(Server& s, Response& w, Request& r);
// GET /admin/caches: degraded, then provisioning, then the rest, each group
// newest first; at most 200.
async::Task<void> handleAdminCaches(Server& s, Response& w, Request& r);
// GET /admin/alerts: the newest 100 events of the alert types, of every tenant.
async::Task<void> handleAdminAlerts(Server& s, Response& w, Request& r);
// GET /admin/metrics: {"traffic", "nodes", "node_series"} over the
// retention window.
async::Task<void> handleAdminMetrics(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::telemetry
