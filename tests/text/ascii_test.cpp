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

}  // namespace
}  // namespace quorvel::text
