#pragma once
// The tenant's own event feed.
#include "internal/api/handler.h"

namespace quorvel::api::tenants {

// GET /v1/me/events: the newest events of the calling tenant, newest first;
// "limit" 1..200 (default 20, also for an unusable value).
async::Task<void> handleMeEvents(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::tenants
