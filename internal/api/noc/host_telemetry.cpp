/*
 * Turns a host's newest heartbeat into a telemetry label and streams rows that carry it.
 * hostTelemetry measures the time since the heartbeat against freshnessLimit, and the caller picks
 * which side an exact hit falls on. writeLabelledRows reads each row's heartbeat column, labels it
 * from the fleet side of that boundary, and writes the label between the head and tail fields.
 */
#include "internal/api/noc/host_telemetry.h"

#include <algorithm>

#include "internal/http/json_stream.h"

namespace quorvel::api::noc {

using namespace std::chrono_literals;

// Example: a 20 s TTL doubles to 40 s and is raised to 60 s; a 45 s TTL gives 90 s.
std::chrono::nanoseconds freshnessLimit(std::chrono::nanoseconds nodeTTL) {
  return std::max<std::chrono::nanoseconds>(2 * nodeTTL, 60s);
}

std::string_view hostTelemetry(std::optional<std::chrono::system_clock::time_point> lastSeen,
                               std::chrono::system_clock::time_point now, std::chrono::nanoseconds nodeTTL,
                               StaleFrom boundary) {
  if (!lastSeen) return "unknown";
  const auto elapsed = now - *lastSeen;
  const auto limit = freshnessLimit(nodeTTL);
  // Example with a 60 s limit and exactly 60 s elapsed: limitReached gives stale, limitExceeded
  // gives fresh.
  const bool stale = boundary == StaleFrom::limitReached ? elapsed >= limit : elapsed > limit;
  return stale ? "stale" : "fresh";
}

async::Task<void> writeLabelledRows(http::JSONStream& out, const db::Result& rows, std::string_view seenColumn,
                                    std::chrono::system_clock::time_point now, std::chrono::nanoseconds nodeTTL,
                                    std::span<const db::JSONField> head, std::span<const db::JSONField> tail) {
  json::Writer& j = out.json();
  j.beginArray();
  // An empty result may be a list that failed to load: no columns to find.
  const int seenCol = rows.rows() > 0 ? rows.column(seenColumn) : 0;
  for (int i = 0; i < rows.rows(); ++i) {
    std::optional<std::chrono::system_clock::time_point> lastSeen;
    if (!rows.isNull(i, seenCol)) {
      lastSeen = db::parseTimestamp(rows.view(i, seenCol));
      if (!lastSeen) continue;
    }
    j.beginObject();
    db::writeFields(j, rows, i, head);
    j.key("telemetry").string(hostTelemetry(lastSeen, now, nodeTTL, StaleFrom::limitExceeded));
    db::writeFields(j, rows, i, tail);
    j.endObject();
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

}  // namespace quorvel::api::noc
