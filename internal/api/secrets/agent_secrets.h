#pragma once
// The secrets a node agent hands a VM it boots: the latest values of the
// secrets its application names, each under the environment variable the
// reference gives, and only to the node that carries out that boot.
#include <string>
#include <vector>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

namespace quorvel::api::secrets {

// GET /agent/secrets?tenant_id=&deployment_id=: 200 {"ENV": value, ...};
// 204 when there is nothing to give.
async::Task<void> handleAgentSecrets(Server& s, Response& w, Request& r);

// One usable reference of an application: both names set.
struct SecretRef {
  std::string slug;
  std::string env;
  std::string tenantSlug;
};

// The usable references of the deployment's application, in list order,
// when the application is the tenant's, in its "default" project, and the
// node holds a claimed, running or finished boot_vm task of the deployment;
// throws db::NoRows otherwise. A list that does not decode gives what did.
async::Task<std::vector<SecretRef>> appSecretRefs(Server& s, ctx::Ctx c, std::string tenantID,
                                                  std::string deploymentID, std::string nodeID);

}  // namespace quorvel::api::secrets
