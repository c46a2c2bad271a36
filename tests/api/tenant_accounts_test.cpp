// Slugs, e-mail syntax and limits of tenant accounts.
#include <gtest/gtest.h>

#include <regex>

#include "internal/api/accounts.h"

namespace quorvel::api {
namespace {

// Letters are lowered, and runs of anything outside a-z and 0-9 collapse into one dash, trimmed at
// both ends. Non-ASCII letters are dropped rather than turned into dashes (Café gives caf, Straße
// gives strae). A name with nothing left becomes "tenant". The slug is cut at 50 characters, and a
// dash left at the cut is trimmed.
TEST(SlugFromName, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Acme Corp", "acme-corp"},
      {"  Acme   Corp  ", "acme-corp"},
      {"ACME_corp--Two", "acme-corp-two"},
      {"-_ leading and trailing _-", "leading-and-trailing"},
      {"!!!", "tenant"},
      {"Ωμέγα", "tenant"},
      {"", "tenant"},
      {"Café Crème", "caf-crme"},
      {"a - é - b", "a-b"},
      {"Straße 42", "strae-42"},
      {"\u212Aelvin", "kelvin"},  // KELVIN SIGN lower-cases to an ASCII k
      {"Platform", "platform"},
      {std::string(60, 'x'), std::string(50, 'x')},
      // The 50-character cut lands right after a dash: 49 characters remain.
      {std::string(49, 'a') + " b" + std::string(10, 'c'), std::string(49, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(slugFromName(c.name), c.want) << c.name;
}

// The argument counts bytes: 4 bytes give 8 hex digits.
TEST(RandSuffix, HexOfTheGivenLength) {
  EXPECT_TRUE(std::regex_match(randSuffix(4), std::regex("^[0-9a-f]{8}$")));
  // Two 32-bit draws match by chance about once in four billion runs.
  EXPECT_NE(randSuffix(4), randSuffix(4));
}

// Only a bare local@domain passes. Display names, angle brackets, comments, quotes, spaces, IP
// literals, and dots at the start, at the end or doubled all fail. A one-label domain and a
// non-ASCII local part pass.
TEST(ValidEmail, OnlyTheBareAddressForm) {
  struct Case {
    const char* email;
    bool ok;
  } cases[] = {
      {"a@example.com", true},
      {"first.last+tag@sub.example.co", true},
      {"o'neil@example.com", true},
      {"user@localhost", true},
      {"müller@example.de", true},
      {"", false},
      {"plain", false},
      {"@example.com", false},
      {"a@", false},
      {"a@@example.com", false},
      {"a@b@example.com", false},
      {"Bob <bob@example.com>", false},
      {"<bob@example.com>", false},
      {"bob@example.com (Bob)", false},
      {"\"bob\"@example.com", false},
      {"\"bob smith\"@example.com", false},
      {".bob@example.com", false},
      {"bob.@example.com", false},
      {"bo..b@example.com", false},
      {"bob@example..com", false},
      {"bob@example.com.", false},
      {"bob smith@example.com", false},
      {"bob@exa mple.com", false},
      {"bob@[192.0.2.1]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validEmail(c.email), c.ok) << c.email;
}

// Lowering goes beyond ASCII, for the addresses that validEmail admits.
TEST(LowerUnicode, LowersBeyondASCII) {
  EXPECT_EQ(lowerUnicode("A@Example.COM"), "a@example.com");
  EXPECT_EQ(lowerUnicode("ÄÖÜ@ÉCOLE.FR"), "äöü@école.fr");
}

// Any value in the object that is not an integer within int64 makes every key read 0: a max_vms of
// 1.5, "3" or null spoils max_apps. Negatives and the int64 maximum pass, but one above it gives
// 0. A non-object or text that does not parse gives 0.
TEST(LimitFromJSON, Table) {
  struct Case {
    const char* limits;
    const char* key;
    long long want;
  } cases[] = {
      {R"({"max_apps": 5})", "max_apps", 5},
      {R"({"max_apps": 5})", "max_vms", 0},
      {R"({})", "max_apps", 0},
      {R"({"max_apps": 5, "max_vms": 1.5})", "max_apps", 0},
      {R"({"max_apps": 5, "max_vms": "3"})", "max_apps", 0},
      {R"({"max_apps": 5, "max_vms": null})", "max_apps", 0},
      {R"({"max_apps": -2})", "max_apps", -2},
      {R"({"max_storage_mib": 9223372036854775807})", "max_storage_mib", 9223372036854775807LL},
      {R"({"max_storage_mib": 9223372036854775808})", "max_storage_mib", 0},
      {R"([1,2])", "max_apps", 0},
      {R"(not json)", "max_apps", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(limitFromJSON(c.limits, c.key), c.want) << c.limits << " " << c.key;
}

}  // namespace
}  // namespace quorvel::api
