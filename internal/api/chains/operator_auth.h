#pragma once
// Who is calling an operator route: operator roles, the caller of a session
// cookie or a service token, the second factor of operator login, and the
// operator chains.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/server.h"
#include "internal/model/identity.h"

namespace quorvel::api::chains {

// Operator session cookie or service token whose role reaches role. The
// returned handler refers to the Server and must not outlive it.
Handler operatorMiddleware(Server& s, const std::string& role, Handler next);
// Human operators only: the session cookie.
Handler humanOperatorMiddleware(Server& s, const std::string& role, Handler next);

// "observer" 1, "infra" 2, "releases" 3, "admin" 4; any other text (case
// differs, empty) 0. Each role includes the permissions of those below it.
int roleRank(std::string_view role);

// RFC 6238 with 30-second steps and 6 digits, accepting the step before and
// after the current one to absorb clock drift. The secret is the raw key as
// stored. Nothing is remembered, so a code may be used again within its window.
bool verifyTOTP(std::string_view secret, std::string_view code, std::chrono::system_clock::time_point at);

// The operator of the live operator session in the "quorvel_session" cookie
// (never a bearer token); nullopt when there is none, the operator is
// disabled, or the lookup fails.
async::Task<std::optional<model::operatorIdentity>> operatorFromSession(Server& s, const Request& r);
// The service identity of the live service token presented as
// "Authorization: Bearer <token>" (scheme in any case); nullopt otherwise.
async::Task<std::optional<model::operatorIdentity>> operatorFromService(Server& s, const Request& r);

}  // namespace quorvel::api::chains
