#pragma once
// Where a tenant's resources live: the datacenter a tenant belongs to, and
// the cluster of its default project, where managed databases and caches are
// placed.
#include <cstdint>
#include <optional>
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

// What homeDatacenter makes of a read that fails.
enum class LookupFailure { CountsAsMissing, Throws };

// The datacenter a new tenant belongs to: the configured one when its row
// exists, else the one slugged "default"; none when neither exists. A read
// that fails counts as a missing row (and is logged), or is thrown.
async::Task<std::optional<std::string>> homeDatacenter(Server& s, ctx::Ctx c,
                                                       LookupFailure onFailure = LookupFailure::CountsAsMissing);

// Gives every tenant stored without a datacenter the one homeDatacenter
// chooses, and answers how many rows changed. Runs once at start, after the
// migrations: a migration cannot see the configured datacenter. Idempotent.
async::Task<int64_t> homeTenantsWithoutDatacenter(Server& s, ctx::Ctx c);

// The cluster of the tenant's project slugged "default". Throws db::NoRows
// when the tenant has no default project, errScope when that project has no
// cluster, and any other database error unchanged.
async::Task<std::string> defaultProjectCluster(Server& s, ctx::Ctx c, std::string tenantID);

}  // namespace quorvel::api::tenants
