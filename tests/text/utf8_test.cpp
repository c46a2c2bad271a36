// One UTF-8 validity rule for every caller: request bodies, JSON output,
// stored user agents, Go quoting.
#include "internal/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::text {
namespace {

TEST(DecodeRune, AcceptsEveryFormAtItsBoundsAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    char32_t value;  // of the first sequence
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a", U'a', 1, true},
      {"\x7F", 0x7F, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD is valid
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},              // lone continuation byte
      {"\xC0\xAF", 0xFFFD, 1, false},          // overlong
      {"\xC1\xBF", 0xFFFD, 1, false},          // overlong
      {"\xE0\x9F\xBF", 0xFFFD, 1, false},      // overlong
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},  // overlong
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xE2\x82", 0xFFFD, 1, false},          // truncated
      {"\xE2\x28\xA1", 0xFFFD, 1, false},      // bad continuation
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    const Rune r = decodeRune(c.bytes);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(validUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    if (c.valid) {
      std::string encoded;
      appendRune(encoded, r.value);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
  // Decoding starts where asked, and a sequence may not run past the end.
  EXPECT_EQ(decodeRune("ab\xC3\xA9", 2).value, 0xE9u);
  EXPECT_FALSE(decodeRune(std::string_view("\xC3\xA9", 1)).valid);
  EXPECT_TRUE(validUTF8(""));
  EXPECT_FALSE(validUTF8("valid then \xC3"));
}

}  // namespace
}  // namespace quorvel::text
