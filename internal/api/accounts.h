#pragma once
// Tenant accounts: tenant creation with the bootstrap key, self-service
// sign-up and login, logout, the caller's own record, API-key rotation, and
// the limit lookup that quota checks share.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/server.h"

namespace quorvel::api {

// POST /v1/tenants: a tenant without e-mail or password (bootstrap key).
async::Task<void> handleCreateTenant(Server& s, Response& w, Request& r);
// POST /v1/logout: ends the presented session (tenant or operator).
async::Task<void> handleLogout(Server& s, Response& w, Request& r);
// POST /v1/signup: a tenant, its API key (shown once) and a first session.
async::Task<void> handleSignup(Server& s, Response& w, Request& r);
// POST /v1/login: a tenant session for e-mail and password.
async::Task<void> handleLogin(Server& s, Response& w, Request& r);
// GET /v1/me: the calling tenant.
async::Task<void> handleMe(Server& s, Response& w, Request& r);
// POST /v1/me/rotate-key: a new API key; the old one stops working.
async::Task<void> handleRotateKey(Server& s, Response& w, Request& r);

// The tenant's numeric limit under key: 0 when the key is absent or the
// limits are not an object of integers; nullopt when the read fails.
async::Task<std::optional<long long>> tenantLimit(Server& s, Request& r, std::string tenantID, std::string key);

// Serialises the quota checks of one tenant: held by the transaction until
// it ends, so a count of the tenant's rows and the insert it allows cannot
// interleave with another creation's (every quota-checked creation takes it).
async::Task<void> lockTenantQuota(db::Tx& tx, std::string tenantID);

// A URL-safe slug from a display name: lower-cased, a-z and 0-9 kept, runs of
// spaces, "-" and "_" as one dash, everything else dropped, at most 50
// characters, no dash at either end; "tenant" when nothing is left.
std::string slugFromName(std::string_view name);

// n random bytes as 2n lower-case hexadecimal characters.
std::string randSuffix(std::size_t n);

// Unicode lower-casing of valid UTF-8 text.
std::string lowerUnicode(std::string_view s);

// A bare address local@domain (both dot-atoms), as sign-up accepts it.
bool validEmail(std::string_view email);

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

}  // namespace quorvel::api
