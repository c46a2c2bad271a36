#pragma once
// Arbitrary bytes through the multipart reader as a form upload drives it:
// the first byte picks how many body bytes each read hands out, the rest is
// the body (boundary "XyZ", a 64 KiB limit). Shared by the libFuzzer target
// and the test that replays its corpus; any input must end without a
// crash, a hang or an exception other than the reader's own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/async/async.h"
#include "internal/http/multipart.h"

namespace quorvel::http {

class FuzzBody : public BodyReader {
 public:
  FuzzBody(std::string body, std::size_t step) : body_(std::move(body)), step_(step) {}
  async::Task<std::size_t> readSome(std::string& out, std::size_t max) override {
    std::size_t n = std::min({max, step_, body_.size() - pos_});
    out.append(body_, pos_, n);
    pos_ += n;
    co_return n;
  }
  std::optional<std::uint64_t> declaredLength() const override { return std::nullopt; }

 private:
  std::string body_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

inline async::Task<void> fuzzMultipartTask(FuzzBody& body) {
  MultipartReader form(body, "XyZ", 64 << 10);
  try {
    while (co_await form.nextPart()) {
      (void)parseDisposition(form.partHeaders().get("Content-Disposition"));
      std::string content;
      while (co_await form.readPart(content, 1000) > 0) {
        if (content.size() > (1 << 20)) content.clear();
      }
    }
  } catch (const MultipartError&) {
  }
}

inline void fuzzMultipart(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  std::size_t step = data[0] % 64 + 1;
  FuzzBody body(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), step);
  async::runBlocking(fuzzMultipartTask(body));
}

}  // namespace quorvel::http
