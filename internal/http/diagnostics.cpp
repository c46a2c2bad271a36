/*
 * Writes the transport's own diagnostics to standard error and turns error codes into short
 * lower-case texts. report builds the whole line, newline included, before one fwrite and a flush;
 * errorText gives "EOF" for end of stream, errnoText for system or generic codes, and the
 * category's message for anything else.
 */
#include "internal/http/diagnostics.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace quorvel::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

void report(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  // Only the first letter is lowered, so "Address already in use" becomes "address already in
  // use".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string errorText(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "EOF";
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return errnoText(ec.value());
  return ec.message();
}

}  // namespace quorvel::http
