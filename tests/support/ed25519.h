/*
 * Holds one Ed25519 key pair that OpenSSL generates when the object is built, owned through a
 * unique_ptr that frees it with EVP_PKEY_free, so the class can be moved but not copied. publicHex
 * exports the raw public key and signHex signs a message, and each hex-encodes its bytes with
 * text::hexEncode.
 */
#pragma once
// A throwaway Ed25519 key made with OpenSSL, as a release publisher holds
// one: the public key and signatures in lower-case hexadecimal.
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/text/ascii.h"

namespace quorvel::testsupport {

class Ed25519Key {
 public:
  Ed25519Key() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("ed25519 keygen failed");
  }

  std::string publicHex() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) throw std::runtime_error("ed25519 public key");
    return text::hexEncode(std::string_view(reinterpret_cast<const char*>(raw), len));
  }

  std::string signHex(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 signs the whole message in one pass, so no digest is named and EVP_DigestSign is
    // called once instead of update and final steps; the 64-byte buffer holds exactly one Ed25519
    // signature.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1) {
      throw std::runtime_error("ed25519 sign failed");
    }
    return text::hexEncode(std::string_view(reinterpret_cast<const char*>(sig), len));
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace quorvel::testsupport
