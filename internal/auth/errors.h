#pragma once
// The error every refused credential turns into. The API layer answers it
// 401 {"error":"unauthorized"} wherever an authentication failure surfaces
// (tenant chain, git, agents), however it was wrapped on the way.
#include <stdexcept>
#include <string>

namespace quorvel::auth {

class ErrUnauthorized : public std::runtime_error {
 public:
  ErrUnauthorized() : std::runtime_error("unauthorized") {}
  explicit ErrUnauthorized(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace quorvel::auth
