#pragma once
// A streamed answer's writes kept in memory, for tests that run a
// Response's stream themselves instead of through a connection; and the
// body an answer carries, set whole or streamed, as a client would read it.
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/http/message.h"

namespace quorvel::testsupport {

class CollectedBody : public http::BodyWriter {
 public:
  async::Task<void> write(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    co_return;
  }
  async::Task<void> writeLast(std::string_view bytes) override {
    pieces.emplace_back(bytes);
    ended = true;
    co_return;
  }
  std::string text() const {
    std::string out;
    for (const std::string& piece : pieces) out += piece;
    return out;
  }

  std::vector<std::string> pieces;  // one per write, in order
  bool ended = false;               // the final write came through writeLast
};

inline std::string bodyOf(http::Response& w) {
  if (!w.stream) return w.body;
  CollectedBody c;
  async::runBlocking(w.stream(c));
  return c.text();
}

}  // namespace quorvel::testsupport
