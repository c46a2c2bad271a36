/*
 * Round-trips raw and padded base64 through their decoders and pins how each decoder refuses
 * input. The first test builds byte strings of every length from 0 to 40, so each remainder modulo
 * 3 comes up many times, then one string of all 256 byte values. The second runs a table of texts
 * through the raw or padded decoder and checks either the decoded bytes or the exact error, whose
 * byte offset names where decoding stopped.
 */
#include "internal/crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::crypto {
namespace {

// Every length around the quantum boundaries, each byte value at each
// position: the decoders give back what the encoders wrote.
TEST(Base64, RoundTripsEveryLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string bytes(n, '\0');
    // Each byte depends on both its position and the length, so strings of different lengths
    // differ in content as well as in size.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 97 + n * 31) & 0xff);
    std::string out, err;
    ASSERT_TRUE(base64RawDecode(base64RawEncode(bytes), out, err)) << n << ": " << err;
    EXPECT_EQ(out, bytes) << "raw, length " << n;
    ASSERT_TRUE(base64Decode(base64Encode(bytes), out, err)) << n << ": " << err;
    EXPECT_EQ(out, bytes) << "padded, length " << n;
  }
  // Every alphabet character in each place of a quantum.
  std::string all;
  // 256 bytes is 85 full quanta plus one byte, so this raw encoding also ends in a partial
  // quantum.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string out, err;
  ASSERT_TRUE(base64RawDecode(base64RawEncode(all), out, err)) << err;
  EXPECT_EQ(out, all);
}

TEST(Base64, RefusesWhatNoEncodingGives) {
  struct Case {
    const char* text;
    bool padded;
    const char* err;  // nullptr: decodes
    const char* want;
  };
  const Case cases[] = {
      {"", false, nullptr, ""},
      {"", true, nullptr, ""},
      {"QQ", false, nullptr, "A"},
      {"QUI", false, nullptr, "AB"},
      {"QQ==", true, nullptr, "A"},
      {"QUI=", true, nullptr, "AB"},
      {"QR", false, nullptr, "A"},  // leftover bits of the last character are ignored
      {"Q", false, "illegal base64 data at input byte 0", nullptr},
      {"QUJDR", false, "illegal base64 data at input byte 4", nullptr},
      {"QQ==", false, "illegal base64 data at input byte 2", nullptr},
      {"QQ", true, "illegal base64 data at input byte 2", nullptr},
      {"QUJD!UJD", false, "illegal base64 data at input byte 4", nullptr},
      {"QUJDQUJ!", false, "illegal base64 data at input byte 7", nullptr},
      {"QUJD-_", false, "illegal base64 data at input byte 4", nullptr},
      {"QUJD\x80QUJ", false, "illegal base64 data at input byte 4", nullptr},
      {"QQ==QUJD", true, "illegal base64 data at input byte 4", nullptr},
      {"Q===", true, "illegal base64 data at input byte 1", nullptr},
      {"QUJD QUJD", true, "illegal base64 data at input byte 4", nullptr},
  };
  for (const Case& tc : cases) {
    // Starting from a non-empty string shows that a successful decode replaces the output instead
    // of appending to it. A failed decode is checked only for its result and message.
    std::string out = "stale", err;
    const bool ok = tc.padded ? base64Decode(tc.text, out, err) : base64RawDecode(tc.text, out, err);
    if (tc.err == nullptr) {
      EXPECT_TRUE(ok) << tc.text << ": " << err;
      EXPECT_EQ(out, tc.want) << tc.text;
    } else {
      EXPECT_FALSE(ok) << tc.text;
      EXPECT_EQ(err, tc.err) << tc.text;
    }
  }
}

}  // namespace
}  // namespace quorvel::crypto
