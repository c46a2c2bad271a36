#pragma once
// The keys of the database-wide advisory locks this system takes. Every
// instance that shares the database takes the same key for the same
// purpose, instances of other builds included, so a key never changes once
// it has gone out; a new lock takes a number of its own (the check below
// refuses two equal keys).
//
// Not here: the tenant quota lock (internal/api/tenants/quota.cpp), whose
// keys are hashes of the tenant's id in a text key space of their own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvel::db {

// One key per line, and what holding it serializes.
inline constexpr std::int64_t kMigrationLockKey = 5330508;          // migration runs, for a whole run (session lock)
inline constexpr std::int64_t kOperatorBootstrapLockKey = 5330509;  // counting operators and inserting the first one
inline constexpr std::int64_t kDatabasePortsLockKey = 5330510;      // reading the highest database port and taking the next
inline constexpr std::int64_t kCachePortsLockKey = 5330511;         // the same for cache ports
inline constexpr std::int64_t kSecretsPortsLockKey = 5330520;       // the same for secrets-pool ports
inline constexpr std::int64_t kMetricsCollectorLockKey = 0x5172766c;  // ("Qrvl") metrics collection cycles, tried, never awaited

inline constexpr std::array kAdvisoryLockKeys{kMigrationLockKey,     kOperatorBootstrapLockKey, kDatabasePortsLockKey,
                                              kCachePortsLockKey,    kSecretsPortsLockKey,      kMetricsCollectorLockKey};

namespace detail {

constexpr bool allDistinct(const decltype(kAdvisoryLockKeys)& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

constexpr std::size_t decimalDigits(std::int64_t key) {
  std::size_t n = 1;
  for (; key >= 10; key /= 10) ++n;
  return n;
}

// The text of a statement that calls a lock function with the key, held in
// the constant itself so the SQL beside a handler names it as it names any
// other statement.
template <std::size_t N>
struct LockStatement {
  char text[N] = {};
};

template <std::int64_t Key, std::size_t P>
constexpr LockStatement<P + decimalDigits(Key) + 1> lockStatement(const char (&call)[P]) {
  static_assert(Key > 0, "advisory lock keys are positive");
  LockStatement<P + decimalDigits(Key) + 1> out;
  std::size_t at = 0;
  for (; at + 1 < P; ++at) out.text[at] = call[at];
  for (std::size_t i = decimalDigits(Key); i > 0; --i) {
    std::int64_t digit = Key;
    for (std::size_t k = 1; k < i; ++k) digit /= 10;
    out.text[at++] = static_cast<char>('0' + digit % 10);
  }
  out.text[at] = ')';
  return out;
}

}  // namespace detail

static_assert(detail::allDistinct(kAdvisoryLockKeys), "two advisory locks share a key");

// "SELECT pg_advisory_xact_lock(<key>)": held until the transaction ends.
template <std::int64_t Key>
inline constexpr auto kXactLockStatement = detail::lockStatement<Key>("SELECT pg_advisory_xact_lock(");
// "SELECT pg_advisory_lock(<key>)" and its unlock: held by the session.
template <std::int64_t Key>
inline constexpr auto kLockStatement = detail::lockStatement<Key>("SELECT pg_advisory_lock(");
template <std::int64_t Key>
inline constexpr auto kUnlockStatement = detail::lockStatement<Key>("SELECT pg_advisory_unlock(");

static_assert(std::string_view(kXactLockStatement<kDatabasePortsLockKey>.text) ==
              "SELECT pg_advisory_xact_lock(5330510)");
static_assert(std::string_view(kUnlockStatement<kMigrationLockKey>.text) == "SELECT pg_advisory_unlock(5330508)");

}  // namespace quorvel::db
