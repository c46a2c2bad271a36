#pragma once
// Values built once before the first request and only read afterwards, so
// every request thread uses them without locking (RE2 matching is safe from
// many threads at once).
#include <map>
#include <set>
#include <string>
#include <vector>

namespace re2 {
class RE2;
}

namespace quorvel::api {

// The platform's own tenant (owner of the secrets pools and of the gateway's
// storage feed); the migrations seed its row.
inline constexpr const char* PlatformTenantID = "00000000-0000-0000-0000-000000000001";

// The server's version text and the range of agent protocol versions it
// speaks (the "X-Quorvel-Version" header), fixed in the build.
inline constexpr const char* kServerVersion = "1.0.0";
inline constexpr int kProtocolMin = 1;
inline constexpr int kProtocolMax = 1;

// Names and slugs of managed resources (caches, databases, buckets, bucket
// keys, secrets, KMS keys, secrets pools, secret references): lower-case
// letters, digits and inner hyphens, any length.
extern const re2::RE2& labelPattern;
// Tenant, application and project slugs: the same alphabet, 1 to 64 characters.
extern const re2::RE2& slugPattern;
// Custom domain names: two or more labels joined by single dots, lower case,
// no trailing dot.
extern const re2::RE2& domainPattern;
// Platform versions: MAJOR.MINOR.PATCH with optional pre-release and build parts.
extern const re2::RE2& semverPattern;
// Terminal escape sequences in log lines: CSI (colours, cursor), OSC (titles,
// links) up to BEL or ESC \, and character-set selection.
extern const re2::RE2& ansiEscapePattern;

// Whether the whole text matches (the patterns are anchored at both ends; a
// trailing line feed does not match).
bool matches(const re2::RE2& pattern, const std::string& text);

// The order of attention items; any other severity ranks 3.
extern const std::map<std::string, int>& severityRank;
// Channels of platform releases and release policies.
extern const std::vector<std::string>& platformChannels;
// The platform's components that have releases of their own (compared exactly).
extern const std::set<std::string>& releaseComponents;

}  // namespace quorvel::api
