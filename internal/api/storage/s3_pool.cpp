// The object-storage pool behind buckets and keys.
#include "internal/api/storage/s3_pool.h"

#include <utility>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/config/config.h"
#include "internal/db/db.h"

namespace quorvel::api::storage {

namespace {

// Retired and deleted pools keep their rows for the operator views; a pool
// in any other state takes new buckets, so a bucket asked for while the pool
// still boots waits for it as provisioning.
const char* const kSelectTenantPool =
    "SELECT p.id, p.slug, p.version, p.status, COALESCE(p.port, 0) AS port, COALESCE(n.ip, '') AS node_ip"
    " FROM s3_pools p LEFT JOIN deployments d ON d.id = p.deployment_id LEFT JOIN nodes n ON n.id = d.node_id"
    " WHERE p.status NOT IN ('deleted', 'retired') ORDER BY p.created_at LIMIT 1";
const char* const kSelectAdminToken = "SELECT admin_token FROM s3_pools WHERE id = $1";

}  // namespace

async::Task<S3Pool> tenantS3Pool(Server& s, ctx::Ctx c) {
  db::Result rows;
  try {
    rows = co_await s.pool().exec(c, kSelectTenantPool);
  } catch (const std::exception& e) {
    s.logger().warn("s3 pool lookup failed", {{"err", e.what()}});
  }
  if (rows.empty()) throw ClientError(503, kErrNoPool);
  S3Pool pool;
  pool.id = rows.str(0, "id");
  pool.slug = rows.str(0, "slug");
  pool.version = rows.str(0, "version");
  pool.status = rows.str(0, "status");
  pool.port = rows.i64(0, "port");
  pool.nodeIP = rows.str(0, "node_ip");
  co_return pool;
}

async::Task<garage::Client> s3PoolClient(Server& s, ctx::Ctx c, S3Pool pool) {
  const db::Params params{pool.id};
  db::Result rows = co_await s.pool().exec(c, kSelectAdminToken, params);
  // The row went between the choice and this read: there is no pool left.
  if (rows.empty()) throw ClientError(503, kErrNoPool);
  crypto::Result<std::string> token = co_await s.unwrapSecret(c, std::nullopt, "s3_pools", pool.id, rows.str(0, 0));
  if (token.err) throw ClientError(503, kErrPoolTokenUnwrap);

  std::string base = s.cfg().S3AdminBase;
  if (!base.empty()) {
    if (base.back() == '/') base.pop_back();
  } else {
    if (pool.nodeIP.empty() || pool.port <= 0) throw ClientError(503, kErrNoPoolEndpoint);
    base = "http://" + pool.nodeIP + ":" + std::to_string(pool.port);
  }
  httpclient::Options options = garage::httpOptions();
  options.timeout = s.outbound().S3PoolCall;
  co_return garage::Client(std::move(base), std::move(token.value), httpclient::Client(options));
}

std::string s3Endpoint(const config::Config& cfg) {
  // Exactly "prod", as every other production test of the server.
  if (cfg.Env == "prod") return "https://s3." + cfg.RouteDomain;
  return "s3." + cfg.RouteDomain;
}

const std::string& s3Region(const config::Config& cfg) { return cfg.S3Region; }

}  // namespace quorvel::api::storage
