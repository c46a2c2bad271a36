#pragma once
// The telemetry label of a host: whether its node agent's heartbeats are
// current. The inventory's host list and the fleet and detail views label
// the same hosts from the same limit but disagree on the instant the limit
// itself falls on, so the caller names its side of that boundary.
#include <chrono>
#include <optional>
#include <string_view>

namespace quorvel::api::noc {

// How long after its newest heartbeat a host still counts as fresh: twice the
// node time-to-live, never less than a minute.
std::chrono::nanoseconds freshnessLimit(std::chrono::nanoseconds nodeTTL);

// Which side of the limit an elapsed time exactly at the limit falls on.
enum class StaleFrom {
  limitReached,  // stale once the limit has passed in full (the host list)
  limitExceeded,  // stale only when more than the limit has passed (fleet views)
};

// "unknown" without a heartbeat, else "fresh" or "stale" as of now.
std::string_view hostTelemetry(std::optional<std::chrono::system_clock::time_point> lastSeen,
                               std::chrono::system_clock::time_point now, std::chrono::nanoseconds nodeTTL,
                               StaleFrom boundary);

}  // namespace quorvel::api::noc
