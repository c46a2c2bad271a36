#pragma once
// Operational governance: restore drills recorded as evidence, and
// service-level objectives with their error budgets and burn rates.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// POST /v1/noc/restores: records a timed restore drill.
async::Task<void> handleCreateRestore(Server& s, Response& w, Request& r);
// GET /v1/noc/restores: the newest 100 drills, optionally of one kind.
async::Task<void> handleListRestores(Server& s, Response& w, Request& r);
// POST /v1/noc/slos: an availability objective for one datacenter.
async::Task<void> handleCreateSLO(Server& s, Response& w, Request& r);
// GET /v1/noc/slos: every objective with its budget and burn rates, computed now.
async::Task<void> handleListSLOs(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
