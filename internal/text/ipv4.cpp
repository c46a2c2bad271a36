/*
 * Parses dotted IPv4 text into a 32-bit value with the first octet in the high byte. parsePrefix4
 * splits at the last slash and reuses parseAddr4 for the address. parseCanonicalPrefix4 adds a
 * mask check to parsePrefix4's result.
 */
#include "internal/text/ipv4.h"

namespace quorvel::text {

std::optional<uint32_t> parseAddr4(std::string_view addr) {
  uint32_t value = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (addr.empty() || addr[0] != '.') return std::nullopt;
      addr.remove_prefix(1);
    }
    size_t n = 0;
    unsigned v = 0;
    // A fourth digit is read only so the check below refuses it as too long; v stays under 10000.
    while (n < addr.size() && n < 4 && addr[n] >= '0' && addr[n] <= '9') {
      v = v * 10 + static_cast<unsigned>(addr[n] - '0');
      ++n;
    }
    // "00" and "010" are refused, a lone "0" is kept.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && addr[0] == '0')) return std::nullopt;
    value = (value << 8) | v;
    addr.remove_prefix(n);
  }
  if (!addr.empty()) return std::nullopt;
  return value;
}

std::optional<Prefix4> parsePrefix4(std::string_view s) {
  const auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = parseAddr4(s.substr(0, slash));
  if (!addr) return std::nullopt;
  const std::string_view bitsText = s.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 2) return std::nullopt;
  // "08" is refused while "8" and "0" pass.
  if (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9')) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > 32) return std::nullopt;
  return Prefix4{*addr, bits};
}

std::optional<Prefix4> parseCanonicalPrefix4(std::string_view s) {
  auto p = parsePrefix4(s);
  if (!p || (p->addr & p->mask()) != p->addr) return std::nullopt;
  return p;
}

}  // namespace quorvel::text
