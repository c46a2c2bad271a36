/*
 * Turns credentials into tagged wrapped text and back: WrapValue asks the provider for a
 * ciphertext and key id and joins them after the tag, while UnwrapValue and KEKOf take the text
 * apart with splitWrapped before any provider call. The builders pick the provider from the mode
 * setting, and unwrapStored is the read path that accepts a missing envelope.
 */
#include "internal/crypto/envelope.h"

#include <algorithm>

#include "internal/text/go_text.h"

namespace quorvel::crypto {

Result<std::string> Envelope::WrapValue(const ctx::Ctx& c, std::string_view plaintext) const {
  auto w = provider_->Wrap(c, plaintext);
  if (w.err) return {{}, w.err};
  std::string out;
  // Exact size of tag, key id, one colon and ciphertext, so the appends fit in one allocation.
  out.reserve(kWrappedTag.size() + w.value.keyID.size() + 1 + w.value.ciphertext.size());
  out.append(kWrappedTag).append(w.value.keyID).append(":").append(w.value.ciphertext);
  return {std::move(out), {}};
}

Result<std::string> Envelope::UnwrapValue(const ctx::Ctx& c, std::string_view stored) const {
  if (!isWrapped(stored)) return {std::string(stored), {}};
  auto parts = splitWrapped(stored);
  if (parts.err) return {{}, parts.err};
  return provider_->Unwrap(c, parts.value.ciphertext, parts.value.keyID);
}

std::string Envelope::KEKOf(std::string_view stored) const {
  if (!isWrapped(stored)) return "";
  auto parts = splitWrapped(stored);
  return parts.err ? "" : parts.value.keyID;
}

bool isWrapped(std::string_view stored) {
  // The bare tag "quov1:" alone counts as wrapped, since six bytes pass the length test, and
  // splitWrapped then reports it corrupt.
  return stored.size() > 5 && stored.substr(0, kWrappedTag.size()) == kWrappedTag;
}

Result<Wrapped> splitWrapped(std::string_view stored) {
  std::string_view rest = stored.substr(std::min(stored.size(), kWrappedTag.size()));
  // Cut at the first colon, so a key id can hold no colon while the ciphertext may:
  // "quov1:ab12:x:y" gives key id "ab12" and ciphertext "x:y".
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == rest.size()) {
    return {{}, Error::corrupt()};
  }
  return {{std::string(rest.substr(colon + 1)), std::string(rest.substr(0, colon))}, {}};
}

Result<EnvelopePtr> NewEnvelopeFromMode(std::string_view mode, std::string_view masterKey,
                                        std::string_view masterKeyPrevious, std::string_view kmsBase,
                                        std::string_view kmsToken, std::string_view kmsKey) {
  if (mode.empty() || mode == "env") return NewEnvEnvelope(masterKey, masterKeyPrevious);
  if (mode == "gcp") {
    auto p = NewKMSProvider(kmsBase, kmsToken, kmsKey);
    if (p.err) return {nullptr, p.err};
    return {std::make_shared<const Envelope>(std::move(p.value)), {}};
  }
  return {nullptr, Error::other("crypto: unknown kms mode " + text::goQuote(mode))};
}

Result<EnvelopePtr> NewEnvEnvelope(std::string_view masterKey, std::string_view previousKey) {
  // No master key is a valid setup: a null envelope and no error, so callers store plain text.
  if (masterKey.empty()) return {nullptr, {}};
  std::vector<std::string> previous;
  if (!previousKey.empty()) previous.emplace_back(previousKey);
  auto p = NewEnvProvider(masterKey, previous);
  if (p.err) return {nullptr, p.err};
  return {std::make_shared<const Envelope>(std::move(p.value)), {}};
}

Result<std::string> unwrapStored(const Envelope* envelope, const ctx::Ctx& c, std::string_view stored) {
  if (envelope == nullptr || !isWrapped(stored)) return {std::string(stored), {}};
  return envelope->UnwrapValue(c, stored);
}

nlohmann::json unwrapFailedPayload(std::string_view table, std::string_view rowID, const Error& err) {
  // Only the error's type goes into the payload, never its text.
  return nlohmann::json{{"table", table}, {"id", rowID}, {"err", errType(err)}};
}

}  // namespace quorvel::crypto
