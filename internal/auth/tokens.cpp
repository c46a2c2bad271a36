#include "internal/auth/tokens.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <uuid/uuid.h>

#include <stdexcept>

#include "internal/text/ascii.h"
#include "internal/text/go_text.h"

namespace quorvel::auth {

std::string HashToken(std::string_view token) {
  // Every authenticated request hashes its credential. The one-call SHA256()
  // looks the algorithm up in the library's shared table (under its lock)
  // each time; each thread looks it up once and keeps a context of its own.
  struct Hasher {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Hasher() {
      EVP_MD_CTX_free(ctx);
      EVP_MD_free(md);
    }
  };
  thread_local Hasher hasher;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (!hasher.md || !hasher.ctx || EVP_DigestInit_ex2(hasher.ctx, hasher.md, nullptr) != 1 ||
      EVP_DigestUpdate(hasher.ctx, token.data(), token.size()) != 1 ||
      EVP_DigestFinal_ex(hasher.ctx, digest, &len) != 1 || len != sizeof digest) {
    throw std::runtime_error("SHA-256 unavailable");
  }
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

bool equalSecret(std::string_view presented, std::string_view expected) {
  return !expected.empty() && presented.size() == expected.size() &&
         CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return out;
}

std::string newUUID() {
  // Built from the same random source as the tokens, so a failing source
  // stops the operation instead of falling back to a weaker generator.
  std::string raw = randomBytes(16);
  raw[6] = static_cast<char>((raw[6] & 0x0f) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3f) | 0x80);
  uuid_t u;
  for (int i = 0; i < 16; ++i) u[i] = static_cast<unsigned char>(raw[i]);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

std::string randToken(std::size_t n) { return text::hexEncode(randomBytes(n)); }

std::string GenerateNodeToken() { return randToken(32); }

std::string GenerateAPIKey(std::string_view tenantID) {
  std::string key = "quorv_";
  key.append(tenantID);
  key.push_back('_');
  key += text::hexEncode(randomBytes(32));
  return key;
}

std::string TokenFromHeader(const http::Request& r) {
  std::string h = r.headers.get("Authorization");
  if (h.size() < 7 || h.compare(0, 7, "Bearer ") != 0) return "";
  return std::string(text::goTrimSpace(std::string_view(h).substr(7)));
}

}  // namespace quorvel::auth
