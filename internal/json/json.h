#pragma once
// The JSON text this system writes: answers to the API's clients, embedded
// documents, byte strings and times, and the plain dumps of log records and
// outbound request bodies.
//
// The encoder writes what the clients of this API (the consoles, node agents,
// gateways, remote control planes) were built against: compact JSON with
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD,
// floats in their shortest round-trip form, keys in the order the value
// holds them. Records are built as nlohmann::ordered_json so their fields
// keep the declared order; a plain nlohmann::json object comes out with its
// keys sorted, as a map should.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::json {

using Json = nlohmann::ordered_json;

// The encoder's text for a value, with the trailing line feed (empty when
// the value cannot be encoded: NaN, infinity).
std::string encodeJSON(const Json& value);

// A byte string as the encoder writes one: standard base64 with padding.
Json jsonBytes(std::string_view raw);
// The same, but null for an empty byte string (a nil slice).
Json jsonBytesOrNull(std::string_view raw);
// A time as answers write it: RFC 3339 in UTC with up to nine fraction
// digits, trailing zeros dropped.
Json jsonTime(std::chrono::system_clock::time_point tp);
// An embedded JSON document written as it is, with insignificant white space
// removed (and "<", ">", "&", U+2028, U+2029 escaped inside its strings).
// The text must be valid JSON; invalid text is written as null.
Json rawJSON(std::string_view text);

// The text as a JSON string literal, quotes included: '"' and '\' escaped,
// a line feed as \n, every other control character as \u00XX, bytes that are
// not valid UTF-8 as U+FFFD, everything else (HTML characters included) as
// itself. For documents assembled by hand from stored JSON fragments.
std::string jsonQuote(std::string_view text);

// nlohmann's own compact text of the value, with invalid UTF-8 in strings
// replaced by U+FFFD instead of thrown on: the form log records and outbound
// request bodies use (no HTML escaping, keys as the value holds them).
// (A nlohmann::json converts on the way in, its keys sorted as it holds them.)
std::string dumpText(const nlohmann::ordered_json& value);

// Standard base64 (RFC 4648 section 4), with or without "=" padding: the
// encoder's byte strings, and the one encoder the credential envelope's codec
// uses too.
std::string base64Text(std::string_view bytes, bool pad = true);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped: with the
// local offset ("2026-12-14T15:02:29.5+01:00", log records), or in UTC with
// "Z" (answers, stored times).
std::string formatTime(std::chrono::system_clock::time_point tp);
std::string formatTimeUTC(std::chrono::system_clock::time_point tp);

}  // namespace quorvel::json
