// Go's quoting and trimming, byte for byte.
#include "internal/text/go_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::text {
namespace {

TEST(GoQuote, MatchesStrconvQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"noc", R"("noc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},  // printable Unicode stays
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},                 // U+1F600
      {"\xF0\x9F\x9B\x9C", "\"\xF0\x9F\x9B\x9C\""},                 // U+1F6DC, new in Unicode 15
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                         // a real U+FFFD
      {"\xC2\xA0", R"("\u00a0")"},                                  // no-break space
      {"\xC2\xAD", R"("\u00ad")"},                                  // soft hyphen (format)
      {"\xC2\x85", R"("\u0085")"},                                  // C1 control
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xCD\xB8", R"("\u0378")"},  // unassigned
      {"\xEE\x80\x80", R"("\ue000")"},  // private use
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xFF", R"("\xff")"},
      {"a\xE2\x82", R"("a\xe2\x82")"},              // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},        // encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                // overlong
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(goQuote(text), want) << want;
}

TEST(GoTrimSpace, StripsUnicodeWhiteSpaceButNeverBrokenBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE2\x80\x83 token \xC2\xA0", "token"},       // em space, no-break space
      {"\xE3\x80\x80" "a b\xE3\x80\x80", "a b"},     // ideographic spaces at both ends
      {" \xA0x", "\xA0x"},                              // a lone continuation byte is not white space
      {"x\xC2 ", "x\xC2"},                              // nor is a truncated sequence at the end
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},                 // zero-width space is not white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(std::string(goTrimSpace(in)), want) << in;
}

TEST(GoDurationText, CutsTowardZeroAndWritesEveryUnitBelowTheFirst) {
  using std::chrono::milliseconds;
  const std::vector<std::pair<milliseconds, std::string>> cases = {
      {milliseconds(0), "0s"},           {milliseconds(45'000), "45s"},
      {milliseconds(60'000), "1m0s"},    {milliseconds(184'000), "3m4s"},
      {milliseconds(3'600'000), "1h0m0s"}, {milliseconds(3'725'900), "1h2m5s"},
      {milliseconds(93'784'000), "26h3m4s"}, {milliseconds(-5'000), "-5s"},
      {milliseconds(-4'500), "-4s"},     {milliseconds(-500), "0s"},
      {milliseconds(-3'725'000), "-1h2m5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(goDurationText(d), want) << d.count() << "ms";
  EXPECT_EQ(goDurationText(std::chrono::nanoseconds::min()), "-2562047h47m16s");
}

}  // namespace
}  // namespace quorvel::text
