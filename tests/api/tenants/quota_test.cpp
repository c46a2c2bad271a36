// A tenant's limits as its limits object holds them.
#include <gtest/gtest.h>

#include "internal/api/tenants/quota.h"

namespace quorvel::api::tenants {
namespace {

// Every case with a non-integer value anywhere in the object (a fraction, a string or null) reads
// 0, even for a key that holds a valid integer. Negatives pass through unchanged,
// 9223372036854775807 (the largest long long) is kept, and one more reads 0.
TEST(LimitFromJSON, Table) {
  struct Case {
    const char* limits;
    const char* key;
    long long want;
  } cases[] = {
      {R"({"max_apps": 5})", "max_apps", 5},
      {R"({"max_apps": 5})", "max_vms", 0},
      {R"({})", "max_apps", 0},
      {R"({"max_apps": 5, "max_vms": 1.5})", "max_apps", 0},
      {R"({"max_apps": 5, "max_vms": "3"})", "max_apps", 0},
      {R"({"max_apps": 5, "max_vms": null})", "max_apps", 0},
      {R"({"max_apps": -2})", "max_apps", -2},
      {R"({"max_storage_mib": 9223372036854775807})", "max_storage_mib", 9223372036854775807LL},
      {R"({"max_storage_mib": 9223372036854775808})", "max_storage_mib", 0},
      {R"([1,2])", "max_apps", 0},
      {R"(not json)", "max_apps", 0},
  };
  // The message names both the limits text and the key, because several cases share a key and
  // differ only in the document.
  for (const auto& c : cases) EXPECT_EQ(limitFromJSON(c.limits, c.key), c.want) << c.limits << " " << c.key;
}

}  // namespace
}  // namespace quorvel::api::tenants
