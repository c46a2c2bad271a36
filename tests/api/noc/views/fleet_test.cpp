/*
 * Checks that sortAttention orders pointers to items by severity: critical, then warning, then
 * info, then all other values. Items of equal rank keep the order they were given in.
 */
#include "internal/api/noc/views/fleet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::api::noc::views {
namespace {

TEST(SortAttention, BySeverityKeepingTheGivenOrderWithinOne) {
  std::vector<json::Json> items = {
      {{"id", "a"}, {"severity", "info"}},    {{"id", "b"}, {"severity", "critical"}},
      {{"id", "c"}, {"severity", "warning"}}, {{"id", "d"}, {"severity", "critical"}},
      {{"id", "e"}, {"severity", "unknown"}}, {{"id", "f"}},
      {{"id", "g"}, {"severity", 0}},         {{"id", "h"}, {"severity", "warning"}},
  };
  std::vector<const json::Json*> sorted;
  // Pointers into items stay valid because items is never resized after this point.
  for (const json::Json& item : items) sorted.push_back(&item);
  sortAttention(sorted);
  std::string order;
  for (const json::Json* item : sorted) order += (*item)["id"].get<std::string>();
  // Traced: b and d are critical, c and h are warning, and a is info. e (unknown), f (no severity)
  // and g (a number) share the last rank and stay in their given order.
  EXPECT_EQ(order, "bdchaefg");
}

}  // namespace
}  // namespace quorvel::api::noc::views
