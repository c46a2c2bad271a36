#include "internal/api/noc/host_telemetry.h"

#include <algorithm>

namespace quorvel::api::noc {

using namespace std::chrono_literals;

std::chrono::nanoseconds freshnessLimit(std::chrono::nanoseconds nodeTTL) {
  return std::max<std::chrono::nanoseconds>(2 * nodeTTL, 60s);
}

std::string_view hostTelemetry(std::optional<std::chrono::system_clock::time_point> lastSeen,
                               std::chrono::system_clock::time_point now, std::chrono::nanoseconds nodeTTL,
                               StaleFrom boundary) {
  if (!lastSeen) return "unknown";
  const auto elapsed = now - *lastSeen;
  const auto limit = freshnessLimit(nodeTTL);
  const bool stale = boundary == StaleFrom::limitReached ? elapsed >= limit : elapsed > limit;
  return stale ? "stale" : "fresh";
}

}  // namespace quorvel::api::noc
