// The string literal the branding answer is assembled from: it must always
// parse as JSON and give back the text (invalid UTF-8 aside).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/branding.h"

namespace quorvel::api {
namespace {

TEST(BrandingQuote, EscapesAsJSONRequires) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"Acme Cloud", R"("Acme Cloud")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\brand", R"("C:\\brand")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", R"("tab\u0009here")"},
      {"cr\r", R"("cr\u000d")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x1f\x7f", "\"\\u001f\x7f\""},  // DEL is not a control character to JSON
      {"<b>&", R"("<b>&")"},           // no HTML escaping here
      {"Größe ☁ 𝄞", "\"Größe ☁ 𝄞\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 as itself
      // Each byte that starts no valid sequence becomes one U+FFFD.
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xe2\x82" "A", "\"\xef\xbf\xbd\xef\xbf\xbd" "A\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},      // overlong "/"
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    const std::string got = jsonQuote(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(got)) << got;
    if (c.want.find("\xef\xbf\xbd") == std::string::npos) {
      EXPECT_EQ(parsed.get<std::string>(), c.in);
    }
  }
}

}  // namespace
}  // namespace quorvel::api
