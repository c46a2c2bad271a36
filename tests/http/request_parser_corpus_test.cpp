// Replays the request parser's fuzzing corpus as an ordinary test, so every
// input that once found a fault keeps being checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/http/request_parser_fuzz.h"

namespace quorvel::http {
namespace {

TEST(RequestParserCorpus, EveryInputEndsCleanly) {
  std::filesystem::path dir = std::filesystem::path(QUORVEL_SOURCE_DIR) / "tests/http/testdata/request_parser_corpus";
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream file(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_NO_THROW(fuzzRequestParser(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ++inputs;
  }
  EXPECT_GT(inputs, 0);
}

TEST(RequestParserCorpus, FieldsOfAnySizeAreKept) {
  // One field far beyond 64 KiB: kept whole, not refused and not thrown.
  std::string value(200000, 'a');
  std::string head = "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + value + "\r\n\r\n";
  RequestParser parser;
  parser.header_limit(1 << 20);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(parser.is_header_done());
  EXPECT_EQ(parser.headers.get("X-Big").size(), value.size());
  EXPECT_EQ(parser.method, "GET");
  EXPECT_EQ(parser.target, "/x");
}

}  // namespace
}  // namespace quorvel::http
