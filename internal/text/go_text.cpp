/*
 * Gives Go-style quoting, a printable test, Unicode white-space trimming and whole-second duration
 * text. Printability above ASCII comes from the included table of code-point ranges; quoting and
 * trimming walk the string with decodeRune.
 */
#include "internal/text/go_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "internal/text/utf8.h"

namespace quorvel::text {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

constexpr Range kPrintable[] = {
#include "internal/text/printable_ranges.inc"
};

bool isGoSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool goIsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                   [](char32_t v, const Range& range) { return v < range.lo; });
  // upper_bound finds the first range starting above r; r is printable only when the range before
  // it reaches r.
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

std::string goQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const auto [r, width, valid] = decodeRune(s);
    // A byte that starts no valid sequence is written as \x and its own value, e.g. a lone 0xFF as
    // \xff.
    if (!valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (goIsPrint(r)) {
      appendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(width);
  }
  out += '"';
  return out;
}

std::string_view goTrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto [r, width, valid] = decodeRune(s);
    if (!valid || !isGoSpace(r)) break;
    s.remove_prefix(width);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const Rune last = decodeRune(s, start);
    // A last byte that does not end a valid sequence is not white space.
    if (start + last.size != s.size() || !isGoSpace(last.value)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string goDurationText(std::chrono::nanoseconds d) {
  // duration_cast drops the fraction toward zero, so 1.9 s gives "1s" and -0.5 s gives "0s"
  // without a sign.
  const int64_t whole = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const bool negative = whole < 0;
  // Negating in unsigned form keeps the most negative value from overflowing.
  uint64_t left = negative ? 0 - static_cast<uint64_t>(whole) : static_cast<uint64_t>(whole);
  const uint64_t hours = left / 3600;
  left %= 3600;
  const uint64_t minutes = left / 60;
  const uint64_t seconds = left % 60;
  std::string out = negative ? "-" : "";
  if (hours > 0) out += std::to_string(hours) + "h";
  // Minutes show whenever hours do: 3605 s gives "1h0m5s", 65 s gives "1m5s", 0 gives "0s".
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(seconds) + "s";
}

}  // namespace quorvel::text
