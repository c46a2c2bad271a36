// The local key provider: AES-256-GCM under the master key from the
// environment, with the previous master key kept for reading values wrapped
// before a rotation.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include <atomic>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <memory>

#include "internal/crypto/base64.h"
#include "internal/crypto/envelope.h"
#include "internal/text/ascii.h"

namespace quorvel::crypto {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The cipher's text for a failed open; input too short to hold a tag fails
// the same way.
constexpr const char* kErrAuth = "cipher: message authentication failed";

std::string opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The cipher, fetched once: EVP_aes_256_gcm() makes every init look the
// implementation up in the library's shared table, under its lock, and a
// feed opens a credential per row.
const EVP_CIPHER* aes256GCM() {
  struct Fetched {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    ~Fetched() { EVP_CIPHER_free(cipher); }
  };
  static const Fetched fetched;
  return fetched.cipher != nullptr ? fetched.cipher : EVP_aes_256_gcm();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// nonce || ciphertext || tag, with a fresh random nonce each call so equal
// plaintexts never give equal texts.
Result<std::string> seal(std::string_view key, std::string_view plaintext) {
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  if (RAND_bytes(bytes(out), static_cast<int>(kNonceSize)) != 1) {
    return {{}, Error::other(opensslError("crypto/rand: random source failed"))};
  }
  CipherCtx c(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), aes256GCM(), nullptr, bytes(key), bytes(out)) != 1 ||
      EVP_EncryptUpdate(c.get(), bytes(out) + kNonceSize, &len, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), bytes(out) + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          bytes(out) + kNonceSize + plaintext.size()) != 1) {
    return {{}, Error::other(opensslError("cipher: seal failed"))};
  }
  return {std::move(out), {}};
}

// A decryption context per thread, keyed once: a feed opens a credential
// per row under the same key, and a fresh context would redo the
// allocation and the key schedule each time. Only the nonce changes
// between values, and setting it starts a new message.
class OpenContext {
 public:
  ~OpenContext() { OPENSSL_cleanse(key_, sizeof key_); }

  EVP_CIPHER_CTX* keyed(std::string_view key) {
    if (!ctx_) {
      ctx_.reset(EVP_CIPHER_CTX_new());
      if (!ctx_ || EVP_DecryptInit_ex(ctx_.get(), aes256GCM(), nullptr, nullptr, nullptr) != 1) {
        ctx_.reset();
        return nullptr;
      }
    }
    if (!keyed_ || CRYPTO_memcmp(key_, key.data(), kKeySize) != 0) {
      keyed_ = false;
      if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, bytes(key), nullptr) != 1) return nullptr;
      std::memcpy(key_, key.data(), kKeySize);
      keyed_ = true;
    }
    return ctx_.get();
  }

 private:
  CipherCtx ctx_;
  unsigned char key_[kKeySize] = {};
  bool keyed_ = false;
};

// Errors are plain causes; the caller files them as corrupt.
Result<std::string> open(std::string_view key, std::string_view sealed) {
  if (sealed.size() < kNonceSize) return {{}, Error::other("short ciphertext")};
  if (sealed.size() < kNonceSize + kTagSize) return {{}, Error::other(kErrAuth)};
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + sealed.size() - kTagSize, kTagSize);
  std::string plain(body.size(), '\0');
  thread_local OpenContext context;
  EVP_CIPHER_CTX* c = context.keyed(key);
  int len = 0;
  if (c == nullptr || EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c, bytes(plain), &len, bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1) {
    ERR_clear_error();
    return {{}, Error::other(kErrAuth)};
  }
  if (EVP_DecryptFinal_ex(c, bytes(plain) + len, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(plain.data(), plain.size());
    return {{}, Error::other(kErrAuth)};
  }
  return {std::move(plain), {}};
}

// Values this thread has opened, by wrapped text, for one provider at a
// time: gateways ask for the same credential feeds every few seconds, and
// a row's wrapped text changes only with its credential (each wrap draws
// a fresh nonce). Holds no more than the process already can open; wiped
// when emptied, which happens when it is full or another provider asks.
class OpenedValues {
 public:
  static constexpr std::size_t kMaxValues = 8192;

  ~OpenedValues() { clear(); }

  const std::string* find(std::uint64_t provider, std::string_view keyID, std::string_view ciphertext) {
    if (provider != provider_) {
      clear();
      provider_ = provider;
      return nullptr;
    }
    auto it = values_.find(ciphertext);
    if (it == values_.end() || it->second.keyID != keyID) return nullptr;
    return &it->second.plain;
  }

  void keep(std::string_view keyID, std::string_view ciphertext, const std::string& plain) {
    if (values_.size() >= kMaxValues) clear();
    values_.insert_or_assign(std::string(ciphertext), Opened{std::string(keyID), plain});
  }

 private:
  struct Opened {
    std::string keyID;
    std::string plain;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void clear() {
    for (auto& [text, opened] : values_) OPENSSL_cleanse(opened.plain.data(), opened.plain.size());
    values_.clear();
  }

  std::uint64_t provider_ = 0;
  std::unordered_map<std::string, Opened, Hash, std::equal_to<>> values_;
};

std::uint64_t nextProviderID() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

class EnvProvider final : public KeyProvider {
 public:
  EnvProvider(std::string primary, std::map<std::string, std::string, std::less<>> keys)
      : id_(nextProviderID()), primary_(std::move(primary)), keys_(std::move(keys)) {}

  Result<std::string> Unwrap(const ctx::Ctx&, std::string_view ciphertext,
                             std::string_view keyID) const override {
    auto it = keys_.find(keyID);
    if (it == keys_.end()) return {{}, Error::unknownKey()};
    thread_local OpenedValues opened;
    if (const std::string* known = opened.find(id_, keyID, ciphertext)) return {*known, {}};
    // Scratch of this thread, kept between calls. It holds only ciphertext.
    thread_local std::string sealed;
    std::string err;
    if (!base64RawDecode(ciphertext, sealed, err)) return {{}, Error::corruptWith(err)};
    auto plain = open(it->second, sealed);
    if (plain.err) return {{}, Error::corruptWith(plain.err.text())};
    opened.keep(keyID, ciphertext, plain.value);
    return plain;
  }

  bool local() const override { return true; }

  Result<Wrapped> Wrap(const ctx::Ctx&, std::string_view plaintext) const override {
    auto sealed = seal(keys_.find(primary_)->second, plaintext);
    if (sealed.err) return {{}, sealed.err};
    return {{base64RawEncode(sealed.value), primary_}, {}};
  }

 private:
  std::uint64_t id_;
  std::string primary_;
  std::map<std::string, std::string, std::less<>> keys_;
};

}  // namespace

std::string kekIDOf(std::string_view key) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes(key), key.size(), digest);
  return text::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

Result<KeyProviderPtr> NewEnvProvider(std::string_view masterKey,
                                      const std::vector<std::string>& previousKeys) {
  if (masterKey.size() != kKeySize) {
    return {nullptr,
            Error::other("crypto: master key must be 32 bytes, got " + std::to_string(masterKey.size()))};
  }
  std::string primary = kekIDOf(masterKey);
  std::map<std::string, std::string, std::less<>> keys{{primary, std::string(masterKey)}};
  for (const auto& prev : previousKeys) {
    if (prev.size() != kKeySize) {
      return {nullptr, Error::other("crypto: previous master key must be 32 bytes, got " +
                                    std::to_string(prev.size()))};
    }
    // Equal ids mean the same key: a previous key equal to the master key
    // changes nothing.
    keys.emplace(kekIDOf(prev), prev);
  }
  return {std::make_shared<const EnvProvider>(std::move(primary), std::move(keys)), {}};
}

}  // namespace quorvel::crypto
