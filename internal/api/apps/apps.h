#pragma once
// Applications: a tenant's unit of delivery (one OCI image, its port, size,
// environment, restart policy, replicas, declared secrets and project).
// Creating one starts nothing; deployments are asked for separately.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

namespace quorvel::api::apps {

// POST /v1/apps: 201 {"id"}.
async::Task<void> handleCreateApp(Server& s, Response& w, Request& r);
// GET /v1/apps: the tenant's applications, newest first, without the hidden
// applications of managed databases and caches.
async::Task<void> handleListApps(Server& s, Response& w, Request& r);
// GET /v1/apps/{id}
async::Task<void> handleGetApp(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::apps
