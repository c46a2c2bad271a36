// The operator roles and the second factor of operator login.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/api/chains/operator_auth.h"

namespace quorvel::api::chains {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(long long unixSeconds) { return system_clock::time_point(seconds(unixSeconds)); }

// The SHA-1 test vectors of RFC 6238, appendix B (8-digit values; the 6-digit
// code is their last six digits).
TEST(VerifyTOTP, MatchesTheReferenceVectors) {
  const std::string secret = "12345678901234567890";
  struct Case {
    long long time;
    const char* code;
  } cases[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"}, {2000000000, "279037"},
  };
  for (const auto& c : cases) EXPECT_TRUE(verifyTOTP(secret, c.code, at(c.time))) << c.time;
}

TEST(VerifyTOTP, AcceptsOneStepEitherSideOnly) {
  const std::string secret = "12345678901234567890";
  // 081804 is the code of step 37037036 (time 1111111109).
  const long long stepStart = 37037036LL * 30;
  struct Case {
    long long time;
    bool ok;
  } cases[] = {
      {stepStart - 30, true},   // the code is for the next step
      {stepStart + 29, true},   // current step
      {stepStart + 30, true},   // the code is for the previous step
      {stepStart + 60, false},  // two steps back
      {stepStart - 31, false},  // two steps ahead
  };
  for (const auto& c : cases) EXPECT_EQ(verifyTOTP(secret, "081804", at(c.time)), c.ok) << c.time;
}

TEST(VerifyTOTP, RefusesMalformedInput) {
  const std::string secret = "12345678901234567890";
  EXPECT_FALSE(verifyTOTP("", "081804", at(1111111109)));
  EXPECT_FALSE(verifyTOTP(secret, "", at(1111111109)));
  EXPECT_FALSE(verifyTOTP(secret, "0818040", at(1111111109)));
  EXPECT_FALSE(verifyTOTP(secret, "81804", at(1111111109)));
}

TEST(RoleRank, RanksExactNamesOnly) {
  struct Case {
    const char* role;
    int rank;
  } cases[] = {{"observer", 1}, {"infra", 2}, {"releases", 3}, {"admin", 4},
               {"Admin", 0},    {"", 0},      {"admin ", 0},   {"root", 0}};
  for (const auto& c : cases) EXPECT_EQ(roleRank(c.role), c.rank) << c.role;
}

}  // namespace
}  // namespace quorvel::api::chains
