#pragma once
// The body a handler's answer carries, whether it was set whole or is
// streamed: what a client of the transport would read.
#include <string>
#include <string_view>

#include "internal/async/async.h"
#include "internal/http/message.h"

namespace quorvel::http {

inline std::string bodyOf(Response& w) {
  class Collect : public BodyWriter {
   public:
    async::Task<void> write(std::string_view bytes) override {
      got.append(bytes);
      co_return;
    }
    std::string got;
  };
  if (!w.stream) return w.body;
  Collect c;
  async::runBlocking(w.stream(c));
  return c.got;
}

}  // namespace quorvel::http
