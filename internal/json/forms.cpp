#include "internal/json/forms.h"

#include <array>
#include <charconv>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/text/utf8.h"

namespace quorvel::json {

namespace {

// What a byte asks of the string form: 0 to be copied as it is, 1 an escape
// of its own, 2 a look at the UTF-8 sequence it starts. Runs of plain bytes
// are then copied in one append instead of byte by byte.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Where the byte-by-byte loop goes on from i: the first byte that is not
// plain in the class above, or the start of a tail shorter than sixteen
// bytes. Sixteen bytes a step where SSE2 is there: as signed bytes, those
// below 0x20 and those from 0x80 on compare less than 0x20, and the five
// others are compared one by one.
inline std::size_t skipPlain(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<'), greater = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, less));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, greater));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  (void)p;
  (void)n;
  return i;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0, plain = 0;  // s[plain, i) is still to be copied as it is
  while (i < n) {
    i = skipPlain(p, i, n);
    if (i == n) break;
    const unsigned char c = static_cast<unsigned char>(p[i]);
    const std::uint8_t kind = kStringClass[c];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 2) {
      const text::Rune rune = text::decodeRune(s, i);
      if (rune.valid && rune.value != 0x2028 && rune.value != 0x2029) {
        i += rune.size;
        continue;
      }
      out.append(p + plain, i - plain);
      out.append(!rune.valid ? "\\ufffd" : rune.value == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += rune.size;
      plain = i;
      continue;
    }
    out.append(p + plain, i - plain);
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, 6);
      }
    }
    plain = ++i;
  }
  out.append(p + plain, n - plain);
  out.push_back('"');
}

void appendBase64(std::string& out, std::string_view in, bool pad) {
  // Sized once and filled by index: the four characters of each group are
  // stored, not appended one by one.
  const std::size_t whole = in.size() / 3, rest = in.size() % 3;
  const std::size_t at = out.size();
  out.resize(at + whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  for (std::size_t g = 0; g < whole; ++g, p += 3, o += 4) {
    const unsigned v = p[0] << 16 | p[1] << 8 | p[2];
    o[0] = kBase64Alphabet[v >> 18 & 63];
    o[1] = kBase64Alphabet[v >> 12 & 63];
    o[2] = kBase64Alphabet[v >> 6 & 63];
    o[3] = kBase64Alphabet[v & 63];
  }
  if (rest == 0) return;
  unsigned v = p[0] << 16;
  if (rest == 2) v |= p[1] << 8;
  *o++ = kBase64Alphabet[v >> 18 & 63];
  *o++ = kBase64Alphabet[v >> 12 & 63];
  if (rest == 2) *o++ = kBase64Alphabet[v >> 6 & 63];
  if (!pad) return;
  *o++ = '=';
  if (rest == 1) *o = '=';
}

void appendInteger(std::string& out, std::int64_t n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

void appendInteger(std::string& out, std::uint64_t n) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

bool appendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) return false;
  const double a = std::fabs(f);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  char* end =
      std::to_chars(buf, buf + sizeof buf, f, exp ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  // to_chars writes at least two exponent digits; a negative one-digit
  // exponent loses its leading zero (1e-07 becomes 1e-7, 1e+21 stays).
  if (exp && end - buf >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  out.append(buf, end);
  return true;
}

void appendCompact(std::string& out, std::string_view src) {
  bool inString = false, escaped = false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (inString) {
      if (c == '<' || c == '>' || c == '&') {
        out.append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026", 6);
        escaped = false;
        continue;
      }
      if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < src.size() &&
          static_cast<unsigned char>(src[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
        out.append(static_cast<unsigned char>(src[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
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

void appendRawJSON(std::string& out, std::string_view text) {
  if (Json::accept(text)) {
    appendCompact(out, text);
  } else {
    out.append("null", 4);
  }
}

bool appendValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out.append("null", 4);
      return true;
    case Json::value_t::boolean:
      if (v.get<bool>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return true;
    case Json::value_t::number_integer:
      appendInteger(out, v.get<std::int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      appendInteger(out, v.get<std::uint64_t>());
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
        appendBase64(out, bytes, true);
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

}  // namespace quorvel::json
