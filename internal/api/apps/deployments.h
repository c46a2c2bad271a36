#pragma once
// Tenant deployments: one VM instance of an application each, created in
// revisions of `pending` rows that the worker program places and the agents
// boot. Tenants create, list, read and stop them here.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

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

// One row of `deployments` as tenants see it. Absent optionals, and an empty
// sourceKind, are left out of the JSON form.
struct Deployment {
  std::string id;
  std::string appID;
  std::string tenantID;
  std::string image;
  std::string status;
  std::optional<std::string> nodeID;
  std::optional<std::string> vmID;
  std::optional<std::string> vmIP;
  long long attempts = 0;
  std::optional<std::string> error;
  std::string createdAt;  // RFC 3339, UTC
  std::string updatedAt;
  std::string sourceKind;  // "oci", "git" or "zip"; empty when not read
  std::optional<std::string> sourceRef;
  long long replicaIndex = 1;
  std::optional<std::string> revisionID;
  std::string health;
  std::optional<std::string> lastHealthAt;
  std::optional<std::string> unhealthySince;
  long long healthFailures = 0;
};

// The JSON record, keys in the order clients read them.
nlohmann::ordered_json toJSON(const Deployment& d);

// The tenant's deployment with that id (canonical UUID text). Throws
// notFoundError when there is none or it is another tenant's, and the
// database error otherwise. Leaves sourceKind and sourceRef empty: the
// single-deployment view never carries them.
async::Task<Deployment> getDeployment(Server& s, ctx::Ctx c, std::string tenantID, std::string deploymentID);

}  // namespace quorvel::api::apps
