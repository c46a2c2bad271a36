/*
 * Builds the shared patterns and tables once, during static initialisation. Each lives on the heap
 * and is never freed, so no destructor touches it at exit, and the header reaches each one through
 * a reference. matches runs an unanchored search, so its whole-text answer rests on each pattern's
 * own ^ and $.
 */
#include "internal/api/values.h"

#include <re2/re2.h>

namespace quorvel::api {

namespace {

// Compiled during static initialisation, before main runs, and kept for the
// life of the process.
const re2::RE2& compile(const char* pattern) {
  auto* re = new re2::RE2(pattern);  // lives for the process
  return *re;
}

}  // namespace

const re2::RE2& labelPattern = compile("^[a-z0-9]([a-z0-9-]*[a-z0-9])?$");
// The {0,62} middle between two single characters caps a slug at 64 characters: "a" is 1, "a-b" is
// 3, and 1 + 62 + 1 = 64 at most.
const re2::RE2& slugPattern = compile("^[a-z0-9]([a-z0-9-]{0,62}[a-z0-9])?$");
const re2::RE2& domainPattern = compile(R"(^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$)");
const re2::RE2& semverPattern = compile(R"(^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
const re2::RE2& ansiEscapePattern = compile(R"(\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*(?:\x07|\x1b\\)|\x1b[()][A-Z0-9])");

bool matches(const re2::RE2& pattern, const std::string& text) { return re2::RE2::PartialMatch(text, pattern); }

const std::map<std::string, int>& severityRank =
    *new std::map<std::string, int>{{"critical", 0}, {"warning", 1}, {"info", 2}};

const std::vector<std::string>& platformChannels =
    *new std::vector<std::string>{"candidate", "beta", "stable", "hotfix"};

const std::set<std::string>& releaseComponents = *new std::set<std::string>{
    "node-agent", "gateway", "vm-supervisor", "control-plane-api", "control-plane-worker", "panel", "noc"};

}  // namespace quorvel::api
