#pragma once
// Text forms shared with the Go programs that sit beside this server (the
// worker reads the same environment; operators compare messages between the
// two), so they follow Go's own parsing and quoting to the byte.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::config {

// Parses a duration the way Go's time.ParseDuration does: an optional sign,
// then one or more decimal numbers each with an optional fraction and a unit
// ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "1h2m3.5s", "-1.5h".
// The bare text "0" (optionally signed) is zero. Returns nothing for any other
// text, including a unitless number and values outside the signed 64-bit
// nanosecond range.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);

// Parses a base-10 signed 64-bit integer with an optional leading "+" or "-"
// and nothing else (Go's strconv.ParseInt(text, 10, 64)).
std::optional<int64_t> parseGoInt(std::string_view text);

// Quotes text the way Go's strconv.Quote (and fmt's %q) does: double quotes,
// \a \b \f \n \r \t \v \\ \" escapes, other non-printable code points as
// \xNN, \uNNNN or \UNNNNNNNN, and every byte of invalid UTF-8 as \xNN.
std::string goQuote(std::string_view text);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool goIsPrint(char32_t r);

// Go's strings.TrimSpace: strips leading and trailing Unicode white space.
std::string_view goTrimSpace(std::string_view text);

}  // namespace quorvel::config
