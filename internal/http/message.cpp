/*
 * Implements the header list, query lookups, percent decoding and whole-body reading declared in
 * message.h. Headers keeps fields in a vector searched linearly with case-insensitive names, so
 * arrival order survives every change. Query lookups parse rawQuery again on each call through
 * forEachQueryPair, which decodes each pair and stops at the first match. readBody pulls the body
 * through the request's BodyReader in steps of at most 64 KiB and never holds more than one byte
 * past the limit.
 */
#include "internal/http/message.h"

#include <algorithm>

#include "internal/text/ascii.h"

namespace quorvel::http {
namespace {

using text::equalFold;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string& out, bool plusIsBlank) {
  std::string result;
  result.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // An escape needs two characters after the '%'. For "%4" (size 2), at i = 0 the test 0 + 2
      // >= 2 rejects it, while "%41" passes.
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // Combines the two digits: "%2F" gives 2 * 16 + 15 = 47, a '/', so a decoded path can hold
      // slashes that its raw form escaped.
      result.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      result.push_back(' ');
    } else {
      result.push_back(c);
    }
  }
  // The result is built aside, so out keeps its old value when an escape fails.
  out = std::move(result);
  return true;
}

// Calls fn(key, value) for each well-formed pair of the raw query, in order.
// Only '&' separates pairs: a pair holding a ';' is skipped rather than split,
// so that a proxy in front and this server never read different parameters.
// A pair with a malformed escape is skipped too.
template <class Fn>
void forEachQueryPair(std::string_view raw, Fn&& fn) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // An empty pair, such as the one between the two '&' of "a=1&&b=2", is skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    std::string key, value;
    // Without '=' the whole pair is the key and the value stays empty, so "flag" is read as flag
    // with "".
    if (!unescapeQuery(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !unescapeQuery(pair.substr(eq + 1), value)) continue;
    if (fn(key, value)) return;
  }
}

}  // namespace

std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  // Keep the field where it first stood; only its value changes.
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const auto& f) { return equalFold(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first field keeps its place and its name's own case, and later fields of that name are
  // removed: set("x", "9") on X:1, Y:2, x:3 leaves X:9, Y:2.
  first->second = std::string(value);
  auto idx = first - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + idx + 1, fields_.end(),
                               [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return equalFold(f.first, name); }),
                fields_.end());
}

std::string Request::pathValue(const std::string& name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string() : it->second;
}

std::string Request::query(std::string_view name) const {
  std::string found;
  forEachQueryPair(rawQuery, [&](const std::string& k, const std::string& v) {
    // The first pair with the name wins, so "a=1&a=2" gives "1". A name present without a value
    // also gives "", and only hasQuery tells that apart from absence.
    if (k != name) return false;
    found = v;
    return true;
  });
  return found;
}

bool Request::hasQuery(std::string_view name) const {
  bool found = false;
  forEachQueryPair(rawQuery, [&](const std::string& k, const std::string&) {
    found = k == name;
    return found;
  });
  return found;
}

bool unescapePath(std::string_view in, std::string& out) { return unescape(in, out, false); }

bool unescapeQuery(std::string_view in, std::string& out) { return unescape(in, out, true); }

}  // namespace quorvel::http

namespace quorvel::http {

async::Task<std::size_t> StringBodyReader::readSome(std::string& out, std::size_t max) {
  // Once pos_ reaches the end, n is 0, which callers take as the end of the body.
  std::size_t n = std::min(max, body_.size() - pos_);
  out.append(body_, pos_, n);
  pos_ += n;
  co_return n;
}

async::Task<BodyRead> Request::readBody(std::size_t limit) {
  BodyRead result;
  if (auto declared = body->declaredLength(); declared && *declared > limit) {
    result.tooLarge = true;
    co_return result;
  }
  // One byte past the limit tells a body that is too long from one that
  // fits exactly.
  constexpr std::size_t kStep = 64 * 1024;
  for (;;) {
    // Room is never zero, because the loop stops once limit + 1 bytes are held. With limit 10 and
    // 10 bytes held, room is 1, and one more byte makes 11 > 10, too large.
    std::size_t room = limit + 1 - result.data.size();
    std::size_t n = co_await body->readSome(result.data, std::min(room, kStep));
    if (n == 0) break;
    if (result.data.size() > limit) {
      // Frees the partial body, so a refused request keeps no memory of it.
      result.data.clear();
      result.data.shrink_to_fit();
      result.tooLarge = true;
      break;
    }
  }
  co_return result;
}

bool isTokenChar(unsigned char c) {
  static constexpr std::string_view kDelimiters = "()<>@,;:\\\"/[]?={} \t";
  // The range test already excludes space, control characters, DEL and every byte above 0x7f.
  return c > 0x20 && c < 0x7f && kDelimiters.find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace quorvel::http
