#pragma once
// Text forms shared with the Go programs that sit beside this server
// (operators compare messages between the two), so they follow Go's own
// quoting and trimming to the byte.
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

}  // namespace quorvel::text
