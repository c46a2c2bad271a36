#pragma once
// The error every refused credential turns into. It is the API layer's own
// unauthorized error, so writeErrStatus answers it 401 {"error":"unauthorized"}
// wherever an authentication failure surfaces (tenant chain, git, agents).
#include "internal/api/respond.h"

namespace quorvel::auth {

using ErrUnauthorized = api::ErrUnauthorized;

}  // namespace quorvel::auth
