/*
 * Tests the structured logger end to end. Records go to a sink callback as whole JSON lines, with
 * a fixed key order, escaping and a debug threshold, and threads never interleave. Two helpers are
 * checked on their own: the UTC timestamp formatter and the plain-text default line.
 */
#include "internal/log/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace quorvel::log {
namespace {

TEST(Logger, RecordLayoutAndThreshold) {
  std::vector<std::string> lines;
  // The sink gets each finished record as one string, so collecting them lets the test count
  // records and inspect each one.
  Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  // Three calls but only two lines are expected, so this debug record falls below the logger's
  // threshold and never reaches the sink.
  logger.debug("http", {{"ms", 3}});
  logger.info("control plane listening", {{"public", ":8080"}, {"internal", ":8081"}, {"noc", ":8082"}});
  logger.error("db connect", {{"err", "ping: <refused> \"x\""}});
  ASSERT_EQ(lines.size(), 2u);
  // The pattern fixes the key order: time, level, msg, then the fields in the order given. The
  // fraction of a second is optional with up to nine digits, the zone is Z or an offset, and the
  // record ends in a newline.
  std::regex first(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)","level":"INFO","msg":"control plane listening","public":":8080","internal":":8081","noc":":8082"\}\n$)re");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  // Quotes inside a field value come back escaped as \", while angle brackets stay literal.
  EXPECT_NE(lines[1].find(R"("level":"ERROR","msg":"db connect","err":"ping: <refused> \"x\""})"), std::string::npos)
      << lines[1];
}

TEST(Logger, ConcurrentRecordsNeverInterleave) {
  std::string out;
  Logger logger([&](std::string_view line) { out.append(line); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) logger.info("tick", {{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  size_t count = 0;
  // Eight threads times 200 records gives 1600 newlines, one per record.
  for (size_t pos = 0; (pos = out.find('\n', pos)) != std::string::npos; ++pos) ++count;
  EXPECT_EQ(count, 1600u);
  for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    // With allow_exceptions false, parse returns a discarded value instead of throwing, so a torn
    // or merged line fails the assertion.
    auto j = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(j.is_discarded());
  }
}

TEST(Logger, TimeFormat) {
  using namespace std::chrono;
  auto base = system_clock::from_time_t(1700000000);
  struct Case {
    system_clock::duration extra;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "2023-11-14T22:13:20Z"},
      {milliseconds(500), "2023-11-14T22:13:20.5Z"},
      {nanoseconds(123456789), "2023-11-14T22:13:20.123456789Z"},
      {microseconds(1200), "2023-11-14T22:13:20.0012Z"},
  };
  // Trailing zeros of the fraction are trimmed: 500 ms gives ".5", 1200 µs gives ".0012", and zero
  // gives no fraction at all.
  for (const auto& c : cases) EXPECT_EQ(formatTimeUTC(base + c.extra), c.want);
}

TEST(DefaultLogger, PlainTextLine) {
  // The default line is in local time, so pinning TZ to UTC and calling tzset makes the expected
  // text independent of the host's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string line = formatDefaultLine(1700000000, Level::Error, "request failed",
                                       {{"err", "boom happened"}, {"path", "/v1/x"}, {"n", 3}});
  // Values containing a space are quoted; the others, numbers included, stay bare.
  EXPECT_EQ(line, "2023/11/14 22:13:20 ERROR request failed err=\"boom happened\" path=/v1/x n=3");
}

}  // namespace
}  // namespace quorvel::log
