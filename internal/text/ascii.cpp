/*
 * Each byte is tested against explicit ASCII ranges rather than the C locale, so case and the set
 * of kept characters never depend on the process locale. percentEscape serves both URL escapes,
 * which differ only in the kept set and in how a blank is written, and encodeQuery builds on
 * queryEscape.
 */
#include "internal/text/ascii.h"

#include <algorithm>

namespace quorvel::text {
namespace {

// Only A to Z change; bytes of 0x80 and above, as in UTF-8 sequences, pass through as they are.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters, digits and the kept bytes as they are, a blank as '+' when asked,
// every other byte as %XX with upper-case hexadecimal.
std::string percentEscape(std::string_view text, std::string_view kept, bool blankAsPlus) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so bytes above 0x7F give high halves 8 to F rather than a negative index; e.g. 0xC3
  // gives "%C3" and '/' (0x2F) gives "%2F".
  for (unsigned char b : text) {
    const bool alnum = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9');
    if (alnum || kept.find(static_cast<char>(b)) != std::string_view::npos) {
      out.push_back(static_cast<char>(b));
    } else if (b == ' ' && blankAsPlus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[b >> 4]);
      out.push_back(kDigits[b & 0x0f]);
    }
  }
  return out;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

// Only space and tab are removed; CR and LF stay.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string hexEncode(std::string_view raw) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

namespace {
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> hexDecode(std::string_view hex) {
  // An odd count cannot pair into bytes: "abc" gives nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // E.g. "4a" gives hi 4 and lo 10, so the byte 0x4A.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string pathSegmentEscape(std::string_view segment) { return percentEscape(segment, "-._~$&+:=@", false); }

std::string queryEscape(std::string_view component) { return percentEscape(component, "-_.~", true); }

std::string encodeQuery(std::vector<std::pair<std::string, std::string>> params) {
  // The vector is a copy, so sorting leaves the caller's order alone; e.g. {b:"x y", a:"1"} gives
  // "a=1&b=x+y".
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(name);
    out.push_back('=');
    out += queryEscape(value);
  }
  return out;
}

}  // namespace quorvel::text
