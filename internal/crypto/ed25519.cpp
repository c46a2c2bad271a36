#include "internal/crypto/ed25519.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>

namespace quorvel::crypto {

namespace {

using Bytes32 = std::array<uint8_t, 32>;

// Little-endian, as the encodings are.
constexpr Bytes32 kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The y coordinates of the eight points of order dividing 8: 0 (order 4,
// both signs of x), 1 (the identity), p-1 (order 2) and the two of order 8
// (both signs each). A point is of small order exactly when its y is one of
// these, whatever the sign bit says.
constexpr Bytes32 kSmallOrderY[] = {
    {0},
    {1},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
};

Bytes32 bytes32(std::string_view s) {
  Bytes32 out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(s[i]);
  return out;
}

// y of an encoded point, the sign bit of x dropped.
Bytes32 yOf(std::string_view point) {
  Bytes32 y = bytes32(point);
  y[31] &= 0x7f;
  return y;
}

// y >= p = 2^255 - 19: the only values of 255 bits at or above the prime
// are p .. p+18, which share every byte but the lowest with it.
bool yNonCanonical(const Bytes32& y) {
  if (y[31] != 0x7f || y[0] < 0xed) return false;
  for (std::size_t i = 1; i < 31; ++i) {
    if (y[i] != 0xff) return false;
  }
  return true;
}

// Small order judged on y modulo p, so that p and p+1 (other spellings of
// 0 and 1) count too.
bool smallOrder(std::string_view point) {
  Bytes32 y = yOf(point);
  if (yNonCanonical(y)) y = Bytes32{static_cast<uint8_t>(y[0] - 0xed)};
  for (const Bytes32& bad : kSmallOrderY) {
    if (y == bad) return true;
  }
  return false;
}

bool belowGroupOrder(const Bytes32& s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;
}

}  // namespace

bool ed25519KeyStrong(std::string_view publicKey) {
  return publicKey.size() == 32 && !yNonCanonical(yOf(publicKey)) && !smallOrder(publicKey);
}

bool ed25519VerifyStrict(std::string_view publicKey, std::string_view signature, std::string_view message) {
  if (!ed25519KeyStrong(publicKey) || signature.size() != 64) return false;
  // OpenSSL compares the re-encoded commitment with R byte for byte, so a
  // non-canonical R never matches; a small-order one can, and is refused.
  // OpenSSL 3 checks S itself; the rule is kept here so that it does not
  // hang on the library's version.
  if (smallOrder(signature.substr(0, 32)) || !belowGroupOrder(bytes32(signature.substr(32)))) return false;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()),
                                  publicKey.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no digest: the whole message goes in one call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace quorvel::crypto
