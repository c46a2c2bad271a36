// The telemetry label at and around the freshness limit, on both sides of
// the boundary the views disagree on.
#include "internal/api/noc/host_telemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::api::noc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(HostTelemetry, LabelsByTheLimitOfTwiceTheTTLButAtLeastAMinute) {
  struct Case {
    std::chrono::milliseconds elapsed;
    std::chrono::seconds ttl;
    StaleFrom boundary;
    std::string want;
  };
  const std::vector<Case> cases = {
      {59s, 30s, StaleFrom::limitReached, "fresh"},
      {60s, 30s, StaleFrom::limitReached, "stale"},
      {60s, 30s, StaleFrom::limitExceeded, "fresh"},
      {60001ms, 30s, StaleFrom::limitExceeded, "stale"},
      {89s, 45s, StaleFrom::limitReached, "fresh"},
      {90s, 45s, StaleFrom::limitReached, "stale"},
      // A short TTL still allows a minute.
      {59s, 5s, StaleFrom::limitReached, "fresh"},
      {60s, 5s, StaleFrom::limitReached, "stale"},
      // A heartbeat stamped ahead of this clock is fresh.
      {-5s, 30s, StaleFrom::limitReached, "fresh"},
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(hostTelemetry(now - c.elapsed, now, c.ttl, c.boundary), c.want)
        << c.elapsed.count() << "ms with TTL " << c.ttl.count() << "s";
  }
  for (StaleFrom boundary : {StaleFrom::limitReached, StaleFrom::limitExceeded}) {
    EXPECT_EQ(hostTelemetry(std::nullopt, now, 30s, boundary), "unknown");
  }
}

}  // namespace
}  // namespace quorvel::api::noc
