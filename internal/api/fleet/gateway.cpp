// The route feed of the edge gateways.
#include "internal/api/fleet/gateway.h"

#include <optional>
#include <vector>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/http/json_stream.h"
#include "internal/json/writer.h"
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
                                     " SELECT a.slug AS app_slug, t.slug AS tenant_slug,"
                                     " string_agg(s.vm_ip || ':' || a.port, ',' ORDER BY s.vm_ip) AS upstreams,"
                                     " t.id AS tenant_id, a.id AS app_id"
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

// A route of the platform's own services: no tenant, no application.
struct PlatformRoute {
  std::string host;
  std::string upstreams;  // comma-joined
};

// Host "<app slug>-<tenant slug>.<route domain>" per application row
// (kSelectAppRoutes), then the platform's routes.
async::Task<void> writeRoutes(http::JSONStream& out, const db::Result& apps, const std::vector<PlatformRoute>& platform,
                              const std::string& domain) {
  json::Writer& j = out.json();
  const int appSlug = apps.column("app_slug");
  const int tenantSlug = apps.column("tenant_slug");
  const int upstreams = apps.column("upstreams");
  const int tenantID = apps.column("tenant_id");
  const int appID = apps.column("app_id");
  j.beginArray();
  for (int i = 0; i < apps.rows(); ++i) {
    writeRoute(j, {apps.view(i, appSlug), "-", apps.view(i, tenantSlug), ".", domain}, apps.view(i, upstreams),
               apps.view(i, tenantID), apps.view(i, appID));
    if (out.full()) co_await out.flush();
  }
  for (const PlatformRoute& route : platform) writeRoute(j, {route.host}, route.upstreams, "", "");
  j.endArray();
}

}  // namespace

void writeRoute(json::Writer& out, std::initializer_list<std::string_view> host, std::string_view upstreams,
                std::string_view tenantID, std::string_view appID) {
  // Empty items are dropped: an application whose addresses all vanished
  // between two reads has no upstream at all, never an empty one.
  auto next = [&upstreams]() -> std::string_view {
    while (!upstreams.empty()) {
      const std::size_t comma = upstreams.find(',');
      const std::string_view item = upstreams.substr(0, comma);
      upstreams.remove_prefix(comma == std::string_view::npos ? upstreams.size() : comma + 1);
      if (!item.empty()) return item;
    }
    return {};
  };
  out.beginObject();
  out.key("host").string(host);
  std::string_view item = next();
  if (!item.empty()) out.key("upstream").string(item);
  out.key("upstreams").beginArray();
  for (; !item.empty(); item = next()) out.string(item);
  out.endArray();
  out.key("tenant_id").string(tenantID);
  out.key("app_id").string(appID);
  out.endObject();
}

async::Task<void> handleGatewayRoutes(Server& s, Response& w, Request& r) {
  const std::optional<std::string> scope = gatewayClusterFrom(r);
  const std::string domain = s.cfg().RouteDomain;
  const db::Params params{db::Param(scope), true};
  db::Result apps = co_await s.pool().exec(r.ctx, kSelectAppRoutes, params);

  // The platform's own routes are extras: a failure leaves them out and the
  // applications are still served.
  std::vector<PlatformRoute> platform;
  const db::Params scoped{db::Param(scope)};
  if (co_await poolRunning(s, r, kS3PoolRunning, "gateway routes: object storage pool check")) {
    std::string upstreams;
    auto endpoints = [&]() -> async::Task<void> {
      db::Result rows = co_await s.pool().exec(r.ctx, kSelectS3Endpoints, scoped);
      for (int i = 0; i < rows.rows(); ++i) {
        if (!upstreams.empty()) upstreams += ',';
        upstreams.append(rows.view(i, 0)).append(":").append(kS3Port);
      }
    };
    if (!co_await bestEffort(s.logger(), "gateway routes: object storage endpoints", endpoints)) upstreams.clear();
    if (!upstreams.empty()) platform.push_back({"s3." + domain, std::move(upstreams)});
  }
  if (co_await poolRunning(s, r, kRegistryPoolRunning, "gateway routes: registry pool check")) {
    std::string address;
    auto find = [&]() -> async::Task<void> {
      db::Result rows = co_await s.pool().exec(r.ctx, kSelectRegistryAddress, scoped);
      if (!rows.empty()) address = rows.str(0, 0);
    };
    if (!co_await bestEffort(s.logger(), "gateway routes: registry address", find)) address.clear();
    if (!address.empty()) {
      platform.push_back({"registry." + domain, address + ":" + std::to_string(s.cfg().RegistryPort)});
    }
  }
  const JSONWrite write = [apps, platform = std::move(platform), domain](http::JSONStream& out) {
    return writeRoutes(out, apps, platform, domain);
  };
  co_await writeJSONStream(w, r, 200, write);
}

}  // namespace quorvel::api::fleet
