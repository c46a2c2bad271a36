// The cloud KMS key provider: the key never reaches this process; every wrap
// is an encrypt call and every unwrap a decrypt call to the KMS REST API.
#include <chrono>
#include <memory>

#include "internal/crypto/base64.h"
#include "internal/crypto/envelope.h"
#include "internal/httpclient/client.h"

namespace quorvel::crypto {

namespace {

constexpr const char* kDefaultKMSBase = "https://cloudkms.googleapis.com/v1";
constexpr auto kKMSTimeout = std::chrono::seconds(15);
constexpr std::size_t kKMSMaxAnswer = 1 << 20;
// Error answers are quoted into the error text only this far.
constexpr std::size_t kKMSErrorBodyCut = 300;

// Reads a text field of an answer object: absent or null gives "".
bool stringField(const nlohmann::json& answer, const char* key, std::string& out, std::string& err) {
  out.clear();
  if (answer.is_null()) return true;
  if (!answer.is_object()) {
    err = std::string("json: cannot unmarshal ") + answer.type_name() + " into the KMS answer object";
    return false;
  }
  auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

class KMSProvider final : public KeyProvider {
 public:
  KMSProvider(std::string base, std::string token, std::string key)
      : base_(std::move(base)),
        token_(std::move(token)),
        key_(std::move(key)),
        client_(httpclient::Options{kKMSTimeout, kKMSMaxAnswer}) {}

  Result<Wrapped> Wrap(const ctx::Ctx& c, std::string_view plaintext) const override {
    nlohmann::json answer;
    if (auto err = call(c, base_ + "/" + key_ + ":encrypt", {{"plaintext", base64Encode(plaintext)}}, &answer)) {
      return {{}, err};
    }
    // A missing ciphertext gives an empty one; the stored text then reads as
    // corrupt, which is where the fault shows.
    std::string ciphertext, err;
    if (!stringField(answer, "ciphertext", ciphertext, err)) return {{}, Error::other(err)};
    return {{std::move(ciphertext), key_}, {}};
  }

  Result<std::string> Unwrap(const ctx::Ctx& c, std::string_view ciphertext,
                             std::string_view keyID) const override {
    // Values of another KMS key or of the local master key were never
    // wrapped here; only the configured key is ever called.
    if (keyID != key_) return {{}, Error::unknownKey()};
    nlohmann::json answer;
    if (auto err = call(c, base_ + "/" + key_ + ":decrypt", {{"ciphertext", ciphertext}}, &answer)) {
      return {{}, Error::corruptWith(err.text())};
    }
    std::string encoded, plain, err;
    if (!stringField(answer, "plaintext", encoded, err) || !base64Decode(encoded, plain, err)) {
      return {{}, Error::corruptWith(err)};
    }
    return {std::move(plain), {}};
  }

 private:
  // The one exchange both operations use. Nothing is retried.
  Error call(const ctx::Ctx& c, const std::string& url, const nlohmann::json& body,
             nlohmann::json* answer) const {
    auto request = httpclient::jsonRequest("POST", url, body);
    if (!token_.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_);
    auto result = client_.send(c, request);
    if (!result.ok()) return Error::other("kms " + url + ": " + result.err);
    const auto& resp = result.response;
    // An answer cut at the cap counts as what was read.
    if (resp.status >= 400) {
      return Error::other("kms " + url + ": status " + std::to_string(resp.status) + ": " +
                          resp.body.substr(0, kKMSErrorBodyCut));
    }
    if (answer != nullptr) {
      std::string err;
      if (!httpclient::decodeJSON(resp.body, *answer, err)) return Error::other(err);
    }
    return {};
  }

  std::string base_;
  std::string token_;
  std::string key_;
  httpclient::Client client_;
};

}  // namespace

Result<KeyProviderPtr> NewKMSProvider(std::string_view base, std::string_view token,
                                      std::string_view keyName) {
  if (keyName.empty()) return {nullptr, Error::other("crypto: kms key name required")};
  // The key name is the key id of every wrapped value, and wrapped texts are
  // cut at the first colon after the tag: a name with a colon would store
  // credentials that can never be read back.
  if (keyName.find(':') != std::string_view::npos) {
    return {nullptr, Error::other("crypto: kms key name must not contain a colon")};
  }
  std::string b(base.empty() ? std::string_view(kDefaultKMSBase) : base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return {std::make_shared<const KMSProvider>(std::move(b), std::string(token), std::string(keyName)), {}};
}

}  // namespace quorvel::crypto
