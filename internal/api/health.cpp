// Liveness and version.
#include "internal/api/health.h"

#include <chrono>

#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/api/values.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"

namespace quorvel::api {

namespace {

const char* const kPing = "SELECT 1";

constexpr std::chrono::seconds kPingLimit{2};

}  // namespace

async::Task<void> handleHealthz(Server& s, Response& w, Request& r) {
  auto limited = ctx::Context::withTimeout(r.ctx ? r.ctx : ctx::Context::background(), kPingLimit);
  try {
    // Through the pool's primary-only check, so a replica counts as down;
    // a pooled connection found dead before the ping left is replaced.
    co_await s.pool().exec(limited, kPing);
  } catch (const std::exception& e) {
    s.logger().error("healthz: db ping failed", {{"err", e.what()}});
    w.status = 503;
    w.body = "db down";
    co_return;
  }
  w.status = 200;
  w.body = "ok";
}

async::Task<void> handleVersion(Server& s, Response& w, Request&) {
  // The answer depends on the settings alone: each I/O thread encodes it
  // once (again only if it serves a server with another datacenter id).
  thread_local std::string datacenter, body;
  if (body.empty() || datacenter != s.cfg().DatacenterID) {
    // A map, so the keys come out sorted.
    nlohmann::json v = {{"datacenter", s.cfg().DatacenterID},
                        {"protocol_max", kProtocolMax},
                        {"protocol_min", kProtocolMin},
                        {"version", kServerVersion}};
    body = encodeJSON(v);
    datacenter = s.cfg().DatacenterID;
  }
  w.headers.set("Content-Type", kContentTypeJSON);
  w.status = 200;
  w.body = body;
  co_return;
}

}  // namespace quorvel::api
