#pragma once
// The telemetry label of a host: whether its node agent's heartbeats are
// current. The inventory's host list and the fleet and detail views label
// the same hosts from the same limit but disagree on the instant the limit
// itself falls on, so the caller names its side of that boundary.
#include <chrono>
#include <optional>
#include <span>
#include <string_view>

#include "internal/async/task.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"

namespace quorvel::http {
class JSONStream;
}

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

// Rows of hosts or of clusters as an array of objects: the head fields, the
// "telemetry" label of the heartbeat in column seenColumn (stale only past the
// limit), then the tail fields. A row whose heartbeat is text that is no time
// is left out rather than labelled. The rows and the fields outlive the
// write: the caller awaits it at once.
async::Task<void> writeLabelledRows(http::JSONStream& out, const db::Result& rows, std::string_view seenColumn,
                                    std::chrono::system_clock::time_point now, std::chrono::nanoseconds nodeTTL,
                                    std::span<const db::JSONField> head, std::span<const db::JSONField> tail = {});

}  // namespace quorvel::api::noc
