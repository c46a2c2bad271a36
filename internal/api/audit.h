#pragma once
// The audit log's pure parts: the redaction of secret-looking detail keys and
// the remote operator an operator hub names for a service-token request.
#include <nlohmann/json.hpp>
#include <string>

#include "internal/http/message.h"

namespace quorvel::api {

// A copy of the detail object in which every value stored under a key whose
// lower-cased text contains "password", "secret", "token", "key", "otp" or
// "cookie" is replaced by "[redacted]", at every depth: keys of objects
// nested in objects and in lists are examined too, so a caller that nests a
// credential (a request body, an alert payload) cannot leak it into the log.
// A null or non-object detail gives an empty object.
nlohmann::json sanitizeDetail(const nlohmann::json& detail);

// The trimmed "X-Noc-Actor" header when it parses as a UUID (returned as
// sent, not reformatted), else "".
std::string auditNocActor(const http::Request& r);

}  // namespace quorvel::api
