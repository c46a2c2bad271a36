// Unicode lower-casing.
#include <gtest/gtest.h>

#include "internal/text/unicode_case.h"

namespace quorvel::text {
namespace {

TEST(LowerUnicode, LowersBeyondASCII) {
  EXPECT_EQ(lowerUnicode("A@Example.COM"), "a@example.com");
  // Non-ASCII capitals such as Ä and É must lower too, while '@' and '.' pass through.
  EXPECT_EQ(lowerUnicode("ÄÖÜ@ÉCOLE.FR"), "äöü@école.fr");
}

}  // namespace
}  // namespace quorvel::text
