/*
 * Builds the encoder's values and texts on the forms in forms.h. encodeJSON runs appendValue over
 * a tree. Byte strings become base64 strings, and raw JSON becomes a binary value with
 * kRawJSONSubtype, which appendValue later splices in compacted. Times become RFC 3339 text.
 * jsonQuote and dumpText follow their own rules, without the encoder's HTML escapes.
 */
#include "internal/json/json.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "internal/json/forms.h"
#include "internal/text/utf8.h"

namespace quorvel::json {

namespace {

std::string formatRFC3339(std::chrono::system_clock::time_point tp, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(tp);
  // time_point_cast rounds toward zero, so before the epoch secs can lie after tp; stepping back
  // keeps nanos non-negative (tp = -0.5 s: secs becomes -1 s, nanos 500000000, text ".5").
  if (secs > tp) secs -= seconds(1);
  long long nanos = duration_cast<nanoseconds>(tp - secs).count();
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is seconds east of UTC; an offset of zero is written as "Z" even in local form.
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    // off = -19800 gives "-05:30".
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

}  // namespace

std::string base64Text(std::string_view in, bool pad) {
  std::string out;
  appendBase64(out, in, pad);
  return out;
}

std::string encodeJSON(const Json& value) {
  std::string out;
  // A NaN or infinity anywhere drops the partly written text.
  if (!appendValue(out, value)) return "";
  out.push_back('\n');
  return out;
}

// Stored as a plain string, so appendValue writes the base64 through appendString, whose alphabet
// needs no escape.
Json jsonBytes(std::string_view raw) { return base64Text(raw); }

Json jsonBytesOrNull(std::string_view raw) {
  if (raw.empty()) return nullptr;
  return jsonBytes(raw);
}

Json jsonTime(std::chrono::system_clock::time_point tp) { return formatTimeUTC(tp); }

Json rawJSON(std::string_view text) {
  if (!Json::accept(text)) return nullptr;
  // The subtype makes appendValue compact this text rather than writing it as base64.
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJSONSubtype);
}

std::string jsonQuote(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const text::Rune rune = text::decodeRune(s, i);
    if (!rune.valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte that starts no valid sequence
      ++i;
      continue;
    }
    // Valid multi-byte sequences are copied whole, U+2028 and U+2029 included, unlike
    // appendString.
    if (rune.size > 1) {
      out.append(s.substr(i, rune.size));
      i += rune.size;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string dumpText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string formatTime(std::chrono::system_clock::time_point tp) { return formatRFC3339(tp, false); }
std::string formatTimeUTC(std::chrono::system_clock::time_point tp) { return formatRFC3339(tp, true); }

}  // namespace quorvel::json
