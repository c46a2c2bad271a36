// The route feed of the edge gateways.
#include "internal/api/fleet/gateway.h"

#include <optional>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"

namespace quorvel::api::fleet {

const char* const kServedDeployments =
    "served AS ("
    " SELECT q.app_id, q.vm_ip FROM ("
    "  SELECT d.app_id, d.vm_ip,"
    "   max(d.created_at) OVER (PARTITION BY d.app_id, coalesce(d.revision_id, d.id)) AS revision_newest,"
    "   max(d.created_at) OVER (PARTITION BY d.app_id) AS app_newest"
    "  FROM deployments d JOIN apps a ON a.id = d.app_id"
    "  WHERE d.status = 'running' AND d.vm_ip <> '' AND d.health <> 'unhealthy'"
    "   AND ($1::uuid IS NULL OR d.cluster_id = $1::uuid)"
    "   AND NOT ($2::boolean AND (a.is_database OR a.is_cache OR a.is_secrets))"
    " ) q WHERE q.revision_newest = q.app_newest)";

namespace {

// Host "<app slug>-<tenant slug>.<route domain>"; endpoints ordered by
// address text.
const std::string kSelectAppRoutes = std::string("WITH ") + kServedDeployments +
                                     " SELECT a.slug, t.slug, string_agg(s.vm_ip || ':' || a.port, ',' ORDER BY "
                                     "s.vm_ip), t.id, a.id"
                                     " FROM served s JOIN apps a ON a.id = s.app_id JOIN tenants t ON t.id = a.tenant_id"
                                     " GROUP BY a.id, t.id ORDER BY a.slug, t.slug";

const char* const kS3PoolRunning = "SELECT EXISTS (SELECT 1 FROM s3_pools WHERE status = 'running')";
const char* const kRegistryPoolRunning = "SELECT EXISTS (SELECT 1 FROM registry_pools WHERE status = 'running')";
// The oldest running pool member whose deployment is in scope, and every
// running member of its pool cluster wherever their deployments run: the
// pool is one storage service, so a gateway that may reach it is given all
// of its members.
const char* const kSelectS3Endpoints =
    "WITH chosen AS ("
    " SELECT p.id, p.cluster_key FROM s3_pools p JOIN deployments d ON d.id = p.deployment_id"
    " WHERE p.status = 'running' AND p.vm_ip IS NOT NULL AND ($1::uuid IS NULL OR d.cluster_id = $1::uuid)"
    " ORDER BY p.created_at LIMIT 1)"
    " SELECT p.vm_ip FROM s3_pools p, chosen c"
    " WHERE p.status = 'running' AND p.vm_ip IS NOT NULL"
    " AND (p.id = c.id OR (c.cluster_key IS NOT NULL AND p.cluster_key = c.cluster_key))"
    " ORDER BY p.created_at";
const char* const kSelectRegistryAddress =
    "SELECT p.vm_ip FROM registry_pools p JOIN deployments d ON d.id = p.deployment_id"
    " WHERE p.status = 'running' AND p.vm_ip IS NOT NULL AND ($1::uuid IS NULL OR d.cluster_id = $1::uuid)"
    " ORDER BY p.created_at LIMIT 1";

constexpr const char* kS3Port = "3900";

// A failed check counts as no pool running.
async::Task<bool> poolRunning(Server& s, const Request& r, const char* sql, const char* step) {
  bool running = false;
  auto check = [&]() -> async::Task<void> { running = (co_await s.pool().queryRow(r.ctx, sql)).boolean(0, 0); };
  co_await bestEffort(s.logger(), step, check);
  co_return running;
}

}  // namespace

nlohmann::ordered_json toJSON(const GatewayRoute& route) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["host"] = route.host;
  if (!route.upstreams.empty()) out["upstream"] = route.upstreams.front();
  out["upstreams"] = route.upstreams;
  out["tenant_id"] = route.tenantID;
  out["app_id"] = route.appID;
  return out;
}

std::vector<std::string> splitUpstreams(std::string_view joined) {
  std::vector<std::string> out;
  while (!joined.empty()) {
    std::size_t comma = joined.find(',');
    std::string_view item = joined.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return out;
}

async::Task<void> handleGatewayRoutes(Server& s, Response& w, Request& r) {
  const std::optional<std::string> scope = gatewayClusterFrom(r);
  const std::string& domain = s.cfg().RouteDomain;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  {
    const db::Params params{db::Param(scope), true};
    db::Result rows = co_await s.pool().exec(r.ctx, kSelectAppRoutes, params);
    for (int i = 0; i < rows.rows(); ++i) {
      GatewayRoute route;
      route.host = rows.str(i, 0) + "-" + rows.str(i, 1) + "." + domain;
      route.upstreams = splitUpstreams(rows.str(i, 2));
      route.tenantID = rows.str(i, 3);
      route.appID = rows.str(i, 4);
      out.push_back(toJSON(route));
    }
  }

  // The platform's own routes are extras: a failure leaves them out and the
  // applications are still served.
  const db::Params scoped{db::Param(scope)};
  if (co_await poolRunning(s, r, kS3PoolRunning, "gateway routes: object storage pool check")) {
    GatewayRoute route;
    route.host = "s3." + domain;
    auto endpoints = [&]() -> async::Task<void> {
      db::Result rows = co_await s.pool().exec(r.ctx, kSelectS3Endpoints, scoped);
      for (int i = 0; i < rows.rows(); ++i) route.upstreams.push_back(rows.str(i, 0) + ":" + kS3Port);
    };
    if (!co_await bestEffort(s.logger(), "gateway routes: object storage endpoints", endpoints)) {
      route.upstreams.clear();
    }
    if (!route.upstreams.empty()) out.push_back(toJSON(route));
  }
  if (co_await poolRunning(s, r, kRegistryPoolRunning, "gateway routes: registry pool check")) {
    std::string address;
    auto find = [&]() -> async::Task<void> {
      db::Result rows = co_await s.pool().exec(r.ctx, kSelectRegistryAddress, scoped);
      if (!rows.empty()) address = rows.str(0, 0);
    };
    if (!co_await bestEffort(s.logger(), "gateway routes: registry address", find)) address.clear();
    if (!address.empty()) {
      GatewayRoute route;
      route.host = "registry." + domain;
      route.upstreams.push_back(address + ":" + std::to_string(s.cfg().RegistryPort));
      out.push_back(toJSON(route));
    }
  }
  writeJSON(w, 200, out);
}

}  // namespace quorvel::api::fleet
