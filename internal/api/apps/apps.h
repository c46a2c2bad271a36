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

// The declared secret references of applications (each a stored apps.secrets
// text) resolved against the tenant's secrets, one answer per text in the
// same order: null when nothing is declared (or the text is unreadable), else
// an array of AppSecretRef objects in declaration order, leaving out slugs
// the tenant has no live secret for. A secret past its expiry shows the
// status "expired". One query for all texts; never fails: when the secrets
// cannot be read every answer is null.
async::Task<std::vector<nlohmann::ordered_json>> resolveAppSecrets(Server& s, ctx::Ctx c, std::vector<std::string> stored,
                                                                   std::string tenantID);

}  // namespace quorvel::api::apps
