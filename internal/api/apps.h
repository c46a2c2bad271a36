#pragma once
// Applications: a tenant's unit of delivery (one OCI image, its port, size,
// environment, restart policy, replicas, declared secrets and project).
// Creating one starts nothing; deployments are asked for separately.
#include <string>
#include <vector>

#include "internal/api/server.h"

namespace quorvel::api {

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

// Whether path, after following every symbolic link, exists and lies inside
// one of the allowed directories (resolved the same way; a directory counts
// as inside itself). An empty list allows nothing. Touches the file system:
// call it off the I/O threads.
bool ociPathAllowed(const std::string& path, const std::vector<std::string>& allowedDirs);

}  // namespace quorvel::api
