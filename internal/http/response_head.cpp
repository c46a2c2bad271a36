/*
 * Builds the bytes that open an HTTP/1.1 answer: a status line, the handler's header fields, and
 * the framing fields that the transport decides. Those framing fields are Date, Content-Type,
 * Content-Length, Transfer-Encoding and Connection. Status lines are formatted once for codes 100
 * to 999 and then looked up by code. The Date value is cached per thread per second, and a missing
 * Content-Type is guessed from the first body bytes. handlerCloses and handlerLength read what the
 * handler asked for, so the caller can choose the keepAlive and length it passes to responseHead.
 * plainAnswer assembles a complete answer that ends the connection.
 */
#include "internal/http/response_head.h"

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <vector>

#include "internal/text/ascii.h"

namespace quorvel::http {

namespace bhttp = boost::beast::http;
using text::equalFold;

// An empty string gives false, so an empty Content-Length value counts as no length at all.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

namespace {

// Each comma-separated element is trimmed and compared case-insensitively, so "keep-alive, Close"
// contains "close". An empty list gives false.
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    if (equalFold(text::trimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The Date field's value changes once a second: each I/O thread formats it
// once a second, not once per answer (the C library's time conversion also
// takes a process-wide lock).
const std::string& httpDate() {
  // formatted starts at -1, so the first call on each thread always formats. The returned
  // reference is rewritten by this thread's next call in a later second.
  thread_local std::time_t formatted = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now == formatted) return text;
  std::tm tm{};
  gmtime_r(&now, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // The day, hour, minute and second are zero-padded to two digits and the year to four. tm_year
  // counts from 1900.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  text = buf;
  formatted = now;
  return text;
}

// The Content-Type of an answer whose handler named none, from its first bytes.
std::string sniffContentType(std::string_view body) {
  // Only the first 512 bytes are examined. Binary signatures are matched against head, while HTML
  // and XML are matched against text, which has leading whitespace removed.
  std::string_view head = body.substr(0, 512);
  std::string_view text = head;
  while (!text.empty() && std::string_view("\t\n\x0c\r ").find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  static const std::string_view kHtmlTags[] = {"<!doctype html", "<html", "<head", "<script", "<iframe",
                                               "<h1", "<div", "<font", "<table", "<a", "<style",
                                               "<title", "<b", "<body", "<br", "<p", "<!--"};
  for (auto tag : kHtmlTags) {
    // A tag matches only when a space or '>' follows it, so "<a href" is HTML but "<abbr>" is not.
    // The size test guarantees that the following byte exists.
    if (text.size() > tag.size() && equalFold(text.substr(0, tag.size()), tag) &&
        (text[tag.size()] == ' ' || text[tag.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 3) == "\xff\xd8\xff") return "image/jpeg";
  if (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a") return "image/gif";
  if (head.substr(0, 4) == std::string_view("PK\x03\x04", 4)) return "application/zip";
  if (head.substr(0, 3) == "\x1f\x8b\x08") return "application/x-gzip";
  // Any control byte other than tab, LF, FF, CR and ESC marks the sample as binary. Bytes 0x20 and
  // above, high bytes included, still count as text.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string formatStatusLine(int status) {
  // A code Beast has no name for, such as 999, gets the reason "status code 999".
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  std::string reason = known == bhttp::status::unknown
                           ? "status code " + std::to_string(status)
                           : std::string(bhttp::obsolete_reason(known));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// Handlers answer with three-digit codes; their lines are formatted once.
std::string_view statusLine(int status) {
  // The table holds 900 lines, built once on first use. The index is status - 100, so 100 maps to
  // 0 and 999 to 899, and at() throws std::out_of_range for any code outside that range.
  static const std::vector<std::string> kLines = [] {
    std::vector<std::string> lines;
    for (int code = 100; code <= 999; ++code) lines.push_back(formatStatusLine(code));
    return lines;
  }();
  return kLines.at(static_cast<std::size_t>(status - 100));
}

}  // namespace

std::string plainAnswer(int status, std::string_view text) {
  // The body repeats the code before the text, so (400, "Bad Request") gives the body "400 Bad
  // Request" with Content-Length 15.
  std::string body = std::to_string(status) + " " + std::string(text);
  return std::string(statusLine(status)) + "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Answers with status 1xx, 204 or 304 carry no body, so callers send neither body bytes nor a
// length for them.
bool bodyAllowedFor(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

bool handlerCloses(const Response& res) {
  for (const auto& [name, value] : res.headers.all())
    if (equalFold(name, "Connection") && hasToken(value, "close")) return true;
  return false;
}

// A value that is not all digits, such as "-1", yields an empty string, which callers treat as an
// unknown length.
std::string handlerLength(const Response& res) {
  std::string value = res.headers.get("Content-Length");
  return allDigits(value) ? value : std::string();
}

std::string responseHead(const Response& res, int requestVersion, bool keepAlive, std::string_view length,
                         bool chunked, std::string_view sample) {
  std::string out;
  out.reserve(256);
  out += statusLine(res.status);
  bool hasDate = false, hasType = false;
  // Fields whose name has a non-token byte are dropped. The three framing fields come only from
  // the arguments. Date and Content-Type are noted so that the defaults below are not added a
  // second time.
  for (const auto& [name, value] : res.headers.all()) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(c); }))
      continue;
    if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") || equalFold(name, "Connection"))
      continue;
    if (equalFold(name, "Date")) hasDate = true;
    if (equalFold(name, "Content-Type")) hasType = true;
    out += name;
    out += ": ";
    std::size_t start = out.size();
    out += value;
    // CR and LF in a value become spaces, so a value can neither start a new field nor end the
    // head early.
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  // An empty sample means no guess is made; callers pass an empty sample for HEAD requests and for
  // statuses without a body.
  if (!hasType && !sample.empty()) out += "Content-Type: " + sniffContentType(sample) + "\r\n";
  if (!length.empty()) {
    out += "Content-Length: ";
    out += length;
    out += "\r\n";
  }
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  // An HTTP/1.0 client closes by default, so it needs an explicit keep-alive. An HTTP/1.1
  // connection persists without any Connection field.
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (requestVersion == 10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace quorvel::http
