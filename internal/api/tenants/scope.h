#pragma once
// Where a tenant's resources live: the datacenter a tenant belongs to, and
// the cluster of its default project, where managed databases and caches are
// placed.
#include <stdexcept>
#include <string>

#include "internal/api/server.h"

namespace quorvel::api::tenants {

// The default project has no execution cluster (the datacenter had no
// cluster slugged "default" when the tenant was created). Its text never
// reaches a client: callers answer with a failure of their own.
class errScope : public std::runtime_error {
 public:
  errScope() : std::runtime_error("missing cluster scope") {}
};

// The tenant's datacenter: its own column when set, else the datacenter
// slugged "default". Throws the database error (db::NoRows for an unknown
// tenant, or when the fallback datacenter does not exist).
async::Task<std::string> tenantDatacenter(Server& s, ctx::Ctx c, std::string tenantID);

// The cluster of the tenant's project slugged "default". Throws db::NoRows
// when the tenant has no default project, errScope when that project has no
// cluster, and any other database error unchanged.
async::Task<std::string> defaultProjectCluster(Server& s, ctx::Ctx c, std::string tenantID);

}  // namespace quorvel::api::tenants
