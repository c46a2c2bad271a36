#pragma once
// Serving static content: a file from disk as a download, or bytes compiled
// into the program. Both answer one byte range, HEAD and the conditional
// requests that let a client resume or revalidate, through one code path.
// A file's bytes are streamed in pieces, so a large file never sits in
// memory, and each piece is read on the pool for blocking work, never on
// the I/O thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/async/async.h"
#include "internal/http/message.h"

namespace quorvel::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate, always in GMT).
std::string formatHTTPDate(std::chrono::system_clock::time_point tp);
// An IMF-fixdate, RFC 850 or asctime date; nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

// Fills w with the file at path: 200 with the whole file, 206 with one
// satisfiable range ("Range: bytes=a-b", "a-", "-n"), 416 when the range
// lies past the end, 304 or 412 for If-Modified-Since and
// If-Unmodified-Since, and If-Range by date (a range from an older copy
// gets the whole file). A request for several ranges gets the whole file.
// contentType is set on 200 and 206. Returns false, leaving w untouched,
// when the file cannot be opened or is not a regular file.
async::Task<bool> serveFile(Response& w, const Request& r, std::string path,
                            std::string contentType = "application/octet-stream");

// Fills w with bytes that live as long as the program (an embedded file):
// 200, 206 or 416 as serveFile, without Last-Modified, so the date
// conditions never apply and an If-Range never matches. No entity tag or
// cache header is sent.
void serveBytes(Response& w, const Request& r, std::string_view bytes, std::string contentType);

}  // namespace quorvel::http
