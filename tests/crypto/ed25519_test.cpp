#include "internal/crypto/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "internal/text/ascii.h"

namespace quorvel::crypto {
namespace {

std::string bytes(std::string_view hex) {
  auto raw = text::hexDecode(hex);
  if (!raw) throw std::invalid_argument("bad hex in test: " + std::string(hex));
  return *raw;
}

// OpenSSL's own verification, which is not strict: what a forgery below
// gets past when nothing else checks.
bool plainVerify(const std::string& key, const std::string& sig, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                  key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Test vectors 1 to 3 of RFC 8032, section 7.1.
struct Vector {
  const char* key;
  const char* message;
  const char* signature;
};
constexpr Vector kRFC8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519VerifyStrict, PublishedVectorsVerifyAndAnyChangeFails) {
  for (const Vector& v : kRFC8032) {
    const std::string key = bytes(v.key), message = bytes(v.message), sig = bytes(v.signature);
    EXPECT_TRUE(ed25519KeyStrong(key)) << v.key;
    EXPECT_TRUE(ed25519VerifyStrict(key, sig, message)) << v.key;
    EXPECT_FALSE(ed25519VerifyStrict(key, sig, message + "x")) << v.key;
    std::string flipped = sig;
    flipped[40] ^= 1;
    EXPECT_FALSE(ed25519VerifyStrict(key, flipped, message)) << v.key;
  }
}

// Each case is a key, a signature and a message that OpenSSL alone accepts.
TEST(Ed25519VerifyStrict, RefusesWhatAPlainVerifierAccepts) {
  const std::string zeros(32, '\0');
  const std::string identity = bytes("01" + std::string(62, '0'));
  struct {
    const char* name;
    std::string key, sig, message;
  } cases[] = {
      // [0]B = R + [k]A holds for every message when A and R are the identity.
      {"identity key, identity R, zero S", identity, identity + zeros, "any manifest at all"},
      {"identity written as y = p + 1", bytes("ee" + std::string(60, 'f') + "7f"), identity + zeros, "another"},
      {"identity with the sign bit of x set", bytes("01" + std::string(60, '0') + "80"), identity + zeros, "third"},
      // A proper key (test vector 1's), R the identity and S = k·a mod L:
      // the equation holds with a commitment that binds nothing.
      {"small-order R under a proper key", bytes(kRFC8032[0].key),
       bytes("0100000000000000000000000000000000000000000000000000000000000000"
             "f681ea3350cfe2075bc5be823558fbfebe91768846cade430de3431839768c02"),
       "quorvel"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(plainVerify(c.key, c.sig, c.message)) << c.name << ": no longer a forgery for OpenSSL alone";
    EXPECT_FALSE(ed25519VerifyStrict(c.key, c.sig, c.message)) << c.name;
  }

  // S + L in place of S: the same point, a second spelling of the signature.
  const std::string key = bytes(kRFC8032[0].key), sig = bytes(kRFC8032[0].signature);
  std::string sPlusL = sig;
  const std::string order = bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    carry += static_cast<unsigned char>(sPlusL[32 + i]) + static_cast<unsigned char>(order[i]);
    sPlusL[32 + i] = static_cast<char>(carry & 0xff);
    carry >>= 8;
  }
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(ed25519VerifyStrict(key, sPlusL, ""));
}

TEST(Ed25519KeyStrong, SmallOrderAndNonCanonicalKeys) {
  const std::string ff30(60, 'f');
  struct {
    const char* name;
    std::string hex;
  } weak[] = {
      // The eight points of order dividing 8.
      {"identity", "01" + std::string(62, '0')},
      {"order 2", "ec" + ff30 + "7f"},
      {"order 4, x even", std::string(64, '0')},
      {"order 4, x odd", std::string(62, '0') + "80"},
      {"order 8, first y, x even", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"},
      {"order 8, first y, x odd", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"},
      {"order 8, second y, x even", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"},
      {"order 8, second y, x odd", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"},
      // Other spellings: x = 0 with its sign bit set, y at or above p.
      {"order 2 with the sign bit", "ec" + ff30 + "ff"},
      {"y = p (0 again)", "ed" + ff30 + "7f"},
      {"y = p + 1 (1 again)", "ee" + ff30 + "ff"},
      {"y = p + 3, a point of large order spelt twice", "f0" + ff30 + "7f"},
      {"y = 2^255 - 1", std::string(62, 'f') + "7f"},
      {"31 bytes", std::string(kRFC8032[0].key).substr(2)},
  };
  for (const auto& c : weak) EXPECT_FALSE(ed25519KeyStrong(bytes(c.hex))) << c.name;
  // y = 3 is the point y = p + 3 above, written canonically.
  EXPECT_TRUE(ed25519KeyStrong(bytes("03" + std::string(62, '0'))));
}

}  // namespace
}  // namespace quorvel::crypto
