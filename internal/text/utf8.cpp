/*
 * Decodes one UTF-8 sequence at a time, with range checks chosen by the lead byte. On top of it
 * are a whole-text validity test and the reverse encoder. validUTF8 steps by each Rune's size, so
 * an invalid byte advances by exactly one.
 */
#include "internal/text/utf8.h"

namespace quorvel::text {

Rune decodeRune(std::string_view s, std::size_t i) {
  constexpr Rune kInvalid{0xFFFD, 1, false};
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t need;
  char32_t r;
  // The second byte's range is narrower after some lead bytes: that is what
  // rules out overlong forms, surrogates and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0, C1 and F5 to FF, and bare continuation bytes 80 to BF, match no branch and fall to
  // kInvalid.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  // A sequence cut off by the end of the text is invalid and takes one byte, so the bytes after
  // its lead are judged on their own.
  if (s.size() - i < need) return kInvalid;
  for (std::size_t k = 1; k < need; ++k) {
    const unsigned char c = b(i + k);
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9. ED A0 80, a
    // surrogate, fails because hi is 9F after ED.
    if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return kInvalid;
    r = (r << 6) | (c & 0x3F);
  }
  return {r, need, true};
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (!r.valid) return false;
    i += r.size;
  }
  // Empty text is valid.
  return true;
}

void appendRune(std::string& out, char32_t r) {
  // U+00E9 becomes C3 A9, and U+20AC becomes E2 82 AC.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace quorvel::text
