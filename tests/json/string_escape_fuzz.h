#pragma once
// The string form's sixteen-bytes-a-step scan (SSE2) against its
// byte-at-a-time path, for arbitrary bytes. The same appendString takes the
// byte-at-a-time path alone on text shorter than sixteen bytes, so the input
// is also escaped in pieces of at most fifteen bytes, cut only before a byte
// that continues no UTF-8 sequence (no sequence is split, and the escaper
// never looks past such a byte), and the pieces' forms put together must be
// the whole one's. Valid UTF-8 must also read back as itself (U+2028 and
// U+2029 included, which are escaped). Shared by the libFuzzer target and
// the test that replays its corpus; a difference aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/json/forms.h"
#include "internal/text/utf8.h"

namespace quorvel::json {

// The byte-at-a-time form of s: its pieces escaped one by one.
inline std::string escapedInPieces(std::string_view s) {
  auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // Whether a piece may end before s[c]: no sequence that starts before c
  // reaches past it (one is at most four bytes, starting at a byte that
  // continues none).
  auto cuttable = [&](std::size_t c) {
    if (c >= s.size() || !continues(c)) return true;
    for (std::size_t k = 1; k <= 3 && k <= c; ++k) {
      if (!continues(c - k)) return false;
    }
    return true;
  };
  std::string out = "\"";
  for (std::size_t start = 0; start < s.size();) {
    // Of any four positions in a row one is cuttable, so a piece is never
    // empty.
    std::size_t end = std::min(start + 15, s.size());
    while (!cuttable(end)) --end;
    std::string piece;
    appendString(piece, s.substr(start, end - start));
    out.append(piece, 1, piece.size() - 2);
    start = end;
  }
  out.push_back('"');
  return out;
}

inline void fuzzStringEscape(const std::uint8_t* data, std::size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string whole;
  appendString(whole, s);
  if (whole != escapedInPieces(s)) std::abort();
  if (text::validUTF8(s)) {
    const auto back = nlohmann::json::parse(whole, nullptr, false);
    if (!back.is_string() || back.get<std::string>() != s) std::abort();
  }
}

}  // namespace quorvel::json
