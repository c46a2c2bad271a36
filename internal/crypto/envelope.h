#pragma once
// The credential envelope: stored service credentials (database and cache
// passwords, secrets-pool and storage tokens, remote-datacenter tokens) are
// kept as "quov1:<key id>:<ciphertext>" and opened again when used.
//
// The envelope holds one key provider: the local master key or a cloud KMS.
// It is immutable once built and safe to share between threads. "No
// envelope" (a null EnvelopePtr) is a normal configuration: callers then
// store plain text with an empty key id.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/crypto/error.h"
#include "internal/ctx/context.h"

namespace quorvel::crypto {

inline constexpr std::string_view kWrappedTag = "quov1:";

struct Wrapped {
  std::string ciphertext;
  std::string keyID;
};

class KeyProvider {
 public:
  virtual ~KeyProvider() = default;
  virtual Result<std::string> Unwrap(const ctx::Ctx& c, std::string_view ciphertext,
                                     std::string_view keyID) const = 0;
  virtual Result<Wrapped> Wrap(const ctx::Ctx& c, std::string_view plaintext) const = 0;
  // True when an operation is only local CPU work of a microsecond or so
  // (no network, no disk): callers may then run it where they are.
  virtual bool local() const { return false; }
};

using KeyProviderPtr = std::shared_ptr<const KeyProvider>;

class Envelope {
 public:
  explicit Envelope(KeyProviderPtr provider) : provider_(std::move(provider)) {}

  // The tag, the key id, a colon and the provider's ciphertext.
  Result<std::string> WrapValue(const ctx::Ctx& c, std::string_view plaintext) const;
  // Text that is not wrapped comes back unchanged: it was stored before
  // wrapping was configured.
  Result<std::string> UnwrapValue(const ctx::Ctx& c, std::string_view stored) const;
  // Key id of a well-formed wrapped text, else "". Never asks the provider.
  std::string KEKOf(std::string_view stored) const;
  bool local() const { return provider_->local(); }

 private:
  KeyProviderPtr provider_;
};

using EnvelopePtr = std::shared_ptr<const Envelope>;

// Builds the process's envelope from its settings. Mode "" or "env": the
// local master key (no master key gives no envelope and no error). Mode
// "gcp": the cloud KMS; the master keys are not used. Key bytes are raw
// (already decoded from the environment's base64).
Result<EnvelopePtr> NewEnvelopeFromMode(std::string_view mode, std::string_view masterKey,
                                        std::string_view masterKeyPrevious, std::string_view kmsBase,
                                        std::string_view kmsToken, std::string_view kmsKey);

// An empty master key gives no envelope; an empty previous key means none.
Result<EnvelopePtr> NewEnvEnvelope(std::string_view masterKey, std::string_view previousKey);

// The local provider: AES-256-GCM under 32-byte keys. Every wrap uses the
// master key; previous keys only unwrap.
Result<KeyProviderPtr> NewEnvProvider(std::string_view masterKey,
                                      const std::vector<std::string>& previousKeys);

// The cloud KMS provider: one encrypt or decrypt REST call per operation.
// An empty base URL means the public Google Cloud KMS endpoint.
Result<KeyProviderPtr> NewKMSProvider(std::string_view base, std::string_view token,
                                      std::string_view keyName);

// True when the stored text carries the tag and so must be opened.
bool isWrapped(std::string_view stored);
// Tag removed, cut at the first colon; a missing colon or an empty part is
// the corrupt error.
Result<Wrapped> splitWrapped(std::string_view stored);
// Key id of a local key: the first 8 bytes of its SHA-256, in lowercase hex.
std::string kekIDOf(std::string_view key);

// --- The read side every stored-credential reader goes through. ---
//
// Without an envelope, or for text that is not wrapped, the stored text
// comes back unchanged (wrapped text too when there is no envelope). A
// failure is returned as is; the caller reports it once with the event
// kEventSecretUnwrapFailed (payload unwrapFailedPayload) and one error log
// record kLogSecretUnwrapFailed with the attributes table, id and err =
// errType(err), never the error text, and answers empty text.
inline constexpr const char* kEventSecretUnwrapFailed = "secret_unwrap_failed";
inline constexpr const char* kLogSecretUnwrapFailed = "secret unwrap failed";

Result<std::string> unwrapStored(const Envelope* envelope, const ctx::Ctx& c, std::string_view stored);
// {"err": errType(err), "id": rowID, "table": table}
nlohmann::json unwrapFailedPayload(std::string_view table, std::string_view rowID, const Error& err);

}  // namespace quorvel::crypto
