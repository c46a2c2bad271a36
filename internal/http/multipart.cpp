#include "internal/http/multipart.h"

#include <algorithm>

#include "internal/text/ascii.h"
#include "internal/text/go_text.h"

namespace quorvel::http {

namespace {

constexpr std::size_t kReadChunk = 64 << 10;
// The header of one part: a disposition and a type, rarely more.
constexpr std::size_t kMaxPartHeader = 16 << 10;
// RFC 2046: 1 to 70 characters.
constexpr std::size_t kMaxBoundary = 70;

// Splits "type; a=b; c=\"d\"" into its lower-cased type and parameters
// (names lower-cased, values unquoted). nullopt on a malformed value.
struct MediaValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
};

std::optional<MediaValue> parseMediaValue(std::string_view v) {
  MediaValue out;
  auto semi = v.find(';');
  out.type = text::asciiLower(text::goTrimSpace(v.substr(0, semi)));
  if (out.type.empty()) return std::nullopt;
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  while (true) {
    v = text::goTrimSpace(v);
    if (v.empty()) break;
    auto eq = v.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name = text::asciiLower(text::goTrimSpace(v.substr(0, eq)));
    const bool isToken =
        std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
    if (name.empty() || !isToken) return std::nullopt;
    v = text::goTrimSpace(v.substr(eq + 1));
    std::string value;
    if (!v.empty() && v.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
          value += v[++i];
        } else if (v[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += v[i];
        }
      }
      if (!closed) return std::nullopt;
      v.remove_prefix(i);
    } else {
      std::size_t i = 0;
      while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
      if (i == 0) return std::nullopt;
      value = std::string(v.substr(0, i));
      v.remove_prefix(i);
    }
    for (const auto& [n, ignored] : out.params) {
      if (n == name) return std::nullopt;  // a repeated parameter is ambiguous
    }
    out.params.emplace_back(std::move(name), std::move(value));
    v = text::goTrimSpace(v);
    if (v.empty()) break;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
  }
  return out;
}

const std::string* param(const MediaValue& m, std::string_view name) {
  for (const auto& [n, value] : m.params) {
    if (n == name) return &value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> formDataBoundary(std::string_view contentType) {
  auto m = parseMediaValue(contentType);
  if (!m || m->type != "multipart/form-data") return std::nullopt;
  const std::string* b = param(*m, "boundary");
  if (!b || b->empty() || b->size() > kMaxBoundary) return std::nullopt;
  return *b;
}

std::optional<Disposition> parseDisposition(std::string_view value) {
  auto m = parseMediaValue(value);
  if (!m) return std::nullopt;
  Disposition d;
  d.type = m->type;
  if (const std::string* n = param(*m, "name")) d.name = *n;
  if (const std::string* f = param(*m, "filename")) d.filename = *f;
  return d;
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary, std::uint64_t limit)
    : body_(body), delimiter_("\r\n--" + boundary), limit_(limit), buf_("\r\n") {}
// The line break put in front of the body lets the first delimiter, which
// may open the body without one, be found like every other.

async::Task<bool> MultipartReader::fill() {
  if (eof_) co_return false;
  std::size_t n = co_await body_.readSome(buf_, kReadChunk);
  read_ += n;
  if (read_ > limit_) throw MultipartError("multipart: body too large");
  if (n == 0) eof_ = true;
  co_return n > 0;
}

async::Task<std::size_t> MultipartReader::readPart(std::string& out, std::size_t max) {
  if (!inPart_ || max == 0) co_return 0;
  for (;;) {
    // The boundary followed by anything but "--", blanks or a line break is
    // content that happens to contain it.
    auto at = buf_.find(delimiter_);
    while (at != std::string::npos && at + delimiter_.size() < buf_.size() &&
           std::string_view("- \t\r\n").find(buf_[at + delimiter_.size()]) == std::string_view::npos) {
      at = buf_.find(delimiter_, at + 1);
    }
    if (at != std::string::npos && at + delimiter_.size() == buf_.size() && !eof_) {
      // Whether it is a delimiter shows with the next byte.
      if (at > 0) {
        std::size_t n = std::min(at, max);
        out.append(buf_, 0, n);
        buf_.erase(0, n);
        co_return n;
      }
      if (!co_await fill()) throw MultipartError("multipart: unexpected EOF");
      continue;
    }
    std::size_t ready;
    if (at != std::string::npos) {
      if (at == 0) {
        inPart_ = false;
        co_return 0;
      }
      ready = at;
    } else {
      // The tail may be the start of a delimiter: keep it for the next look.
      ready = buf_.size() >= delimiter_.size() ? buf_.size() - (delimiter_.size() - 1) : 0;
    }
    if (ready > 0) {
      std::size_t n = std::min(ready, max);
      out.append(buf_, 0, n);
      buf_.erase(0, n);
      co_return n;
    }
    if (!co_await fill()) throw MultipartError("multipart: unexpected EOF");
  }
}

async::Task<bool> MultipartReader::nextPart() {
  if (done_) co_return false;
  if (inPart_) {
    std::string scratch;
    while (co_await readPart(scratch, kReadChunk) > 0) scratch.clear();
  } else {
    // The preamble, up to the first delimiter, is not part of the form.
    for (;;) {
      auto at = buf_.find(delimiter_);
      if (at != std::string::npos) {
        buf_.erase(0, at);
        break;
      }
      if (buf_.size() >= delimiter_.size()) buf_.erase(0, buf_.size() - (delimiter_.size() - 1));
      if (!co_await fill()) throw MultipartError("multipart: NextPart: EOF");
    }
  }
  // At a delimiter: "--" closes the body, else optional blanks and a line break.
  while (buf_.size() < delimiter_.size() + 2) {
    if (!co_await fill()) throw MultipartError("multipart: unexpected EOF");
  }
  buf_.erase(0, delimiter_.size());
  if (buf_.compare(0, 2, "--") == 0) {
    done_ = true;
    co_return false;
  }
  for (;;) {
    std::size_t i = 0;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) ++i;
    if (i + 2 <= buf_.size()) {
      if (buf_.compare(i, 2, "\r\n") != 0) throw MultipartError("multipart: malformed delimiter line");
      buf_.erase(0, i + 2);
      break;
    }
    if (buf_.size() > kMaxPartHeader) throw MultipartError("multipart: malformed delimiter line");
    if (!co_await fill()) throw MultipartError("multipart: unexpected EOF");
  }

  headers_ = Headers();
  std::size_t end;
  for (;;) {
    if (buf_.compare(0, 2, "\r\n") == 0) {
      end = 0;
      break;
    }
    end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      end += 2;
      break;
    }
    if (buf_.size() > kMaxPartHeader) throw MultipartError("multipart: part header too large");
    if (!co_await fill()) throw MultipartError("multipart: unexpected EOF");
  }
  std::string_view block(buf_.data(), end);
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) throw MultipartError("multipart: malformed part header");
    headers_.add(line.substr(0, colon), text::goTrimSpace(line.substr(colon + 1)));
  }
  buf_.erase(0, end + 2);
  inPart_ = true;
  co_return true;
}

}  // namespace quorvel::http
