// Stored times written into answers: the quick path for the server's UTC
// text must give what parsing and formatting give (the tree answers' form),
// and everything else must still be read the long way.
#include "internal/db/json_cells.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace quorvel::db {
namespace {

std::string written(std::string_view stored) {
  std::string out;
  json::Writer w(out);
  writeTime(w, stored);
  return out;
}

// The tree answers' form: parsed, then written as jsonTime.
std::string treeForm(std::string_view stored) {
  return json::encodeJSON(json::jsonTime(*parseTimestamp(stored)));
}

TEST(WriteTime, SameTextAsParsingAndFormatting) {
  const char* const cases[] = {
      "2026-06-14 15:02:29+00",
      "2026-06-14 15:02:29.5+00",
      "2026-06-14 15:02:29.123456+00",
      "2026-06-14 15:02:29.100000+00",  // trailing zeros
      "2026-06-14 15:02:29.000+00",     // a fraction of nothing
      "2026-06-14 15:02:29.1234567891+00",  // past nanoseconds
      "2026-06-14T15:02:29Z",
      "2026-06-14 15:02:29",  // no offset: UTC
      "2024-02-29 23:59:59.999999+00",
      "1969-12-31 23:59:59.5+00",  // before the epoch
      "1970-01-01 00:00:00+00",
      // The long way: other offsets, odd forms.
      "2026-06-14 17:02:29.25+02",
      "2026-06-14 09:32:29+05:30",
      "2026-06-14 15:02:29-07",
      "2026-06-14 15:02:29.+00",
      "0999-01-01 00:00:00+00",
  };
  for (const char* stored : cases) {
    EXPECT_EQ(written(stored) + "\n", treeForm(stored)) << stored;
  }
  EXPECT_EQ(written("2026-06-14 17:02:29.25+02"), "\"2026-06-14T15:02:29.25Z\"");
  // Past 2262 a time held in nanoseconds wraps around; the server's own UTC
  // text is written as it stands.
  EXPECT_EQ(written("9999-12-31 00:00:00+00"), "\"9999-12-31T00:00:00Z\"");
  EXPECT_EQ(written("1600-01-01 00:00:00.5+00"), "\"1600-01-01T00:00:00.5Z\"");
}

TEST(WriteTime, TextThatIsNoTimeThrows) {
  for (const char* stored : {"", "yesterday", "2026-06-14", "infinity"}) {
    std::string out;
    json::Writer w(out);
    EXPECT_THROW(writeTime(w, stored), std::runtime_error) << stored;
  }
}

}  // namespace
}  // namespace quorvel::db
