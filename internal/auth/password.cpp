#include "internal/auth/password.h"

#include <crypt.h>

#include <memory>
#include <stdexcept>

#include "internal/auth/tokens.h"
#include "internal/crypto/base64.h"

namespace quorvel::auth {

namespace {

constexpr std::size_t kBcryptMaxBytes = 72;

// bcrypt reads at most 72 bytes and stops at a NUL byte, while sign-up admits
// passwords of up to 128 bytes sent as JSON (where \u0000 is legal). Such a
// password is first reduced to the base64 of its SHA-256 digest (44 bytes, no
// NUL), so every byte of it counts. Hashing and checking both go through
// here, so login accepts exactly the password given at sign-up; passwords
// that bcrypt takes whole are hashed unchanged, as any bcrypt tool would.
std::string bcryptInput(std::string_view password) {
  if (password.size() <= kBcryptMaxBytes && password.find('\0') == std::string_view::npos) {
    return std::string(password);
  }
  return crypto::base64Encode(HashToken(password));
}

std::string cryptWith(const std::string& phrase, const char* setting) {
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: keep it off the stack
  const char* out = crypt_r(phrase.c_str(), setting, data.get());
  // libcrypt marks failure with a short text beginning with '*'.
  if (out == nullptr || out[0] == '*') return "";
  return out;
}

std::string buildDummyPasswordHash() {
  // Any fixed 22-byte text serves; built at start so that no login waits for it.
  static constexpr char kDummyPassword[] = "quorvel-no-such-login!";
  static_assert(sizeof kDummyPassword - 1 == 22);
  return HashPassword(kDummyPassword);
}

const std::string kDummyPasswordHash = buildDummyPasswordHash();

}  // namespace

std::string HashPassword(std::string_view password) {
  std::string rnd = randomBytes(16);
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, rnd.data(), static_cast<int>(rnd.size()), setting, sizeof setting) ==
      nullptr) {
    throw std::runtime_error("bcrypt: cannot build salt");
  }
  std::string hash = cryptWith(bcryptInput(password), setting);
  if (hash.empty()) throw std::runtime_error("bcrypt: hashing failed");
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  std::string setting(hash);
  std::string got = cryptWith(bcryptInput(password), setting.c_str());
  return equalSecret(got, hash);
}

async::Task<std::string> hashPasswordOffloaded(std::string password) {
  co_return co_await async::offload([&password] { return HashPassword(password); });
}

async::Task<bool> checkPasswordOffloaded(std::string hash, std::string password) {
  co_return co_await async::offload([&hash, &password] { return CheckPassword(hash, password); });
}

const std::string& dummyPasswordHash() { return kDummyPasswordHash; }

}  // namespace quorvel::auth
