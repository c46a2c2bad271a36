#pragma once
// UTF-8 decoding with one rule for validity everywhere: overlong forms,
// surrogates, code points past U+10FFFF and truncated sequences are invalid,
// and each byte that starts no valid sequence counts on its own (as Go's
// decoder and the clients' own decoders count them).
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::text {

struct Rune {
  char32_t value;    // U+FFFD when !valid
  std::size_t size;  // bytes taken: 1 when !valid
  bool valid;
};

// The code point of the UTF-8 sequence at s[i] (i < s.size()).
Rune decodeRune(std::string_view s, std::size_t i = 0);

// Whether every byte belongs to a valid sequence.
bool validUTF8(std::string_view s);

// Appends the UTF-8 encoding of r.
void appendRune(std::string& out, char32_t r);

}  // namespace quorvel::text
