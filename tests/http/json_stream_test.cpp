// A JSON answer streamed in pieces: the client gets encodeJSON's bytes, in
// pieces no bigger than the piece size plus one record, and an answer that
// fits in one piece as a single final write (so it keeps its Content-Length).
#include "internal/http/json_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/async/async.h"
#include "internal/json/json.h"
#include "tests/support/collected_body.h"

namespace quorvel::http {
namespace {

using json::Json;

Json itemsTree(int n) {
  Json out = Json::array();
  for (int i = 0; i < n; ++i) {
    Json item = Json::object();
    item["name"] = "item <" + std::to_string(i) + ">";
    item["size"] = i * 1000;
    out.push_back(item);
  }
  return out;
}

async::Task<void> writeItems(int n, std::size_t pieceBytes, BodyWriter& body) {
  JSONStream out(body, pieceBytes);
  json::Writer& j = out.json();
  j.beginArray();
  for (int i = 0; i < n; ++i) {
    j.beginObject();
    j.key("name").string({"item <", std::to_string(i), ">"});
    j.key("size").number(i * 1000);
    j.endObject();
    if (out.full()) co_await out.flush();
  }
  j.endArray();
  co_await out.finish();
}

TEST(JSONStream, PiecesJoinToTheEncodersText) {
  constexpr std::size_t kPiece = 256;
  // The longest record of the list below, comma included.
  const std::size_t record = json::encodeJSON(itemsTree(1000).back()).size();
  struct Case {
    std::string name;
    int items;
    std::size_t minWrites;
  };
  const Case cases[] = {
      {"empty list", 0, 1},
      {"one piece", 3, 1},
      {"many pieces", 1000, 1000 * 30 / kPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::CollectedBody body;
    async::runBlocking(writeItems(c.items, kPiece, body));
    EXPECT_EQ(body.text(), json::encodeJSON(itemsTree(c.items)));
    EXPECT_TRUE(body.ended);
    ASSERT_GE(body.pieces.size(), c.minWrites);
    if (c.minWrites == 1) {
      EXPECT_EQ(body.pieces.size(), 1u);
    }
    for (std::size_t i = 0; i + 1 < body.pieces.size(); ++i) {
      EXPECT_GE(body.pieces[i].size(), kPiece) << "piece " << i;
      EXPECT_LE(body.pieces[i].size(), kPiece + record) << "piece " << i;
    }
  }
}

}  // namespace
}  // namespace quorvel::http
