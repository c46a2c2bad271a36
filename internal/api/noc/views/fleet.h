#pragma once
// The fleet view: every datacenter this control plane knows as a card, one
// health for the whole fleet, what needs attention, the busiest
// applications, the rollouts in flight, the silences in force and the role
// of the control plane's own database. A datacenter with a usable remote
// connection is shown as its own control plane sees it; every other one is
// computed from the local tables.
#include <optional>
#include <vector>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/json/json.h"

namespace quorvel::api::noc::views {

// GET /v1/noc/fleet. A request that carries the fan-out marker (a hub
// asking) computes every datacenter locally and asks no one further.
async::Task<void> handleNocFleet(Server& s, Response& w, Request& r);

// The applications with the most request growth over the last 24 hours,
// grouped by application, cluster and datacenter slug: columns app,
// datacenter, cluster, requests_24h, errors_24h. A limit outside 1..20
// means 5. None when the statement fails.
async::Task<std::optional<db::Result>> topApps(Server& s, ctx::Ctx c, int limit);

// The newest 20 rollouts not yet ended: columns id, component, version,
// state, datacenter (slug), tasks_outstanding. None when the statement
// fails.
async::Task<std::optional<db::Result>> rolloutsInFlight(Server& s, ctx::Ctx c);

// Every unexpired alert silence: columns id, datacenter_id, cluster_id,
// fingerprint, expires_at, reason, datacenter, cluster (slugs). None when
// the statement fails.
async::Task<std::optional<db::Result>> silencedFingerprints(Server& s, ctx::Ctx c);

// Orders attention items (held elsewhere: the fleet view points into the
// local list and the shared remote results) by severityRank of their
// "severity" (any other value, or none, ranks 3), keeping the given order
// within a rank.
void sortAttention(std::vector<const json::Json*>& items);

}  // namespace quorvel::api::noc::views
