// The chains of machine callers (edge gateways, node agents) and the gate
// that keeps source-based deployments out of production.
#include <optional>
#include <string>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/auth/authenticator.h"
#include "internal/auth/tokens.h"

namespace quorvel::api {

namespace {

// At most one row: token_hash is unique. Revoked credentials are left out
// here so that a revoked one is indistinguishable from one never issued.
const char* const kSelectGatewayCredentialCluster =
    "SELECT cluster_id FROM gateway_credentials WHERE token_hash = $1 AND revoked_at IS NULL";

const char* const kErrSourceDeploymentsDisabled =
    "source deployments are disabled in production; publish a prebuilt OCI artifact";

}  // namespace

// Neither an empty presented token nor an empty configured one ever passes.
bool Server::isGatewayToken(const std::string& token) const { return auth::equalSecret(token, cfg_.GatewayToken); }

// The chains are stored in the multiplexer for the server's life, so their
// coroutines may use the captures.
Handler Server::gatewayTokenMiddleware(Handler next) {
  return [this, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    if (!isGatewayToken(auth::TokenFromHeader(r))) co_return writeErr(w, 401, "unauthorized");
    co_await next(w, r);
  };
}

Handler Server::gatewayClusterMiddleware(Handler next) {
  return [this, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    const std::string token = auth::TokenFromHeader(r);
    if (token.empty()) co_return writeErr(w, 401, "unauthorized");
    std::optional<std::string> cluster;
    try {
      const db::Params params{db::bytea(auth::HashToken(token))};
      db::Result res = co_await pool_->exec(r.ctx, kSelectGatewayCredentialCluster, params);
      if (!res.empty()) cluster = res.str(0, 0);
    } catch (const std::exception&) {
      // A failed lookup is not reported: the global token alone decides.
    }
    if (cluster) {
      withGatewayCluster(r, std::move(cluster));
      co_return co_await next(w, r);
    }
    if (!isGatewayToken(token)) co_return writeErr(w, 401, "unauthorized");
    withGatewayCluster(r, std::nullopt);
    co_await next(w, r);
  };
}

Handler Server::nodeMiddleware(Handler next) {
  return [this, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    std::string nodeID;
    try {
      nodeID = co_await auth::NodeToken(r.ctx, *pool_, auth::TokenFromHeader(r));
    } catch (const std::exception&) {
      // Unknown token or failed lookup alike: the agent is told only that it
      // is not admitted.
      co_return writeErrStatus(w, ErrUnauthorized());
    }
    withNodeID(r, std::move(nodeID));
    co_await next(w, r);
  };
}

Handler Server::artifactOnly(Handler next) {
  // Exactly "prod": "PROD" or "production" are development settings here as
  // everywhere else.
  return [this, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    if (cfg_.Env == "prod") co_return writeErr(w, 403, kErrSourceDeploymentsDisabled);
    co_await next(w, r);
  };
}

}  // namespace quorvel::api
