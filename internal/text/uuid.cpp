/*
 * Reduces each accepted UUID spelling to one form. Prefix and braces are stripped to a 36- or
 * 32-character core, hyphens are checked and dropped, and the 32 digits are lowered and rejoined
 * with hyphens.
 */
#include "internal/text/uuid.h"

#include <cctype>

namespace quorvel::text {

std::optional<std::string> parseUUID(std::string_view text) {
  // "urn:uuid:" is matched in any case. Both wrapped forms need the hyphenated core, so braces
  // around 32 bare digits are refused; other lengths fall through to the size test below.
  if (text.size() == 45) {
    std::string prefix(text.substr(0, 9));
    for (char& ch : prefix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (prefix != "urn:uuid:") return std::nullopt;
    text.remove_prefix(9);
  } else if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  std::string hex;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphenPlace != (text[i] == '-')) return std::nullopt;
      if (!hyphenPlace) hex.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(hex[i])));
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    // Hyphens go back before digits 8, 12, 16 and 20, giving the 8-4-4-4-12 groups.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(ch);
  }
  return out;
}

}  // namespace quorvel::text
