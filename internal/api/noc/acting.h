#pragma once
// Who an operator record names as its author. The operator chains put the
// caller on the request: a human operator, or a service token whose identity
// id is the token's own id and has no row in operators.
#include <optional>
#include <string>

#include "internal/api/handler.h"
#include "internal/model/identity.h"

namespace quorvel::api::noc {

// The caller an operator chain admitted; ErrUnauthorized when none ran (a
// route bound without its chain), so nothing is written on nobody's behalf.
model::operatorIdentity actingOperator(const Request& r);

// What a created_by or assignee column records for the caller: the
// operator's id, or NULL for a service token, whose id names no operator.
std::optional<std::string> recordedOperator(const Request& r, const model::operatorIdentity& caller);

}  // namespace quorvel::api::noc
