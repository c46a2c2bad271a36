// The chains of machine callers (edge gateways, node agents) and the gate
// that keeps source-based deployments out of production.
#include "internal/api/chains/machine_auth.h"

#include <optional>
#include <string>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/auth/authenticator.h"
#include "internal/auth/tokens.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"

namespace quorvel::api::chains {

namespace {

// At most one row: token_hash is unique. Revoked credentials are left out
// here so that a revoked one is indistinguishable from one never issued.
const char* const kSelectGatewayCredentialCluster =
    "SELECT cluster_id FROM gateway_credentials WHERE token_hash = $1 AND revoked_at IS NULL";

const char* const kErrSourceDeploymentsDisabled =
    "source deployments are disabled in production; publish a prebuilt OCI artifact";

}  // namespace

async::Task<std::optional<std::string>> gatewayCredentialCluster(Server& s, const Request& r, std::string token) {
  const db::Params params{db::bytea(auth::HashToken(token))};
  db::Result res = co_await s.pool().exec(r.ctx, kSelectGatewayCredentialCluster, params);
  if (res.empty()) co_return std::nullopt;
  co_return res.str(0, 0);
}

// Neither an empty presented token nor an empty configured one ever passes.
bool isGatewayToken(const Server& s, const std::string& token) {
  return auth::equalSecret(token, s.cfg().GatewayToken);
}

// The chains are stored in the multiplexer for the server's life, so their
// coroutines may use the captures.
Handler gatewayTokenMiddleware(Server& s, Handler next) {
  return [&s, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    if (!isGatewayToken(s, auth::TokenFromHeader(r))) co_return writeErr(w, 401, "unauthorized");
    co_await next(w, r);
  };
}

Handler gatewayClusterMiddleware(Server& s, Handler next) {
  return [&s, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    const std::string token = auth::TokenFromHeader(r);
    if (token.empty()) co_return writeErr(w, 401, "unauthorized");
    std::optional<std::string> cluster;
    // A failed lookup is not answered: the global token alone decides.
    auto lookup = [&]() -> async::Task<void> { cluster = co_await gatewayCredentialCluster(s, r, token); };
    co_await bestEffort(s.logger(), "gateway credential lookup", lookup);
    if (cluster) {
      withGatewayCluster(r, std::move(cluster));
      co_return co_await next(w, r);
    }
    if (!isGatewayToken(s, token)) co_return writeErr(w, 401, "unauthorized");
    withGatewayCluster(r, std::nullopt);
    co_await next(w, r);
  };
}

Handler nodeMiddleware(Server& s, Handler next) {
  return [&s, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    std::string nodeID;
    try {
      nodeID = co_await auth::NodeToken(r.ctx, s.pool(), auth::TokenFromHeader(r));
    } catch (const auth::ErrLookupFailed& e) {
      // The agent is told only that it is not admitted, as for an unknown
      // token; the log says the lookup failed, unless the agent itself left
      // (a lookup that ran out of the request's time did fail).
      if (r.ctx->err() != ctx::kCanceled) {
        s.logger().warn(kBestEffortFailed, {{"step", "node token lookup"}, {"err", e.cause()}});
      }
      co_return writeErrStatus(w, ErrUnauthorized());
    } catch (const std::exception&) {
      co_return writeErrStatus(w, ErrUnauthorized());
    }
    withNodeID(r, std::move(nodeID));
    co_await next(w, r);
  };
}

Handler artifactOnly(Server& s, Handler next) {
  // Exactly "prod": "PROD" or "production" are development settings here as
  // everywhere else.
  return [&s, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    if (s.cfg().Env == "prod") co_return writeErr(w, 403, kErrSourceDeploymentsDisabled);
    co_await next(w, r);
  };
}

}  // namespace quorvel::api::chains
