// Where a tenant's resources live.
#include "internal/api/tenants/scope.h"

#include "internal/db/db.h"
#include "internal/model/identity.h"

namespace quorvel::api::tenants {

namespace {

const char* const kSelectTenantDatacenter = "SELECT datacenter_id FROM tenants WHERE id = $1";
const char* const kSelectDefaultDatacenterID = "SELECT id FROM datacenters WHERE slug = 'default'";
const char* const kSelectDefaultProjectCluster =
    "SELECT cluster_id FROM projects WHERE tenant_id = $1 AND slug = 'default'";

}  // namespace

async::Task<std::string> tenantDatacenter(Server& s, ctx::Ctx c, std::string tenantID) {
  const db::Params params{tenantID};
  db::Result tenant = co_await s.pool().queryRow(c, kSelectTenantDatacenter, params);
  if (std::optional<std::string> own = tenant.opt(0, 0)) co_return *own;
  // Tenants from before datacenters existed live in the default one.
  db::Result fallback = co_await s.pool().queryRow(c, kSelectDefaultDatacenterID);
  co_return fallback.str(0, 0);
}

async::Task<std::string> defaultProjectCluster(Server& s, ctx::Ctx c, std::string tenantID) {
  const db::Params params{tenantID};
  db::Result project = co_await s.pool().queryRow(c, kSelectDefaultProjectCluster, params);
  std::optional<std::string> cluster = project.opt(0, 0);
  if (!cluster || cluster->empty() || *cluster == model::kZeroUUID) throw errScope();
  co_return *cluster;
}

}  // namespace quorvel::api::tenants
