#include "internal/text/cut.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::text {
namespace {

TEST(CutText, MarksOnlyTextsLongerThanTheLimit) {
  const std::string exact(200, 'x');
  const std::string longer(300, 'y');
  struct Case {
    std::string in;
    std::string mark;
    std::string want;
  } cases[] = {
      {"", "\xE2\x80\xA6", ""},
      {exact, "\xE2\x80\xA6", exact},
      {exact + "z", "\xE2\x80\xA6", exact + "\xE2\x80\xA6"},
      {longer, "...", std::string(200, 'y') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(cutText(c.in, 200, c.mark), c.want) << c.in.size();
  EXPECT_EQ(cutText(longer, 200), std::string(200, 'y') + std::string(kEllipsis));
  // A cut falls on a byte count, not a character boundary.
  EXPECT_EQ(cutText("\xC3\xA9\xC3\xA9", 3, "."), "\xC3\xA9\xC3.");
}

TEST(FirstChars, CountsCodePointsNotBytes) {
  const std::string e = "\xC3\xA9";             // two bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  std::string manyE;
  for (int i = 0; i < 500; ++i) manyE += e;
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {manyE, 300, manyE.substr(0, 600)},
      {"a" + clef + "b", 2, "a" + clef},
      // A stray byte counts as one character and is kept as it is; a cut
      // sequence at the end is three stray bytes, not one character.
      {"\xFF" + e + "x", 2, "\xFF" + e},
      {"ab\xF0\x9D\x84", 4, "ab\xF0\x9D"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstChars(c.in, c.n), c.want) << c.in.size() << "/" << c.n;
}

TEST(FirstBytes, NeverEndsInsideACharacter) {
  const std::string e = "\xC3\xA9";             // two bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes
  std::string twoHundredE;
  for (int i = 0; i < 200; ++i) twoHundredE += e;
  struct Case {
    std::string in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {twoHundredE, 300, twoHundredE.substr(0, 300)},
      {twoHundredE, 301, twoHundredE.substr(0, 300)},
      {"a" + clef, 4, "a"},
      {"a" + clef, 5, "a" + clef},
      // Stray bytes are characters of one byte each.
      {"ab\xFF\xFF", 3, "ab\xFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(firstBytes(c.in, c.limit), c.want) << c.in.size() << "/" << c.limit;
}

}  // namespace
}  // namespace quorvel::text
