#include <chrono>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/values.h"

namespace quorvel::api {

namespace {

constexpr const char* kPing = "SELECT 1";

}  // namespace

// Plain text on purpose: load balancers and probes compare the body.
void Server::handleHealthz(Response& w, Request& r) {
  auto limited = ctx::Context::withTimeout(r.ctx ? r.ctx : ctx::Context::background(), std::chrono::seconds(2));
  try {
    // Acquiring runs the pool's primary-only check, so a replica counts as down.
    auto lease = pool_->acquire(limited);
    lease->exec(limited, kPing);
  } catch (const std::exception& e) {
    log_->error("healthz: db ping failed", {{"err", e.what()}});
    w.status = 503;
    w.body = "db down";
    return;
  }
  w.status = 200;
  w.body = "ok";
}

void Server::handleVersion(Response& w, Request&) {
  // A map, so the keys come out sorted.
  nlohmann::json v = {{"datacenter", cfg_.DatacenterID},
                      {"protocol_max", kProtocolMax},
                      {"protocol_min", kProtocolMin},
                      {"version", kServerVersion}};
  writeJSON(w, 200, v);
}

}  // namespace quorvel::api
