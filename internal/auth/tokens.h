#pragma once
// Digests, generation and extraction of bearer credentials. No credential is
// stored in clear: the database keeps only the SHA-256 digest of what the
// client presents, and lookups go by that digest.
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/http/message.h"

namespace quorvel::auth {

// The 32-byte SHA-256 digest of the token's bytes exactly as presented.
std::string HashToken(std::string_view token);

// Whether the presented secret equals the expected one, in time that depends
// on the lengths only, never on where the texts first differ, so a secret
// cannot be guessed byte by byte from answer times. An empty expected secret
// (one not configured) matches nothing, the empty text included.
bool equalSecret(std::string_view presented, std::string_view expected);

// n bytes from the operating system's secure random source. Throws
// std::runtime_error when the source fails: no token may be produced then.
std::string randomBytes(std::size_t n);

// n bytes from the secure random source as 2n lower-case hexadecimal
// characters (passwords of managed services, slug suffixes, session
// tokens). Throws like randomBytes: no credential is made then.
std::string randToken(std::size_t n);

// A new random (version 4) UUID in canonical lower-case text.
std::string newUUID();

// 64 hexadecimal characters encoding 32 random bytes.
std::string GenerateNodeToken();

// "quorv_" + tenant id + "_" + 64 hexadecimal characters (107 characters for
// a canonical id). The id inside is informative only; authentication never
// parses it.
std::string GenerateAPIKey(std::string_view tenantID);

// The bearer token of the request: the first "Authorization" value must begin
// with exactly "Bearer " (this case, one space); the rest, trimmed of white
// space, is the token. Anything else gives "".
std::string TokenFromHeader(const http::Request& r);

}  // namespace quorvel::auth
