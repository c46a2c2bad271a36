// UUIDs as the outside writes them.
#include <gtest/gtest.h>

#include <string>

#include "internal/text/uuid.h"

namespace quorvel::text {
namespace {

TEST(ParseUUID, AcceptsTheUsualSpellingsAsOneCanonicalForm) {
  const std::string canonical = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
  // Upper case, no hyphens, braces and a urn:uuid: prefix must all normalise to the same
  // lower-case hyphenated string.
  for (const char* text : {"6f9619ff-8b86-d011-b42d-00c04fc964ff", "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                           "6f9619ff8b86d011b42d00c04fc964ff", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}",
                           "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"}) {
    auto got = parseUUID(text);
    // The ASSERT keeps the next line from dereferencing an empty result.
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, canonical) << text;
  }
  // These fail: empty, a non-hex digit, misplaced hyphens, an unclosed brace, and a stray leading
  // character.
  for (const char* text : {"", "6f9619ff-8b86-d011-b42d-00c04fc964fg", "6f9619ff-8b86d011-b42d-00c04fc964ff-",
                           "{6f9619ff-8b86-d011-b42d-00c04fc964ff", "x6f9619ff8b86d011b42d00c04fc964ff"}) {
    EXPECT_FALSE(parseUUID(text)) << text;
  }
}

}  // namespace
}  // namespace quorvel::text
