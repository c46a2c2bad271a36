/*
 * Checks that IPv4 text is parsed only in its strict dotted-quad form, and that CIDR prefixes are
 * parsed at two levels of strictness. parseAddr4 returns the address as a 32-bit value with the
 * first octet in the top byte, or nothing. parsePrefix4 accepts host bits set below the mask,
 * while parseCanonicalPrefix4 refuses them.
 */
#include "internal/text/ipv4.h"

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

TEST(IPv4, Addresses) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  // Rejected forms: leading zeros, three octets, a trailing dot, an octet above 255, IPv6 and
  // IPv4-mapped text, surrounding space, and the empty string.
  for (const Case& c : std::vector<Case>{{"10.240.0.5", 0x0af00005u},
                                         {"0.0.0.0", 0u},
                                         {"255.255.255.255", 0xffffffffu},
                                         {"10.240.0.05", std::nullopt},
                                         {"10.240.0", std::nullopt},
                                         {"10.240.0.5.", std::nullopt},
                                         {"10.256.0.5", std::nullopt},
                                         {"::ffff:10.240.0.5", std::nullopt},
                                         {"fd00::1", std::nullopt},
                                         {" 10.240.0.5", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(parseAddr4(c.text), c.want) << c.text;
  }
}

TEST(IPv4, Prefixes) {
  struct Case {
    const char* text;
    bool valid, canonical;
  };
  for (const Case& c : std::vector<Case>{{"10.240.0.0/16", true, true},
                                         {"10.240.1.0/16", true, false},
                                         {"0.0.0.0/0", true, true},
                                         {"10.0.0.1/32", true, true},
                                         {"10.0.0.0/33", false, false},
                                         {"10.0.0.0/08", false, false},
                                         {"10.0.0.0/", false, false},
                                         {"10.0.0.0", false, false},
                                         {"fd00::/64", false, false}}) {
    EXPECT_EQ(parsePrefix4(c.text).has_value(), c.valid) << c.text;
    EXPECT_EQ(parseCanonicalPrefix4(c.text).has_value(), c.canonical) << c.text;
  }
  // A prefix written with host bits contains what its masked form contains.
  const auto loose = parsePrefix4("10.240.1.0/16");
  // The ASSERT stops the test before an empty optional could be dereferenced below.
  ASSERT_TRUE(loose);
  EXPECT_TRUE(loose->contains(*parseAddr4("10.240.200.7")));
  EXPECT_FALSE(loose->contains(*parseAddr4("10.241.0.1")));
}

}  // namespace
}  // namespace quorvel::text
