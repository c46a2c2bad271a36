#pragma once
// How the internal registry reads a bearer this server signed, for the
// registry stubs of the tests: three unpadded base64url parts, the fixed
// header, the claims, and an HMAC-SHA256 of the first two under the shared key.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/crypto/base64.h"

namespace quorvel::testsupport {

// The bytes of an unpadded base64url text; "" when it is not one.
inline std::string fromBase64URL(std::string text) {
  std::replace(text.begin(), text.end(), '-', '+');
  std::replace(text.begin(), text.end(), '_', '/');
  std::string out, err;
  if (text.find('=') != std::string::npos || !crypto::base64RawDecode(text, out, err)) return "";
  return out;
}

inline std::string hmacSHA256(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// The claims of an "Authorization: Bearer <token>" value whose header is the
// registry token's and whose signature verifies with key; null otherwise.
inline nlohmann::json verifiedRegistryClaims(const std::string& authorization, const std::string& key) {
  if (authorization.rfind("Bearer ", 0) != 0) return nullptr;
  const std::string token = authorization.substr(7);
  const auto dot1 = token.find('.');
  const auto dot2 = token.rfind('.');
  if (dot1 == std::string::npos || dot1 == dot2) return nullptr;
  if (fromBase64URL(token.substr(dot2 + 1)) != hmacSHA256(key, token.substr(0, dot2))) return nullptr;
  if (fromBase64URL(token.substr(0, dot1)) != R"({"alg":"HS256","typ":"registry-token"})") return nullptr;
  return nlohmann::json::parse(fromBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1)), nullptr, false);
}

}  // namespace quorvel::testsupport
