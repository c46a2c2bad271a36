// Rows labelled by their heartbeat as the detail and overview views write
// them, from a real database's text: a host without a heartbeat is
// "unknown", one whose heartbeat is no time (PostgreSQL's infinity) is left
// out rather than labelled, and the stream's pieces join to one array.
#include "internal/api/noc/host_telemetry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/http/json_stream.h"
#include "tests/support/collected_body.h"
#include "tests/support/pg.h"

namespace quorvel::api::noc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

constexpr db::JSONField kHead[] = {{"host", db::JSONForm::text}};
constexpr db::JSONField kTail[] = {{"vms", db::JSONForm::integer}};

async::Task<void> writeAll(http::BodyWriter& body, const db::Result& rows, Clock::time_point now,
                           std::size_t pieceBytes) {
  http::JSONStream out(body, pieceBytes);
  co_await writeLabelledRows(out, rows, "seen", now, 60s, kHead, kTail);
  co_await out.finish();
}

TEST(LabelledRows, LabelEachReadableHeartbeatAndLeaveOutTheRest) {
  testsupport::TestDatabase tdb;
  db::PoolPtr pool = db::Connect(ctx::Context::background(), tdb.url());
  // The limit is two minutes (twice the TTL): at it a host is still fresh.
  const db::Result rows = async::runBlocking(pool->exec(
      ctx::Context::background(),
      "SELECT host, seen::timestamptz, vms FROM (VALUES "
      "('a', NULL, 1), ('b', '2026-01-01 00:00:00+00', 2), ('c', 'infinity', 3), "
      "('d', '2025-12-31 23:58:00+00', 4), ('e', '2025-12-31 23:57:59+00', 5)) v(host, seen, vms) ORDER BY host"));
  const Clock::time_point now = *db::parseTimestamp("2026-01-01 00:00:00+00");
  const nlohmann::ordered_json want = nlohmann::ordered_json::parse(
      R"([{"host":"a","telemetry":"unknown","vms":1},{"host":"b","telemetry":"fresh","vms":2},)"
      R"({"host":"d","telemetry":"fresh","vms":4},{"host":"e","telemetry":"stale","vms":5}])");

  // One piece, and pieces far smaller than a record: a flush between rows.
  for (std::size_t pieceBytes : {http::JSONStream::kPieceBytes, std::size_t{8}}) {
    SCOPED_TRACE(pieceBytes);
    testsupport::CollectedBody body;
    async::runBlocking(writeAll(body, rows, now, pieceBytes));
    EXPECT_EQ(nlohmann::ordered_json::parse(body.text()), want);
    EXPECT_EQ(body.pieces.size() > 1, pieceBytes == 8);
  }
  pool->close();
}

}  // namespace
}  // namespace quorvel::api::noc
