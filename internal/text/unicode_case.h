#pragma once
// Unicode case mapping of UTF-8 text, without touching the process locale.
#include <string>
#include <string_view>

namespace quorvel::text {

// Unicode lower-casing of valid UTF-8 text (each invalid byte becomes
// U+FFFD). E-mail addresses are compared in this form, and the audit log
// finds secret-looking keys in it (the Kelvin sign lowers to "k").
std::string lowerUnicode(std::string_view s);

}  // namespace quorvel::text
