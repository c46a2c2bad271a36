#pragma once
// Tenant deployments: one VM instance of an application each, created in
// revisions of `pending` rows that the worker program places and the agents
// boot. Tenants create, list, read and stop them here.
#include "internal/api/handler.h"

namespace quorvel::api::apps {

// POST /v1/apps/{id}/deployments: one revision of `pending` rows, one per
// replica of the application; 201 with the new ids.
async::Task<void> handleCreateDeployment(Server& s, Response& w, Request& r);
// GET /v1/apps/{id}/deployments: the application's deployments, newest first.
async::Task<void> handleListDeployments(Server& s, Response& w, Request& r);
// GET /v1/deployments/{id}: one deployment of the tenant.
async::Task<void> handleGetDeployment(Server& s, Response& w, Request& r);
// DELETE /v1/deployments/{id}: asks the worker to retire an active deployment; 202.
async::Task<void> handleDeleteDeployment(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::apps
