/*
 * Shortens text in three ways: by raw bytes with a mark, by UTF-8 characters, and by bytes on a
 * character boundary. The last two step through the text by decodeRune sizes.
 */
#include "internal/text/cut.h"

#include "internal/text/utf8.h"

namespace quorvel::text {

std::string cutText(std::string_view text, std::size_t limit, std::string_view mark) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += mark;
  return out;
}

std::string_view firstChars(std::string_view text, std::size_t n) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < n && end < text.size(); ++count) end += decodeRune(text, end).size;
  return text.substr(0, end);
}

std::string_view firstBytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + decodeRune(text, end).size;
    // Stops before the first character that would pass limit: "aé" (a, then two bytes) with limit
    // 2 gives "a".
    if (next > limit) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace quorvel::text
