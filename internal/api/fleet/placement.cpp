// The storage node of a new volume.
#include "internal/api/fleet/placement.h"

#include <chrono>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"

namespace quorvel::api::fleet {

namespace {

// $2 is the node TTL as an interval; $3 the node to pass over, or NULL.
const char* const kPickStorageNode = R"SQL(
SELECT id FROM nodes
WHERE status = 'ready' AND cluster_id = $1 AND NOT maintenance
  AND last_seen_at > now() - $2::interval
  AND vms_count < COALESCE((capacity->>'max_vms')::int, 150)
  AND ($3::uuid IS NULL OR id <> $3::uuid)
ORDER BY vms_count, id
LIMIT 1)SQL";

std::string intervalText(std::chrono::nanoseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) + " microseconds";
}

}  // namespace

async::Task<std::optional<std::string>> pickStorageNodeExclude(Server& s, ctx::Ctx c, std::string clusterID,
                                                                 std::optional<std::string> avoidNodeID) {
  const std::string ttl = intervalText(s.cfg().NodeTTL);
  try {
    const db::Params avoiding{clusterID, ttl, db::Param(avoidNodeID)};
    db::Result rows = co_await s.pool().exec(c, kPickStorageNode, avoiding);
    if (!rows.empty()) co_return rows.str(0, 0);
    if (!avoidNodeID) co_return std::nullopt;
    // The avoided node is still better than none.
    const db::Params any{clusterID, ttl, std::nullopt};
    db::Result fallback = co_await s.pool().exec(c, kPickStorageNode, any);
    if (!fallback.empty()) co_return fallback.str(0, 0);
    co_return std::nullopt;
  } catch (const std::exception& e) {
    throw wrapError("pick storage node: ", e);
  }
}

}  // namespace quorvel::api::fleet
