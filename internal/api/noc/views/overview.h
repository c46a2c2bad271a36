#pragma once
// The NOC overview: six independent summaries of this control plane's own
// database, each answered with its data or with the error that failed it.
#include "internal/api/handler.h"

namespace quorvel::api::noc::views {

// GET /v1/noc/overview: always 200, whatever a section met.
async::Task<void> handleNocOverview(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc::views
