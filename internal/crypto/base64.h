#pragma once
// Base64 of the standard alphabet, padded and unpadded. Wrapped credentials
// carry the unpadded form; the cloud KMS and the master-key setting use the
// padded one.
#include <string>
#include <string_view>

namespace quorvel::crypto {

std::string base64Encode(std::string_view bytes);     // with "=" padding
std::string base64RawEncode(std::string_view bytes);  // without padding
// The URL-safe alphabet ("-" and "_" for "+" and "/"), without padding:
// tokens that travel in headers, URLs and shell variables unquoted.
std::string base64URLRawEncode(std::string_view bytes);

// Decoding fails with "illegal base64 data at input byte N" on a character
// outside the alphabet, misplaced or (for the raw form) any padding, or a
// length that no encoding produces. Leftover bits of the last character are
// ignored.
bool base64Decode(std::string_view text, std::string& out, std::string& err);
bool base64RawDecode(std::string_view text, std::string& out, std::string& err);

}  // namespace quorvel::crypto
