// A tenant's limits and the quota lock.
#include "internal/api/tenants/quota.h"

#include <cstdint>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/db/db.h"

namespace quorvel::api::tenants {

namespace {

const char* const kSelectTenantLimits = "SELECT limits FROM tenants WHERE id = $1";
// A transaction-level advisory lock in a key space of its own: the text
// names the purpose, so no other lock of the system shares the key.
const char* const kLockTenantQuota = "SELECT pg_advisory_xact_lock(hashtextextended('quorvel:tenant-quota:' || $1, 0))";

}  // namespace

async::Task<std::optional<long long>> tenantLimit(Server& s, Request& r, std::string tenantID, std::string key) {
  std::string limits;
  auto read = [&]() -> async::Task<void> {
    const db::Params params{tenantID};
    limits = (co_await s.pool().queryRow(r.ctx, kSelectTenantLimits, params)).str(0, 0);
  };
  if (!co_await bestEffort(s.logger(), "tenant limit lookup", read)) co_return std::nullopt;
  co_return limitFromJSON(limits, key);
}

async::Task<void> lockTenantQuota(db::Tx& tx, std::string tenantID) {
  const db::Params params{tenantID};
  co_await tx.exec(kLockTenantQuota, params);
}

bool isLimitValue(const nlohmann::json& value) {
  if (!value.is_number_integer()) return false;
  return !value.is_number_unsigned() || value.get<unsigned long long>() <= static_cast<unsigned long long>(INT64_MAX);
}

std::optional<nlohmann::json> limitsFromRequest(const nlohmann::ordered_json& value) {
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return std::nullopt;
  nlohmann::json sorted = nlohmann::json::object();
  for (const auto& [k, v] : value.items()) {
    if (!isLimitValue(v)) return std::nullopt;
    sorted[k] = v.get<long long>();
  }
  return sorted;
}

long long limitFromJSON(std::string_view limits, const std::string& key) {
  nlohmann::json doc = nlohmann::json::parse(limits, nullptr, false);
  if (!doc.is_object()) return 0;
  // One value that is not an integer makes the whole object unreadable, so
  // every key reads 0 (unlimited), not just the broken one.
  for (const auto& [k, v] : doc.items()) {
    if (!isLimitValue(v)) return 0;
  }
  auto it = doc.find(key);
  return it == doc.end() ? 0 : it->get<long long>();
}

}  // namespace quorvel::api::tenants
