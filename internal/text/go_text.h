#pragma once
// Text forms shared with the Go programs that sit beside this server
// (operators compare messages between the two), so they follow Go's own
// quoting and trimming to the byte.
#include <chrono>
#include <string>
#include <string_view>

namespace quorvel::text {

// Quotes text the way Go's strconv.Quote (and fmt's %q) does: double quotes,
// \a \b \f \n \r \t \v \\ \" escapes, other non-printable code points as
// \xNN, \uNNNN or \UNNNNNNNN, and every byte of invalid UTF-8 as \xNN.
std::string goQuote(std::string_view text);

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool goIsPrint(char32_t r);

// Go's strings.TrimSpace: strips leading and trailing Unicode white space.
std::string_view goTrimSpace(std::string_view text);

// The duration cut toward zero to whole seconds, as Go's time.Duration
// prints such a one: leading zero units left out, every unit below the first
// one written, hours never folded into days, a minus sign before a negative
// one ("0s", "3m4s", "1h0m0s", "26h3m4s", "-5s").
std::string goDurationText(std::chrono::nanoseconds d);

}  // namespace quorvel::text
