#pragma once
// The white-label lookup: which brand applies to the host name a request was
// addressed to.
#include "internal/api/handler.h"

namespace quorvel::api::tenants {

// GET /v1/branding: the brand of the verified white-label domain the request
// was addressed to (Host, port dropped); 404 "unknown domain" otherwise.
// Public, credential-free and cacheable.
async::Task<void> handleBranding(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::tenants
