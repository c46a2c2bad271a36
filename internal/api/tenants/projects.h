#pragma once
// Projects: isolation boundaries inside a tenant, each bound to one cluster
// of the tenant's datacenter. Every tenant also has a project slugged
// "default" that the schema creates with the tenant and that cannot be
// deleted.
#include "internal/api/handler.h"

namespace quorvel::api::tenants {

// POST /v1/projects: a project in a cluster of the tenant's datacenter.
async::Task<void> handleCreateProject(Server& s, Response& w, Request& r);
// GET /v1/projects: the tenant's projects by slug, the default one included.
async::Task<void> handleListProjects(Server& s, Response& w, Request& r);
// GET /v1/projects/{id}
async::Task<void> handleGetProject(Server& s, Response& w, Request& r);
// DELETE /v1/projects/{id}: only an empty project other than "default".
async::Task<void> handleDeleteProject(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::tenants
