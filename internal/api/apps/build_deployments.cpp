// The deployment of a source delivery.
#include "internal/api/apps/build_deployments.h"

#include "internal/api/server.h"
#include "internal/db/db.h"

namespace quorvel::api::apps {

namespace {

// Status is fixed to pending in the statement itself. Columns it does not name take their defaults
// or trigger values.
const char* const kInsertBuildDeployment =
    "INSERT INTO deployments (id, app_id, tenant_id, image, status, source_kind, source_ref) "
    "VALUES ($1, $2, $3, $4, 'pending', $5, $6)";

}  // namespace

// The function awaits a single exec and returns nothing, so a caller learns of a failure only
// through the thrown database error.
async::Task<void> insertBuildDeployment(Server& s, const ctx::Ctx& c, std::string id, std::string appID,
                                        std::string tenantID, std::string sourceKind, std::string sourceRef) {
  // The order must match $1..$6, with kBuildImage landing in the image column; reordering this
  // list would store values in the wrong columns.
  const db::Params params{id, appID, tenantID, kBuildImage, sourceKind, sourceRef};
  co_await s.pool().exec(c, kInsertBuildDeployment, params);
}

}  // namespace quorvel::api::apps
