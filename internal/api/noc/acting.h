#pragma once
// Who an operator record names as its author. The operator chains put the
// caller on the request: a human operator, or a service token whose identity
// id is the token's own id and has no row in operators.
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/handler.h"
#include "internal/model/identity.h"

namespace quorvel::api::noc {

// The texts of the 401 a route answers when no operator chain admitted its
// caller. The operator's records say the first; the rest of the operator API
// the second, as the answer to any refused credential does.
inline constexpr std::string_view kOperatorSessionRequired = "operator session required";
inline constexpr std::string_view kUnauthorized = "unauthorized";

// The caller an operator chain admitted; without one (a route bound without
// its chain) a refusal, 401 with the route's text, so nothing is written on
// nobody's behalf.
model::operatorIdentity actingOperator(const Request& r, std::string_view refusal = kOperatorSessionRequired);

// What a created_by or assignee column records for the caller: the
// operator's id, or NULL for a service token, whose id names no operator.
std::optional<std::string> recordedOperator(const Request& r, const model::operatorIdentity& caller);

}  // namespace quorvel::api::noc
