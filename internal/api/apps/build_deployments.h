#pragma once
// The deployment that a source delivery (a git push, a zip upload) queues
// for the builder: image placeholder "railpack", status pending, one replica
// and no revision. No quota is consulted; the project and cluster come from
// the insert triggers.
#include <string>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

namespace quorvel::api::apps {

inline constexpr const char* kBuildImage = "railpack";

// Inserts the row with the given id. sourceKind is "git" or "zip";
// sourceRef the commit or the stored archive's file name. Throws the
// database error.
async::Task<void> insertBuildDeployment(Server& s, const ctx::Ctx& c, std::string id, std::string appID,
                                        std::string tenantID, std::string sourceKind, std::string sourceRef);

}  // namespace quorvel::api::apps
