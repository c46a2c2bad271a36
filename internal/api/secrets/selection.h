#pragma once
// Which secrets pool a request talks to. Nothing is remembered between
// requests: every call reads the running pools again and asks their health,
// so a pool that seals or goes away drops out at the next request and comes
// back as soon as it answers again. The client a selection gives is plain
// HTTP to the pool's node and stable port with the pool's opened token and
// a 10-second bound on every call.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/handler.h"
#include "internal/bao/client.h"
#include "internal/ctx/context.h"

namespace quorvel::api::secrets {

// The 10-second bound of every call to a pool, a snapshot's included.
inline constexpr std::chrono::seconds kPoolTimeout{10};

inline constexpr const char* kErrNoHealthyPool = "no healthy secrets pool available";
inline constexpr const char* kErrPoolNotRunning = "pool not running";
inline constexpr const char* kErrNoEndpoint = "pool has no operational endpoint";

// A running pool row with an address. The stored sealed flag, tier and
// cluster key are carried along; the selection asks the pool itself instead.
struct PoolCandidate {
  std::string id;
  std::string slug;
  std::string nodeIP;  // "" without a deployment or node
  int64_t port = 0;    // 0 when unset
  std::string token;   // as stored: wrapped or plain
  bool sealed = false;
  std::string tier;
  std::optional<std::string> clusterKey;
};

// Every running pool with a vm_ip, oldest first (then by id), so the oldest
// healthy pool serves. One query; its failure is thrown.
async::Task<std::vector<PoolCandidate>> runningPools(Server& s, ctx::Ctx c);

// A pool to call: its client, its id and its row's slug.
struct ResolvedPool {
  bao::Client client{"", ""};
  std::string id;
  std::string slug;
};

// The first candidate with an endpoint, an openable token and a health
// answer saying initialised and unsealed. Throws std::runtime_error
// kErrNoHealthyPool when none qualifies (a failed read: its own error).
async::Task<ResolvedPool> resolvePool(Server& s, ctx::Ctx c);

// resolvePool for the tenant routes, which answer every failure of the
// selection alike: none when no pool qualifies or the candidates cannot be
// read (that failure logged).
async::Task<std::optional<ResolvedPool>> healthyPool(Server& s, ctx::Ctx c);

// What the tenant routes answer (503) when no pool can be used.
inline constexpr const char* kErrPoolUnavailable = "secrets pool is not available right now";
// A pool's error text quoted into an answer is cut to this many bytes.
inline constexpr std::size_t kPoolErrorCut = 200;
// prefix followed by the pool's error text, cut.
std::string poolFailure(std::string_view prefix, const bao::Error& err);

// The client of the running pool id, its health not asked. Throws
// std::runtime_error kErrPoolNotRunning (no such running row, or the read
// failed), kErrNoEndpoint, or the unwrap error's text.
async::Task<ResolvedPool> resolvePoolByID(Server& s, ctx::Ctx c, std::string id);

}  // namespace quorvel::api::secrets
