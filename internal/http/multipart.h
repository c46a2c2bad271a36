#pragma once
// A streaming reader of multipart/form-data bodies (RFC 7578): parts are
// read one after the other straight from the request body, so a file part
// of any size passes through a buffer of a few tens of KiB.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "internal/async/async.h"
#include "internal/http/message.h"

namespace quorvel::http {

// The body is not a well-formed multipart body, it broke off, or it is
// longer than the reader's limit.
class MultipartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The boundary of a "multipart/form-data" Content-Type; nullopt for any
// other type or a missing or malformed boundary.
std::optional<std::string> formDataBoundary(std::string_view contentType);

// The parameters of a Content-Disposition value that a form part carries.
struct Disposition {
  std::string type;      // "form-data", lower case
  std::string name;      // the form field
  std::optional<std::string> filename;  // as sent, when the part is a file
};
std::optional<Disposition> parseDisposition(std::string_view value);

class MultipartReader {
 public:
  // Reads at most limit bytes of body; past them every call throws.
  MultipartReader(BodyReader& body, std::string boundary, std::uint64_t limit);

  // Moves to the next part (skipping what is left of the current one) and
  // reads its header. false after the closing delimiter. Throws
  // MultipartError or BodyError.
  async::Task<bool> nextPart();
  const Headers& partHeaders() const { return headers_; }
  // Appends up to max bytes of the current part's content to out; 0 at its
  // end. Throws MultipartError or BodyError.
  async::Task<std::size_t> readPart(std::string& out, std::size_t max);

 private:
  async::Task<bool> fill();

  BodyReader& body_;
  std::string delimiter_;  // CR LF "--" boundary
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
  std::string buf_;
  bool eof_ = false;
  bool inPart_ = false;
  bool done_ = false;
  Headers headers_;
};

}  // namespace quorvel::http
