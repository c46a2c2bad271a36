#pragma once
// Liveness and version: the probes of load balancers and the version every
// peer reads before it talks to this server.
#include "internal/api/handler.h"

namespace quorvel::api {

// GET /healthz: "ok", or 503 "db down" when no primary connection answers a
// ping within 2 seconds. Plain text on purpose: probes compare the body.
async::Task<void> handleHealthz(Server& s, Response& w, Request& r);
// GET /version: the datacenter, protocol range and server version.
async::Task<void> handleVersion(Server& s, Response& w, Request& r);

}  // namespace quorvel::api
