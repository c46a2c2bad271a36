// The reading of a version asked for in a query: a number's leading digits,
// and 0 for whatever is not one.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/api/secrets/tenant_secrets.h"

namespace quorvel::api::secrets {
namespace {

TEST(StrconvAtoiOr0, ReadsLeadingDigits) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  for (const Case& c : {
           Case{"2", 2},
           Case{"2abc", 2},
           Case{"  7", 7},
           Case{"\t+12x", 12},
           Case{"-3", -3},
           Case{"abc", 0},
           Case{"", 0},
           Case{"-", 0},
           Case{" - 4", 0},
           Case{"9223372036854775807", INT64_MAX},
           Case{"-9223372036854775808", INT64_MIN},
           Case{"9223372036854775808", 0},
           Case{"-9223372036854775809", 0},
           Case{"99999999999999999999999abc", 0},
       }) {
    EXPECT_EQ(strconvAtoiOr0(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace quorvel::api::secrets
