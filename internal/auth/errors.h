#pragma once
// The error every refused credential turns into. The API layer answers it
// 401 {"error":"unauthorized"} wherever an authentication failure surfaces
// (tenant chain, git, agents), however it was wrapped on the way.
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel::auth {

class ErrUnauthorized : public std::runtime_error {
 public:
  ErrUnauthorized() : std::runtime_error("unauthorized") {}
  explicit ErrUnauthorized(const std::string& text) : std::runtime_error(text) {}
};

// Refused because the lookup itself failed (database down, statement
// failed), not because the credential is unknown. The caller answers it as
// any refusal, and can still log the cause, so an outage does not pass for
// bad credentials in the log.
class ErrLookupFailed : public ErrUnauthorized {
 public:
  explicit ErrLookupFailed(std::string cause) : cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

}  // namespace quorvel::auth
