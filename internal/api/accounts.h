#pragma once
// The pure parts of tenant accounts, shared by sign-up, tenant creation and
// the quota checks.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::api {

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

// The limit under key in a tenant's limits JSON: 0 when absent, and 0 for
// every key when the text is not an object whose values are all integers.
long long limitFromJSON(std::string_view limits, const std::string& key);

}  // namespace quorvel::api
