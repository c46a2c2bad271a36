#include "internal/auth/authenticator.h"

namespace quorvel::auth {

namespace {

const char* const kSelectTenantByKey = "SELECT id, slug, name, limits FROM tenants WHERE api_key_hash = $1";
const char* const kSelectNodeByToken = "SELECT id FROM nodes WHERE token_hash = $1";

}  // namespace

Authenticator::Authenticator(db::PoolPtr pool, Clock::duration ttl) : pool_(std::move(pool)), ttl_(ttl) {}

std::shared_ptr<Authenticator> Authenticator::forEnvironment(db::PoolPtr pool, const std::string& env) {
  Clock::duration ttl = env == "prod" ? Clock::duration::zero() : Clock::duration(kDefaultCacheTTL);
  return std::make_shared<Authenticator>(std::move(pool), ttl);
}

async::Task<model::Tenant> Authenticator::Authenticate(ctx::Ctx c, std::string key) {
  if (key.empty()) throw ErrUnauthorized();

  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && Clock::now() < it->second.expiresAt) co_return it->second.tenant;
  }

  // The read runs without the lock: two concurrent misses for one key both
  // read and both store, and the later store wins.
  model::Tenant t;
  try {
    const db::Params params{db::bytea(HashToken(key))};
    db::Result row = co_await pool_->queryRow(c, kSelectTenantByKey, params);
    t.ID = row.str(0, 0);
    t.Slug = row.str(0, 1);
    t.Name = row.str(0, 2);
    t.Limits = row.isNull(0, 3) ? std::string() : row.str(0, 3);
  } catch (const db::NoRows&) {
    throw ErrUnauthorized();
  }
  // Any other failure (database down, cancelled or expired request) leaves
  // the db::Error to the caller: it is answered 500, not 401, so a broken
  // database never looks like a revoked credential.

  if (ttl_ > Clock::duration::zero()) {
    std::lock_guard lock(mu_);
    cache_[key] = cacheEntry{t, Clock::now() + ttl_};
  }
  co_return t;
}

void Authenticator::InvalidateTenant(const std::string& tenantID) {
  std::lock_guard lock(mu_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.tenant.ID == tenantID) {
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Authenticator::cacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

async::Task<std::string> NodeToken(ctx::Ctx c, db::Pool& pool, std::string token) {
  if (token.empty()) throw ErrUnauthorized();
  try {
    const db::Params params{db::bytea(HashToken(token))};
    db::Result row = co_await pool.queryRow(c, kSelectNodeByToken, params);
    co_return row.str(0, 0);
  } catch (const db::NoRows&) {
    throw ErrUnauthorized();
  } catch (const db::Error& e) {
    // An outage or a cancelled request: an agent is still only told that it
    // is not admitted (it retries on its own), but the cause travels along.
    throw ErrLookupFailed(e.what());
  }
}

}  // namespace quorvel::auth
