#pragma once
// Arbitrary bytes through the request parser, the way the transport drives
// it: the head under the 1 MiB limit, then the body through a sink with
// little room at a time. Shared by the libFuzzer target and the test that
// replays its corpus; any input must end without a crash, a hang or an
// escaped exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "internal/http/request_parser.h"

namespace quorvel::http {

inline void fuzzRequestParser(const std::uint8_t* data, std::size_t size) {
  namespace bhttp = boost::beast::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Pipelined requests: parse as many as the bytes hold.
  while (!in.empty()) {
    RequestParser parser;
    parser.header_limit(1 << 20);
    parser.eager(true);
    std::string body;
    boost::system::error_code ec;
    while (!parser.is_done()) {
      body.clear();
      parser.sink = &body;
      parser.room = 1024;
      std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
      in.remove_prefix(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return;  // refused, or the bytes ran out mid-request
      if (used == 0 && body.empty()) return;
    }
    if (parser.version != 10 && parser.version != 11) return;
  }
}

}  // namespace quorvel::http
