#include "internal/text/cut.h"

namespace quorvel::text {

std::string cutText(std::string_view text, std::size_t limit, std::string_view mark) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += mark;
  return out;
}

}  // namespace quorvel::text
