#pragma once
// Byte-level forms of protocol text: case rules for header names and values,
// schemes and host names (ASCII letters only, whatever the process locale),
// and hexadecimal.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::text {

// Whether a and b are equal when ASCII letters are compared without case.
bool equalFold(std::string_view a, std::string_view b);

// The text with ASCII upper-case letters lowered; other bytes unchanged.
std::string asciiLower(std::string_view s);

// The text without the blanks and tabs around it: a header value or list
// item without its optional white space.
std::string_view trimBlanks(std::string_view s);

// Lower-case hexadecimal, high half of each byte first.
std::string hexEncode(std::string_view raw);
// The bytes of hexadecimal text (digits of either case, an even number of
// them, nothing else: no white space, no prefix); nullopt otherwise.
std::optional<std::string> hexDecode(std::string_view hex);

// The text as one segment of a URL path: letters, digits and "-._~$&+:=@"
// kept, every other byte (the separators "/", "?", ";" and "," among them)
// as %XX with upper-case hexadecimal.
std::string pathSegmentEscape(std::string_view segment);

// The text as one name or value of a URL query: letters, digits and "-_.~"
// kept, a blank as '+', every other byte as %XX with upper-case hexadecimal.
std::string queryEscape(std::string_view component);
// "a=1&b=x+y": the pairs sorted by name (pairs of one name keep their order),
// each side escaped with queryEscape; "" for none.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params);

}  // namespace quorvel::text
