#pragma once
// What the transport says about itself (internal to internal/http): its own
// diagnostics, and error codes in the words network error texts use.
#include <boost/system/error_code.hpp>
#include <string>

namespace quorvel::http {

// Diagnostics of the transport itself go to standard error as plain text,
// one line per write so concurrent reports don't interleave.
void report(const std::string& line);

// Error words as network error texts usually read: the C library's text
// with a lower-case first letter ("bind: address already in use").
std::string errnoText(int err);

// "EOF" for the end of the stream (a TLS stream cut short too), errnoText
// for a system error, the category's own text otherwise.
std::string errorText(const boost::system::error_code& ec);

}  // namespace quorvel::http
