#pragma once
// IPv4 addresses and prefixes in their dotted text form, as the VM network
// settings and the addresses that agents report are written.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::text {

struct Prefix4 {
  uint32_t addr = 0;  // the address as written (not masked unless canonical)
  int bits = 0;

  uint32_t mask() const { return bits == 0 ? 0 : ~uint32_t{0} << (32 - bits); }
  bool contains(uint32_t a) const { return (a & mask()) == (addr & mask()); }
  bool overlaps(const Prefix4& o) const {
    const int shorter = bits < o.bits ? bits : o.bits;
    const uint32_t m = shorter == 0 ? 0 : ~uint32_t{0} << (32 - shorter);
    return (addr & m) == (o.addr & m);
  }
};

// A dotted IPv4 address "a.b.c.d": four decimal octets of at most three
// digits, no leading zeros, nothing before or after. IPv6 text (IPv4-mapped
// included) is not an IPv4 address.
std::optional<uint32_t> parseAddr4(std::string_view s);

// An IPv4 prefix "a.b.c.d/n": an address as above and a prefix length 0 to
// 32 without sign or leading zeros. Address bits beyond the length are
// allowed (the prefix contains what its masked address contains).
std::optional<Prefix4> parsePrefix4(std::string_view s);

// The same, refusing address bits set beyond the length ("10.0.0.1/8").
std::optional<Prefix4> parseCanonicalPrefix4(std::string_view s);

}  // namespace quorvel::text
