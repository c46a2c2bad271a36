#include "internal/http/json_stream.h"

namespace quorvel::http {

JSONStream::JSONStream(BodyWriter& body, std::size_t pieceBytes)
    : body_(body), pieceBytes_(pieceBytes), writer_(text_) {
  // Room for a piece and the record that overflows it, taken once.
  text_.reserve(pieceBytes_ + pieceBytes_ / 4);
}

async::Task<void> JSONStream::flush() {
  if (text_.empty()) co_return;
  co_await body_.write(text_);
  text_.clear();
}

async::Task<void> JSONStream::finish() {
  text_.push_back('\n');
  co_await body_.writeLast(text_);
  text_.clear();
}

}  // namespace quorvel::http
