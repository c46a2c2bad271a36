#pragma once
// The tenant API-key authenticator and the node-token lookup.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/async/async.h"
#include "internal/auth/errors.h"
#include "internal/auth/tokens.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/model/identity.h"

namespace quorvel::auth {

// The cache time-to-live outside production; production builds the
// authenticator with zero (no cache) so that a key rotation takes effect at
// once in every process.
inline constexpr std::chrono::seconds kDefaultCacheTTL{30};

class Authenticator {
 public:
  using Clock = std::chrono::steady_clock;

  // A ttl of zero or less disables caching.
  Authenticator(db::PoolPtr pool, Clock::duration ttl);
  // Server start-up: 30 seconds, or no cache when env is exactly "prod".
  static std::shared_ptr<Authenticator> forEnvironment(db::PoolPtr pool, const std::string& env);

  // The tenant owning the API key (Limits filled with the raw limits JSON).
  // Throws ErrUnauthorized for an empty or unknown key. A database failure
  // (including a cancelled or expired context) is thrown as the db::Error it
  // is: a broken database must not look like a bad credential.
  async::Task<model::Tenant> Authenticate(ctx::Ctx c, std::string key);

  // Drops every cached key of the tenant (this process only).
  void InvalidateTenant(const std::string& tenantID);

  // Number of entries in the cache, for tests.
  std::size_t cacheSize() const;

 private:
  struct cacheEntry {
    model::Tenant tenant;
    Clock::time_point expiresAt;
  };

  db::PoolPtr pool_;
  Clock::duration ttl_;
  mutable std::mutex mu_;  // guards cache_ only; never held across a query
  std::map<std::string, cacheEntry> cache_;
};

// The node owning the token. Throws ErrUnauthorized for an empty or unknown
// token and for any failed lookup (a database error, a cancelled context).
async::Task<std::string> NodeToken(ctx::Ctx c, db::Pool& pool, std::string token);

}  // namespace quorvel::auth
