/*
 * Pins the ASCII text helpers: case folding and lowering leave non-ASCII bytes alone, hex encoding
 * is lowercase while decoding is strict, and query and path escaping differ in which reserved
 * characters they keep.
 */
#include "internal/text/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::text {
namespace {

TEST(AsciiText, CaseRulesTouchOnlyASCIILetters) {
  EXPECT_TRUE(equalFold("Content-Type", "content-TYPE"));
  EXPECT_TRUE(equalFold("", ""));
  EXPECT_FALSE(equalFold("chunked", "chunked "));
  EXPECT_FALSE(equalFold("[", "{"));  // 0x5B and 0x7B differ by the case bit but are not letters
  EXPECT_FALSE(equalFold("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
  EXPECT_EQ(asciiLower("Ex\xC3\x89MPLE.Com:8080"), "ex\xC3\x89mple.com:8080");
}

TEST(AsciiText, HexEncodeIsLowerCaseHighHalfFirst) {
  EXPECT_EQ(hexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(hexEncode(""), "");
}

TEST(AsciiText, HexDecodeTakesEitherCaseAndNothingElse) {
  EXPECT_EQ(hexDecode("000fF0fF"), std::string("\x00\x0f\xf0\xff", 4));
  EXPECT_EQ(hexDecode(""), std::string());
  // An odd length, a non-hex digit, a prefix or any whitespace rejects the whole input.
  for (const char* bad : {"0", "0g", " 00", "00 ", "0x00", "00\n"}) EXPECT_EQ(hexDecode(bad), std::nullopt) << bad;
}

TEST(AsciiText, QueryAndPathEscapes) {
  struct {
    std::string in;
    std::string query;
    std::string segment;
  } cases[] = {
      {"1.0.0+b.1", "1.0.0%2Bb.1", "1.0.0+b.1"},
      {"a b&c=d/e?f#g", "a+b%26c%3Dd%2Fe%3Ff%23g", "a%20b&c=d%2Fe%3Ff%23g"},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"\xC3\xA9%", "%C3%A9%25", "%C3%A9%25"},
      {"", "", ""},
  };
  // Query escaping turns a space into + and escapes + & = / ? #; a path segment uses %20 and keeps
  // + & = but escapes / ? #. Both escape UTF-8 bytes and % in uppercase hex.
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(pathSegmentEscape(c.in), c.segment) << c.in;
  }
  // Sorted by name; the values of one name keep the order given.
  EXPECT_EQ(encodeQuery({{"version", "1+2"}, {"component", "api"}, {"a", "2"}, {"a", "1"}}),
            "a=2&a=1&component=api&version=1%2B2");
  EXPECT_EQ(encodeQuery({}), "");
}

}  // namespace
}  // namespace quorvel::text
