// Which secrets pool a request talks to.
#include "internal/api/secrets/selection.h"

#include <stdexcept>
#include <utility>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/text/cut.h"

namespace quorvel::api::secrets {

namespace {

// Both statements share these columns and joins. The LEFT JOINs keep a pool that has no deployment
// or node, and COALESCE then gives node_ip "" and port 0, which hasEndpoint rejects.
#define QUORVEL_POOL_CANDIDATE_COLUMNS                                                                      \
  "p.id, COALESCE(n.ip, '') AS node_ip, COALESCE(p.port, 0) AS port, COALESCE(p.token, '') AS token, p.sealed, " \
  "p.tier, p.cluster_key, p.slug"
#define QUORVEL_POOL_CANDIDATE_FROM                                      \
  " FROM secrets_pools p LEFT JOIN deployments d ON d.id = p.deployment_id " \
  "LEFT JOIN nodes n ON n.id = d.node_id "

// Ordered by created_at and then id, so resolvePool tries the oldest pool first and breaks ties
// the same way on every call.
const char* const kSelectRunningPools = "SELECT " QUORVEL_POOL_CANDIDATE_COLUMNS QUORVEL_POOL_CANDIDATE_FROM
                                        "WHERE p.status = 'running' AND p.vm_ip IS NOT NULL "
                                        "ORDER BY p.created_at, p.id";
// The by-id form keeps the running and vm_ip conditions, so a pool that is not running reads as no
// row at all.
const char* const kSelectRunningPool = "SELECT " QUORVEL_POOL_CANDIDATE_COLUMNS QUORVEL_POOL_CANDIDATE_FROM
                                       "WHERE p.id = $1 AND p.status = 'running' AND p.vm_ip IS NOT NULL";

// The columns of QUORVEL_POOL_CANDIDATE_COLUMNS in a result, looked up once.
struct CandidateColumns {
  // The eight column indexes are looked up once per result, so candidateOf reads each row by index
  // rather than by name.
  explicit CandidateColumns(const db::Result& rows)
      : id(rows.column("id")),
        nodeIP(rows.column("node_ip")),
        port(rows.column("port")),
        token(rows.column("token")),
        sealed(rows.column("sealed")),
        tier(rows.column("tier")),
        clusterKey(rows.column("cluster_key")),
        slug(rows.column("slug")) {}
  int id, nodeIP, port, token, sealed, tier, clusterKey, slug;
};

PoolCandidate candidateOf(const db::Result& rows, int i, const CandidateColumns& col) {
  PoolCandidate out;
  out.id = rows.str(i, col.id);
  out.slug = rows.str(i, col.slug);
  out.nodeIP = rows.str(i, col.nodeIP);
  out.port = rows.i64(i, col.port);
  out.token = rows.str(i, col.token);
  out.sealed = rows.boolean(i, col.sealed);
  out.tier = rows.str(i, col.tier);
  // A null cluster_key leaves the optional unset instead of holding an empty string.
  if (!rows.isNull(i, col.clusterKey)) out.clusterKey = rows.str(i, col.clusterKey);
  return out;
}

// Dialling needs both an address and a positive port. resolvePool skips a candidate that lacks
// either, and resolvePoolByID throws kErrNoEndpoint for it.
bool hasEndpoint(const PoolCandidate& p) { return !p.nodeIP.empty() && p.port > 0; }

std::string baseOf(const PoolCandidate& p) {
  std::string base = "http://" + p.nodeIP + ":" + std::to_string(p.port);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

async::Task<std::vector<PoolCandidate>> runningPools(Server& s, ctx::Ctx c) {
  db::Result rows = co_await s.pool().exec(c, kSelectRunningPools);
  std::vector<PoolCandidate> out;
  out.reserve(rows.rows());
  const CandidateColumns col(rows);
  for (int i = 0; i < rows.rows(); ++i) out.push_back(candidateOf(rows, i, col));
  co_return out;
}

async::Task<ResolvedPool> resolvePool(Server& s, ctx::Ctx c) {
  // Candidates are tried one by one in query order. Each failure (no endpoint, a token that will
  // not unwrap, a failed health dial, or an unavailable answer) is logged and the next candidate
  // is tried, so one broken pool never hides a healthy one behind it.
  const std::vector<PoolCandidate> candidates = co_await runningPools(s, c);
  for (const PoolCandidate& p : candidates) {
    if (!hasEndpoint(p)) {
      s.logger().debug("resolvePool: candidate without endpoint", {{"pool", p.id}});
      continue;
    }
    crypto::Result<std::string> token = co_await s.unwrapSecret(c, std::nullopt, "secrets_pools", p.id, p.token);
    if (token.err) {
      s.logger().warn("resolvePool: token unwrap failed", {{"pool", p.id}, {"err", Server::errType(token.err)}});
      continue;
    }
    bao::Client client(baseOf(p), std::move(token.value), kPoolTimeout);
    bao::Result<bao::PoolHealth> health = co_await client.Health(c);
    if (health.err) {
      s.logger().warn("resolvePool: health dial failed",
                      {{"pool", p.id}, {"dial", p.nodeIP + ":" + std::to_string(p.port)}, {"err", health.err.text()}});
      continue;
    }
    if (health.value.unavailable) {
      s.logger().warn("resolvePool: candidate sealed", {{"pool", p.id}});
      continue;
    }
    // The client that passed the health call is the one returned, so the caller uses the same base
    // address and unwrapped token.
    co_return ResolvedPool{std::move(client), p.id, p.slug};
  }
  // Also reached when no running row exists at all.
  throw std::runtime_error(kErrNoHealthyPool);
}

async::Task<std::optional<ResolvedPool>> healthyPool(Server& s, ctx::Ctx c) {
  std::string failure;
  try {
    co_return co_await resolvePool(s, c);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Only a message other than kErrNoHealthyPool is logged. A failed read or another throw is
  // recorded, while the ordinary case where no pool qualifies stays quiet; either way the caller
  // gets none.
  if (failure != kErrNoHealthyPool) s.logger().warn("resolvePool failed", {{"err", failure}});
  co_return std::nullopt;
}

std::string poolFailure(std::string_view prefix, const bao::Error& err) {
  // Example: an error text of 500 bytes contributes only its first 200, so an answer that quotes
  // it stays bounded.
  return std::string(prefix) + text::cutText(err.text(), kPoolErrorCut);
}

async::Task<ResolvedPool> resolvePoolByID(Server& s, ctx::Ctx c, std::string id) {
  std::optional<db::Result> rows;
  try {
    const db::Params params{id};
    rows = co_await s.pool().exec(c, kSelectRunningPool, params);
  } catch (const std::exception&) {
    warnBestEffortFailed(s.logger(), "secrets pool lookup");
    // A failed read and a missing row are one answer to the caller.
  }
  if (!rows || rows->empty()) throw std::runtime_error(kErrPoolNotRunning);
  // Only the first row is read; the id is matched by p.id = $1.
  const PoolCandidate p = candidateOf(*rows, 0, CandidateColumns(*rows));
  // No health call is made here, so a running but sealed pool still yields a client; the unwrap
  // error text becomes the thrown message.
  if (!hasEndpoint(p)) throw std::runtime_error(kErrNoEndpoint);
  crypto::Result<std::string> token = co_await s.unwrapSecret(c, std::nullopt, "secrets_pools", p.id, p.token);
  if (token.err) throw std::runtime_error(token.err.text());
  co_return ResolvedPool{bao::Client(baseOf(p), std::move(token.value), kPoolTimeout), p.id, p.slug};
}

}  // namespace quorvel::api::secrets
