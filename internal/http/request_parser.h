#pragma once
// The transport's request parser, apart from the transport so that it can be
// fed arbitrary bytes on its own (tests/http/request_parser_fuzz.h).
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/http/message.h"

namespace quorvel::http {

// The request parser. Fields go straight into our Headers, which bound
// neither a name nor a value on its own: only the whole header is limited.
// Body bytes go to the sink a read provides, never beyond its room, so a
// body is read no faster than its handler takes it. Fields of a chunked
// body's trailer are dropped.
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 0;
  Headers headers;

  // Where the next body bytes go, and how many may go there.
  std::string* sink = nullptr;
  std::size_t room = 0;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view methodText, boost::beast::string_view targetText, int v,
                       boost::system::error_code&) override {
    method = std::string(methodText);
    target = std::string(targetText);
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code& ec) override {
    ec = boost::beast::http::error::bad_version;  // a request parser never sees a status line
  }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override {
    if (!is_header_done()) headers.add(name, value);
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  std::size_t take(boost::beast::string_view body, boost::system::error_code& ec) {
    if (!sink || room == 0) {
      // Stops the parser until the next read brings room.
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    std::size_t n = std::min(room, body.size());
    sink->append(body.data(), n);
    room -= n;
    return n;
  }
};

}  // namespace quorvel::http
