#pragma once
// The encoder's text forms, appended to a buffer. encodeJSON (a whole tree)
// and Writer (an answer written piece by piece) both go through these, so the
// two can never write a value differently.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/json/json.h"

namespace quorvel::json {

// Binary values with this subtype hold JSON text that the encoder splices in
// (compacted); binary values without a subtype are byte strings.
inline constexpr std::uint64_t kRawJSONSubtype = 0x52;

// A string literal, quotes included: '"' and '\' escaped, \b \f \n \r \t
// by name, other control characters and "<", ">", "&" as \u00XX, U+2028 and
// U+2029 as \u2028 and \u2029, each byte that starts no valid UTF-8 sequence
// as \ufffd; everything else as itself.
void appendString(std::string& out, std::string_view s);

// Whether appendString would write every byte of s as it is: printable
// ASCII other than '"', '\\', "<", ">" and "&". For the names and texts this
// program spells itself (a record's keys, a time it formatted).
constexpr bool plainText(std::string_view s) {
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// The standard base64 form of the bytes (with "=" padding when pad is set),
// appended without quotes.
void appendBase64(std::string& out, std::string_view bytes, bool pad);

void appendInteger(std::string& out, std::int64_t n);
void appendInteger(std::string& out, std::uint64_t n);

// Shortest round-trip digits; plain notation for magnitudes in [1e-6, 1e21),
// exponent notation otherwise ("1e+21", "1e-7"). False, with nothing
// appended, for NaN and infinity, which JSON cannot hold.
bool appendFloat(std::string& out, double f);

// JSON text as an embedded document is written: white space outside strings
// dropped, "<", ">", "&", U+2028 and U+2029 escaped inside them, everything
// else (number text included) as it stands. The text must be valid JSON.
void appendCompact(std::string& out, std::string_view validJSON);

// The embedded document, or null when the text is not valid JSON (as
// rawJSON decides it).
void appendRawJSON(std::string& out, std::string_view text);

// A whole value; false when it holds NaN or infinity (out then holds part
// of the value).
bool appendValue(std::string& out, const Json& v);

}  // namespace quorvel::json
