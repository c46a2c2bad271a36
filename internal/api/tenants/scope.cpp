// Where a tenant's resources live.
#include "internal/api/tenants/scope.h"

#include "internal/api/respond.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/model/identity.h"
#include "internal/text/uuid.h"

namespace quorvel::api::tenants {

namespace {

const char* const kSelectTenantDatacenter = "SELECT datacenter_id FROM tenants WHERE id = $1";
const char* const kSelectDefaultDatacenterID = "SELECT id FROM datacenters WHERE slug = 'default'";
const char* const kSelectDatacenterExists = "SELECT true FROM datacenters WHERE id = $1";
const char* const kHomeTenantsWithoutDatacenter = "UPDATE tenants SET datacenter_id = $1 WHERE datacenter_id IS NULL";
const char* const kSelectDefaultProjectCluster =
    "SELECT cluster_id FROM projects WHERE tenant_id = $1 AND slug = 'default'";

}  // namespace

async::Task<std::string> tenantDatacenter(Server& s, ctx::Ctx c, std::string tenantID) {
  const db::Params params{tenantID};
  db::Result tenant = co_await s.pool().queryRow(c, kSelectTenantDatacenter, params);
  // opt yields nullopt for a NULL datacenter_id, which falls through to the default datacenter. An
  // unknown tenant has already thrown at queryRow, so it never reaches the fallback.
  if (std::optional<std::string> own = tenant.opt(0, 0)) co_return *own;
  // Tenants from before datacenters existed live in the default one.
  db::Result fallback = co_await s.pool().queryRow(c, kSelectDefaultDatacenterID);
  co_return fallback.str(0, 0);
}

async::Task<std::optional<std::string>> homeDatacenter(Server& s, ctx::Ctx c, LookupFailure onFailure) {
  // Any of the forms a UUID is written in (braces, "urn:uuid:", no dashes)
  // names the datacenter; the row gets the canonical text.
  std::optional<std::string> datacenter;
  // With Throws, the read's error goes to the caller. Otherwise bestEffort logs it under step and
  // datacenter stays unset, so the next lookup runs or nullopt is returned.
  auto lookUp = [&](const char* step, auto& read) -> async::Task<void> {
    if (onFailure == LookupFailure::Throws) {
      co_await read();
    } else {
      co_await bestEffort(s.logger(), step, read);
    }
  };
  // A configured value that parseUUID rejects skips straight to the default datacenter.
  if (std::optional<std::string> configured = text::parseUUID(s.cfg().DatacenterID)) {
    auto readConfigured = [&]() -> async::Task<void> {
      const db::Params params{*configured};
      // exec rather than queryRow: an empty result means the datacenter row does not exist, which
      // leaves datacenter unset instead of throwing.
      if (!(co_await s.pool().exec(c, kSelectDatacenterExists, params)).empty()) datacenter = *configured;
    };
    co_await lookUp("tenant creation: configured datacenter lookup", readConfigured);
  }
  if (!datacenter) {
    auto readDefault = [&]() -> async::Task<void> {
      db::Result row = co_await s.pool().exec(c, kSelectDefaultDatacenterID);
      if (!row.empty()) datacenter = row.str(0, 0);
    };
    co_await lookUp("tenant creation: default datacenter lookup", readDefault);
  }
  co_return datacenter;
}

async::Task<int64_t> homeTenantsWithoutDatacenter(Server& s, ctx::Ctx c) {
  // A read that fails here would settle these tenants for good in the
  // wrong datacenter: the start fails instead.
  const std::optional<std::string> datacenter = co_await homeDatacenter(s, c, LookupFailure::Throws);
  // With neither datacenter present, no tenant is touched and 0 is reported.
  if (!datacenter) co_return 0;
  const db::Params params{*datacenter};
  // Only rows whose datacenter_id is NULL change, so a second run updates 0 rows, logs nothing and
  // returns 0.
  const int64_t changed = (co_await s.pool().exec(c, kHomeTenantsWithoutDatacenter, params)).affected();
  if (changed > 0) s.logger().info("tenants given a datacenter", {{"tenants", changed}, {"datacenter", *datacenter}});
  co_return changed;
}

async::Task<std::string> defaultProjectCluster(Server& s, ctx::Ctx c, std::string tenantID) {
  const db::Params params{tenantID};
  db::Result project = co_await s.pool().queryRow(c, kSelectDefaultProjectCluster, params);
  std::optional<std::string> cluster = project.opt(0, 0);
  // An empty string or the model's zero UUID counts like a NULL cluster: each of the three throws
  // errScope instead of returning a cluster.
  if (!cluster || cluster->empty() || *cluster == model::kZeroUUID) throw errScope();
  co_return *cluster;
}

}  // namespace quorvel::api::tenants
