#include "internal/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "internal/text/utf8.h"

namespace quorvel::json {

namespace {

// Binary values with this subtype hold JSON text that the encoder splices in
// (compacted); binary values without a subtype are byte strings.
constexpr std::uint64_t kRawJSONSubtype = 0x52;

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string formatRFC3339(std::chrono::system_clock::time_point tp, bool utc) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(tp);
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
  long off = utc ? 0 : tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

}  // namespace

std::string base64Text(std::string_view in, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    out += kBase64Alphabet[v >> 18 & 63];
    out += kBase64Alphabet[v >> 12 & 63];
    out += kBase64Alphabet[v >> 6 & 63];
    out += kBase64Alphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return out;
  unsigned v = static_cast<unsigned char>(in[i]) << 16;
  if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
  out += kBase64Alphabet[v >> 18 & 63];
  out += kBase64Alphabet[v >> 12 & 63];
  if (rest == 2) out += kBase64Alphabet[v >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}


namespace {

void appendString(std::string& out, std::string_view s) {
  static const char* const kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto [cp, size, valid] = text::decodeRune(s, i);
    if (!valid) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
}

// Shortest round-trip digits; plain notation for magnitudes in [1e-6, 1e21),
// exponent notation with at least two exponent digits otherwise, except that
// a negative one-digit exponent loses its leading zero (1e-7, 1e+21).
bool appendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) return false;
  double a = std::fabs(f);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exp) {
    std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') text.erase(n - 2, 1);
  }
  out += text;
  return true;
}

// Drops insignificant white space; inside strings escapes what the encoder
// escapes in its own strings. The text has been validated already.
void appendCompact(std::string& out, std::string_view src) {
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    char c = src[i];
    if (inString) {
      if (c == '<' || c == '>' || c == '&') {
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
        escaped = false;
        continue;
      }
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < src.size() &&
          static_cast<unsigned char>(src[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
        out += static_cast<unsigned char>(src[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        escaped = false;
        continue;
      }
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(c);
  }
}

bool appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return true;
    case Json::value_t::number_float:
      return appendFloat(out, v.get<double>());
    case Json::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      std::string_view bytes(reinterpret_cast<const char*>(bin.data()), bin.size());
      if (bin.has_subtype() && bin.subtype() == kRawJSONSubtype) {
        appendCompact(out, bytes);
      } else {
        out.push_back('"');
        out += base64Text(bytes);
        out.push_back('"');
      }
      return true;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!appendValue(out, item)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        appendString(out, key);
        out.push_back(':');
        if (!appendValue(out, item)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::string encodeJSON(const Json& value) {
  std::string out;
  if (!appendValue(out, value)) return "";
  out.push_back('\n');
  return out;
}

Json jsonBytes(std::string_view raw) { return base64Text(raw); }

Json jsonBytesOrNull(std::string_view raw) {
  if (raw.empty()) return nullptr;
  return jsonBytes(raw);
}

Json jsonTime(std::chrono::system_clock::time_point tp) { return formatTimeUTC(tp); }

Json rawJSON(std::string_view text) {
  if (!Json::accept(text)) return nullptr;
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
