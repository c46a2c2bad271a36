#pragma once
// Errors of the credential envelope, as values. Readers of stored
// credentials must tell a value wrapped under a key this process no longer
// has apart from a damaged value, so the kind travels with the text.
#include <string>
#include <utility>

namespace quorvel::crypto {

inline constexpr const char* kErrUnknownKey = "crypto: unknown key id";
inline constexpr const char* kErrCorrupt = "crypto: corrupt ciphertext";

enum class ErrorKind { kNone, kOther, kUnknownKey, kCorrupt };

// An empty Error means success; it tests true when set, like a non-nil error.
class Error {
 public:
  Error() = default;

  static Error other(std::string text) { return Error(ErrorKind::kOther, std::move(text)); }
  static Error unknownKey() { return Error(ErrorKind::kUnknownKey, kErrUnknownKey); }
  static Error corrupt() { return Error(ErrorKind::kCorrupt, kErrCorrupt); }
  // The corrupt error around its cause: "crypto: corrupt ciphertext: <cause>".
  // It still counts as corrupt.
  static Error corruptWith(const std::string& cause) {
    std::string text(kErrCorrupt);  // appended: g++ 12 warns falsely on + here
    text.append(": ").append(cause);
    return Error(ErrorKind::kCorrupt, std::move(text));
  }

  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  ErrorKind kind_ = ErrorKind::kNone;
  std::string text_;
};

// A value or an error; value is meaningful only when err is empty.
template <class T>
struct Result {
  T value{};
  Error err;
};

// The class of an unwrap failure as events and logs record it:
// "unknown_kek", "corrupt", or "error" for anything else.
inline const char* errType(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::kUnknownKey:
      return "unknown_kek";
    case ErrorKind::kCorrupt:
      return "corrupt";
    default:
      return "error";
  }
}

}  // namespace quorvel::crypto
