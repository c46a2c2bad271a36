// The validation patterns shared by the handlers.
#include <re2/re2.h>

#include "internal/api/values.h"

#include <gtest/gtest.h>

namespace quorvel::api {
namespace {

// A single table covers all the patterns, and the name column only labels failures. A trailing
// newline fails every pattern, so a match must cover the whole text and not stop before a final
// line end.
TEST(Values, Patterns) {
  struct Case {
    const char* pattern;
    const re2::RE2* re;
    std::string text;
    bool want;
  };
  // 65 letters pass as a label but not as a slug, so only the slug pattern caps the length at 64.
  const std::string letters65(65, 'a'), letters64(64, 'a');
  // Domains need at least two non-empty dot-separated parts, in lower case, with no trailing dot.
  // Semver accepts a leading zero and optional pre-release and build parts, but rejects a "v"
  // prefix and an empty pre-release.
  const Case cases[] = {
      {"label", &labelPattern, "ab-1", true},
      {"label", &labelPattern, "a", true},
      {"label", &labelPattern, letters65, true},
      {"label", &labelPattern, "-ab", false},
      {"label", &labelPattern, "ab-", false},
      {"label", &labelPattern, "Ab", false},
      {"label", &labelPattern, "a_b", false},
      {"label", &labelPattern, "", false},
      {"label", &labelPattern, "ab\n", false},
      {"slug", &slugPattern, "ab-1", true},
      {"slug", &slugPattern, letters64, true},
      {"slug", &slugPattern, letters65, false},
      {"slug", &slugPattern, "-ab", false},
      {"slug", &slugPattern, "ab-", false},
      {"slug", &slugPattern, "Ab", false},
      {"slug", &slugPattern, "a_b", false},
      {"slug", &slugPattern, "", false},
      {"slug", &slugPattern, "ab\n", false},
      {"domain", &domainPattern, "a1.b2", true},
      {"domain", &domainPattern, "x.y.z", true},
      {"domain", &domainPattern, "my-app.example.com", true},
      {"domain", &domainPattern, "example", false},
      {"domain", &domainPattern, "example.com.", false},
      {"domain", &domainPattern, "Example.com", false},
      {"domain", &domainPattern, "a..b", false},
      {"semver", &semverPattern, "1.2.3", true},
      {"semver", &semverPattern, "01.2.3", true},
      {"semver", &semverPattern, "1.2.3-rc.1", true},
      {"semver", &semverPattern, "1.2.3+build.5", true},
      {"semver", &semverPattern, "1.2.3-rc.1+b", true},
      {"semver", &semverPattern, "1.2", false},
      {"semver", &semverPattern, "v1.2.3", false},
      {"semver", &semverPattern, "1.2.3-", false},
      {"semver", &semverPattern, "1.2.3\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(*c.re, c.text), c.want) << c.pattern << " " << c.text;
  }
}

TEST(Values, AnsiEscapesAreRemovedAndTextKept) {
  // The line mixes CSI colour and cursor codes, OSC sequences ended by BEL or by ESC backslash,
  // and a character-set selection. Only the words and the spaces between them should survive.
  std::string line =
      "\x1b[1;32mok\x1b[0m \x1b]0;title\x07" "done \x1b]8;;http://x\x1b\\link\x1b(B plain \x1b[?25h";
  // Every match is replaced with nothing, so the text between sequences must come through
  // untouched, including each trailing space.
  re2::RE2::GlobalReplace(&line, ansiEscapePattern, "");
  EXPECT_EQ(line, "ok done link plain ");
}

}  // namespace
}  // namespace quorvel::api
