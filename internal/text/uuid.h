#pragma once
// UUIDs as the outside writes them.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::text {

// The canonical lower-case form of a UUID written as 36 characters with
// hyphens, 32 hexadecimal digits, in braces, or after "urn:uuid:"; nullopt for
// anything else. Ids from paths are compared in this form, so another
// spelling of the same id cannot slip past an equality test.
std::optional<std::string> parseUUID(std::string_view text);

}  // namespace quorvel::text
