#pragma once
// A JSON answer streamed as it is written: the text gathers in a buffer that
// goes to the client each time it reaches the piece size, so an answer of any
// size is held a piece at a time and never whole. What the client receives
// is byte for byte what encodeJSON gives for the same tree, line feed
// included.
//
//   w.stream = [rows = std::move(rows)](http::BodyWriter& body) { return writeList(rows, body); };
//   ...
//   async::Task<void> writeList(db::Result rows, http::BodyWriter& body) {
//     http::JSONStream out(body);
//     json::Writer& j = out.json();
//     j.beginArray();
//     for (int i = 0; i < rows.rows(); ++i) {
//       ... one record ...
//       if (out.full()) co_await out.flush();
//     }
//     j.endArray();
//     co_await out.finish();
//   }
#include <cstddef>
#include <string>

#include "internal/async/async.h"
#include "internal/http/message.h"
#include "internal/json/writer.h"

namespace quorvel::http {

class JSONStream {
 public:
  // Big enough that a piece costs one write among many rows, small enough
  // that many answers at once hold little.
  static constexpr std::size_t kPieceBytes = 32 << 10;

  explicit JSONStream(BodyWriter& body, std::size_t pieceBytes = kPieceBytes);
  JSONStream(const JSONStream&) = delete;
  JSONStream& operator=(const JSONStream&) = delete;

  json::Writer& json() { return writer_; }
  // Whether the gathered text has reached the piece size. Asked between
  // records, so a piece is at most the piece size plus one record.
  bool full() const { return text_.size() >= pieceBytes_; }
  // Sends the gathered text.
  async::Task<void> flush();
  // Sends the rest and the closing line feed as the answer's last write: an
  // answer that fits in one piece goes out with its Content-Length.
  async::Task<void> finish();

 private:
  BodyWriter& body_;
  std::size_t pieceBytes_;
  std::string text_;
  json::Writer writer_;
};

}  // namespace quorvel::http
