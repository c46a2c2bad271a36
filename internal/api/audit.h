#pragma once
// The audit log: one record per operator-side action that changes
// something, its detail redacted of secret-looking keys, and the remote
// operator an operator hub names for a service-token request.
#include <nlohmann/json.hpp>
#include <string>

#include "internal/api/handler.h"

namespace quorvel::api {

// Appends one audit record; the detail (an object, or null for none) is
// redacted first. Never fails its caller: the action it describes has
// already happened and its caller must still answer, so a record that
// cannot be written is dropped (with a best-effort warning in the log).
async::Task<void> audit(Server& s, const Request& r, std::string actorKind, std::string actorID, std::string action,
                        std::string targetKind, std::string targetID, std::string result,
                        nlohmann::json detail = nullptr);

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
