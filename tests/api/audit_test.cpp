// Redaction of audit details and the remote operator named by an operator hub.
#include <gtest/gtest.h>

#include "internal/api/audit.h"
#include "internal/http/message.h"

namespace quorvel::api {
namespace {

using nlohmann::json;

// Keys are matched case-insensitively by substring, so "footprint" is caught by its "otp". Null
// and array values are replaced whole, and objects inside arrays are walked.
TEST(SanitizeDetail, RedactsSecretLookingKeysAtEveryDepth) {
  json detail = {
      {"Api_Key", "k-123"},
      {"count", 3},
      {"footprint", "abc"},  // holds "otp"
      {"name", "ci"},
      {"session_cookie", nullptr},
      {"body", {{"password", "hunter2hunter2"}, {"user", "ops"}, {"nested", {{"Client_Secret", {1, 2}}}}}},
      {"items", json::array({{{"token", "t1"}, {"id", 1}}, "plain", 7})},
      // Lower-cased as Unicode: a Kelvin sign becomes "k", a dotted capital I "i".
      {"\u212AEY_ID", "k-456"},
      {"COOK\u0130E", "c=1"},
  };
  json want = {
      {"Api_Key", "[redacted]"},
      {"count", 3},
      {"footprint", "[redacted]"},
      {"name", "ci"},
      {"session_cookie", "[redacted]"},
      {"body", {{"password", "[redacted]"}, {"user", "ops"}, {"nested", {{"Client_Secret", "[redacted]"}}}}},
      {"items", json::array({{{"token", "[redacted]"}, {"id", 1}}, "plain", 7})},
      {"\u212AEY_ID", "[redacted]"},
      {"COOK\u0130E", "[redacted]"},
  };
  json before = detail;
  EXPECT_EQ(sanitizeDetail(detail), want);
  // The sanitized detail is a new value; the input is left unchanged.
  EXPECT_EQ(detail, before) << "the caller's detail must not change";
}

TEST(SanitizeDetail, NoDetailGivesAnEmptyObject) {
  EXPECT_EQ(sanitizeDetail(nullptr), json::object());
  // Any top level that is not an object gives {}, even an array holding secrets.
  EXPECT_EQ(sanitizeDetail(json::array({{{"password", "x"}}})), json::object());
}

TEST(AuditNocActor, OnlyAUUIDAsSent) {
  struct Case {
    const char* header;  // nullptr: absent
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"  6F9619FF-8B86-D011-B42D-00C04FC964FF \t", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff8b86d011b42d00c04fc964ff"},
      {"alice@example.com", ""},
      {"6f9619ff-8b86-d011-b42d-00c04fc964f", ""},
  };
  // Surrounding spaces and tabs are trimmed, and case is kept. Hyphenated and bare 32-digit forms
  // both pass, while an email or a 35-digit id gives "".
  for (const auto& c : cases) {
    http::Request r;
    if (c.header) r.headers.add("X-Noc-Actor", c.header);
    EXPECT_EQ(auditNocActor(r), c.want) << (c.header ? c.header : "(absent)");
  }
}

}  // namespace
}  // namespace quorvel::api
