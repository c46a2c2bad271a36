// The project network peer feed of the node agents.
#include "internal/api/fleet/project_network.h"

#include <optional>
#include <string>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"
#include "internal/text/ipv4.h"
#include "internal/text/uuid.h"

namespace quorvel::api::fleet {

namespace {

// An agent applies one rule per entry; beyond this many the feed refuses
// rather than hand out a partial rule set.
constexpr int kMaxPeerRules = 4096;

// Pairs (local on this node, peer) of running deployments of one project,
// in one cluster or both without one. One row more than the limit is read,
// enough to tell that the limit is exceeded.
const char* const kSelectProjectPeers =
    "SELECT l.id, l.vm_ip, p.vm_ip FROM deployments l "
    "JOIN deployments p ON p.project_id = l.project_id AND p.id <> l.id "
    "WHERE l.node_id = $1 AND l.status = 'running' AND l.vm_ip IS NOT NULL "
    "AND p.status = 'running' AND p.vm_ip IS NOT NULL "
    "AND ((l.cluster_id IS NULL AND p.cluster_id IS NULL) OR l.cluster_id = p.cluster_id) "
    "ORDER BY l.id, p.id LIMIT $2";

bool inPool(const text::Prefix4& pool, const std::string& addr) {
  const std::optional<uint32_t> a = text::parseAddr4(addr);
  return a && pool.contains(*a);
}

}  // namespace

async::Task<void> handleAgentProjectPeers(Server& s, Response& w, Request& r) {
  const std::optional<std::string> id = text::parseUUID(r.pathValue("id"));
  const std::string node = nodeIDFrom(r);
  if (!id || *id != node) co_return writeErr(w, 403, "node mismatch");
  const std::string poolText = s.cfg().VMNetworkPool.empty() ? std::string("10.240.0.0/16") : s.cfg().VMNetworkPool;
  const std::optional<text::Prefix4> pool = text::parsePrefix4(poolText);
  if (!pool) co_return writeErr(w, 503, "VM network pool unavailable");

  nlohmann::ordered_json peers = nlohmann::ordered_json::array();
  const db::Params params{node, kMaxPeerRules + 1};
  db::Result rows = co_await s.pool().exec(r.ctx, kSelectProjectPeers, params);
  for (int i = 0; i < rows.rows(); ++i) {
    const std::string guest = rows.str(i, 1);
    const std::string peer = rows.str(i, 2);
    if (!inPool(*pool, guest) || !inPool(*pool, peer)) continue;
    nlohmann::ordered_json entry;
    entry["deployment_id"] = rows.str(i, 0);
    entry["guest_ip"] = guest;
    entry["peer_ip"] = peer;
    peers.push_back(std::move(entry));
    if (peers.size() > static_cast<std::size_t>(kMaxPeerRules)) {
      co_return writeErr(w, 503, "project peer rule limit exceeded");
    }
  }
  writeJSON(w, 200, peers);
}

}  // namespace quorvel::api::fleet
