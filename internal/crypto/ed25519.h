#pragma once
// Ed25519 (pure, no context) verified strictly. A plain verifier accepts
// keys and commitments of small order and points written in more than one
// way; with those, one public key and one signature "verify" any message
// (the identity key with the identity commitment and a zero scalar does).
// Strict verification refuses them, as libsodium and the strict mode of
// other verifiers do.
#include <string_view>

namespace quorvel::crypto {

// Whether the 32 bytes are a public key worth verifying against: the point
// written canonically (its y below the field prime) and not of small order.
bool ed25519KeyStrong(std::string_view publicKey);

// Whether the 64-byte signature is valid for the message under the 32-byte
// public key: the key strong, the commitment R not of small order, the
// scalar S below the group order, and the equation holding.
bool ed25519VerifyStrict(std::string_view publicKey, std::string_view signature, std::string_view message);

}  // namespace quorvel::crypto
