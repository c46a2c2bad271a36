#pragma once
// Changes to an existing application: a partial update of its row (which
// also adds the instances a higher replica count is missing), a blue/green
// redeploy of its running instances, and its transfer to another tenant.
// None of them boots or stops a VM: they write rows that the worker program
// acts on.
#include "internal/api/handler.h"

namespace quorvel::api::apps {

// PATCH /v1/apps/{id}: 204; new sizing, environment and secrets reach the
// instances booted afterwards.
async::Task<void> handlePatchApp(Server& s, Response& w, Request& r);
// POST /v1/apps/{id}/redeploy: 202 {"deployment_id","deployment_ids",
// "replicas","status"}; replaces the running instances of the newest
// revision, or starts a new revision when nothing runs.
async::Task<void> handleRedeployApp(Server& s, Response& w, Request& r);
// POST /v1/apps/{id}/transfer: 200 {"status":"transferred","tenant_id"}; the
// application with its deployments, volumes and custom domains moves to the
// target tenant's default project.
async::Task<void> handleTransferApp(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::apps
