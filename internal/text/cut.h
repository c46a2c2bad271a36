#pragma once
// Outside services' error texts as they go into answers and error columns:
// a peer's body can be as long as it likes, the answer that quotes it not.
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::text {

// The horizontal ellipsis U+2026, the usual mark of a cut text.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// The text unchanged when it is at most limit bytes long, else its first
// limit bytes (even inside a multi-byte character) followed by mark.
std::string cutText(std::string_view text, std::size_t limit, std::string_view mark = kEllipsis);

// The first n characters of text, all of it when shorter, with no mark.
// Characters are UTF-8 code points; a byte that starts no valid sequence
// counts as one character, so a cut never lands inside a valid one.
std::string_view firstChars(std::string_view text, std::size_t n);

// The longest start of text of at most limit bytes that ends on a character
// boundary: a cut never splits a valid UTF-8 sequence, so valid text stays
// valid (a stored column must be). A byte that starts no valid sequence
// counts as a character of its own.
std::string_view firstBytes(std::string_view text, std::size_t limit);

}  // namespace quorvel::text
