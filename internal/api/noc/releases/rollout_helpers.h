#pragma once
// What the rollout handlers share: the stored strategy and progress
// documents, and the writes of a rollout's state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/db/db.h"

namespace quorvel::api::noc::releases {

// The strategy a rollout was planned with; written once at creation.
struct rolloutStrategyT {
  int64_t batchSize = 0;
  int64_t canaryCount = 0;
  std::string component;
  std::string version;
};

// Where a rollout stands: the targets in their order, the hosts not issued
// yet (a tail of the targets), and the number of batches issued.
struct rolloutProgressT {
  std::vector<std::string> targets, done, failed, pending;
  int64_t batches = 0;
};

// The stored progress document; what is missing or unreadable reads as
// empty lists and 0 batches, never failing.
rolloutProgressT rolloutProgress(std::string_view stored);
// The document as stored: targets, done, failed, pending (arrays, never
// null) and batches.
std::string progressDocument(const rolloutProgressT& p);

// The stored strategy document; what fails to decode stays 0 or empty.
rolloutStrategyT rolloutStrategy(std::string_view stored);
std::string strategyDocument(const rolloutStrategyT& s);

// The ids as a PostgreSQL array literal for a `$n::uuid[]` parameter. Only
// for canonical UUID texts (text::parseUUID), which need no quoting.
std::string uuidArray(const std::vector<std::string>& ids);

// Sets the rollout's state and pause reason, and its updated_at.
async::Task<void> setRolloutState(db::Tx& tx, const std::string& id, const std::string& state,
                                  const std::string& reason);
// Sets the rollout's state and progress, and its updated_at; the pause
// reason stays as it was.
async::Task<void> saveRolloutProgress(db::Tx& tx, const std::string& id, const std::string& state,
                                      const rolloutProgressT& progress);

}  // namespace quorvel::api::noc::releases
