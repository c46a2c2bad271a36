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

}  // namespace
}  // namespace quorvel::text
