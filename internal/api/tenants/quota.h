#pragma once
// A tenant's limits and the lock that quota checks take: every creation
// that counts the tenant's rows against a limit reads the limit here and
// holds the tenant's quota lock from the count to its insert.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/handler.h"

namespace quorvel::db {
class Tx;
}

namespace quorvel::api::tenants {

// The tenant's numeric limit under key: 0 when the key is absent or the
// limits are not an object of integers; nullopt when the read fails (logged
// as a best-effort step: every caller takes an unreadable limit for none).
async::Task<std::optional<long long>> tenantLimit(Server& s, Request& r, std::string tenantID, std::string key);

// Serialises the quota checks of one tenant: held by the transaction until
// it ends, so a count of the tenant's rows and the insert it allows cannot
// interleave with another creation's (every quota-checked creation takes it).
async::Task<void> lockTenantQuota(db::Tx& tx, std::string tenantID);

// Whether a limit value is an integer that fits a signed 64-bit number
// (1.0, 1e2 and text are not).
bool isLimitValue(const nlohmann::json& value);

// A limits object as a request body gives it (tenants, projects): JSON null
// as an empty object; an object whose values are all limit values, copied
// with its keys sorted; nullopt for anything else.
std::optional<nlohmann::json> limitsFromRequest(const nlohmann::ordered_json& value);

// The limit under key in a tenant's limits JSON: 0 when absent, and 0 for
// every key when the text is not an object whose values are all integers.
long long limitFromJSON(std::string_view limits, const std::string& key);

}  // namespace quorvel::api::tenants
