#pragma once
// The operator's quick search across hosts, applications, active alerts and
// clusters of this control plane's own database.
#include "internal/api/handler.h"

namespace quorvel::api::noc::views {

// GET /v1/noc/search?q=: at most five results of each kind, hosts first.
async::Task<void> handleNocSearch(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc::views
