#pragma once
#include <string>
#include <string_view>

namespace quorvel::api {

// The text as a JSON string literal, quotes included: '"' and '\' escaped,
// a line feed as \n, every other control character as \u00XX, bytes that are
// not valid UTF-8 as U+FFFD, everything else as itself.
std::string jsonQuote(std::string_view text);

}  // namespace quorvel::api
