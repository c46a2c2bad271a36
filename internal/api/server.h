#pragma once
// The API server record. Every HTTP handler of the system is a method of
// Server; the record is built once at start and never modified afterwards,
// so handlers read it without locking (its mutable parts guard themselves).
#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/crypto/envelope.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/http/message.h"
#include "internal/log/logger.h"
#include "internal/model/identity.h"

namespace quorvel::auth {
class Authenticator;
}

namespace quorvel::http {
class ServeMux;
class Server;
}

namespace quorvel::api {

using Handler = http::HandlerFunc;
using http::Request;
using http::Response;

class Server {
 public:
  // Builds the credential envelope and the API-key authenticator. Throws
  // std::runtime_error with the envelope's error text.
  static std::shared_ptr<Server> New(db::PoolPtr pool, std::shared_ptr<log::Logger> logger, config::Config cfg);

  // Serves the three listeners until the context ends, then shuts them down
  // gracefully. Returns "" after a clean shutdown, else the error text.
  std::string ServeContext(const ctx::Ctx& c);

  // Fills the public and internal multiplexers, and the operator one.
  void Routes(http::ServeMux& publicMux, http::ServeMux& internalMux);
  void NocRoutes(http::ServeMux& nocMux);

  const config::Config& cfg() const { return cfg_; }
  db::Pool& pool() const { return *pool_; }
  log::Logger& logger() const { return *log_; }

  // ---- health and version ----
  void handleHealthz(Response& w, Request& r);
  void handleVersion(Response& w, Request& r);

  // ---- request logging ----
  Handler logRequests(Handler next);
  // The internal listener's transport: plain HTTP, or TLS when tls is set
  // (tlsErr: the TLS settings could not be loaded). Hands the error that ends
  // the listener to report, exactly once.
  using ReportSink = std::function<void(std::string)>;
  void serveInternal(http::Server& srv, const std::string& tlsErr, bool tls, ReportSink report);

  // ---- tenant identity: sessions, accounts, tenants, events ----
  Handler sessionOrKeyMiddleware(Handler next);
  Handler tenantMiddleware(Handler next);
  void handleSignup(Response& w, Request& r);
  void handleLogin(Response& w, Request& r);
  void handleLogout(Response& w, Request& r);
  void handleCreateTenant(Response& w, Request& r);
  void handleMe(Response& w, Request& r);
  void handleRotateKey(Response& w, Request& r);
  void handleMeEvents(Response& w, Request& r);
  // Inserts a 12-hour tenant session, then sets the cookie; returns the token.
  // Throws (no cookie written) when the insert fails.
  std::string issueTenantSession(Response& w, Request& r, const std::string& tenantID);
  // Inserts an 8-hour operator session and returns its token; the caller
  // sets the cookie. Throws when the insert fails.
  std::string issueOperatorSession(const ctx::Ctx& c, Request& r, const std::string& operatorID);
  // The tenant of the live tenant session named by the request (cookie, else
  // bearer), without limits; nullopt when there is none. A database failure
  // is thrown, not taken for "no session".
  std::optional<model::Tenant> sessionTenant(Request& r);
  // The tenant's numeric limit under key: 0 when the key is absent or the
  // limits are not an object of integers; nullopt when the read fails.
  std::optional<long long> tenantLimit(Request& r, const std::string& tenantID, const std::string& key);

  // ---- operator identity: chains, accounts, service tokens, audit ----
  Handler operatorMiddleware(const std::string& role, Handler next);
  Handler humanOperatorMiddleware(const std::string& role, Handler next);
  void handleNocBootstrap(Response& w, Request& r);
  void handleNocLogin(Response& w, Request& r);
  void handleNocLogout(Response& w, Request& r);
  void handleNocMe(Response& w, Request& r);
  void handleListOperators(Response& w, Request& r);
  void handleCreateOperator(Response& w, Request& r);
  void handlePatchOperator(Response& w, Request& r);
  void handleMintServiceToken(Response& w, Request& r);
  void handleListServiceTokens(Response& w, Request& r);
  void handleRevokeServiceToken(Response& w, Request& r);
  // The operator of the live operator session in the "quorvel_session"
  // cookie (never a bearer token); nullopt when there is none, the operator
  // is disabled, or the lookup fails.
  std::optional<model::operatorIdentity> operatorFromSession(const Request& r);
  // The service identity of the live service token presented as
  // "Authorization: Bearer <token>" (scheme in any case); nullopt otherwise.
  std::optional<model::operatorIdentity> operatorFromService(const Request& r);
  // Appends one audit record; the detail (an object, or null for none) is
  // redacted first. Never fails its caller: a record that cannot be written
  // is dropped.
  void audit(const Request& r, const std::string& actorKind, const std::string& actorID, const std::string& action,
             const std::string& targetKind, const std::string& targetID, const std::string& result,
             const nlohmann::json& detail = nullptr);

  // ---- stored credentials ----
  // Opens a stored credential: legacy plain text (and everything, when no
  // envelope is configured) comes back unchanged. A failure is reported once
  // as a "secret_unwrap_failed" event and an error record naming only the
  // error's class; the caller gets the error.
  crypto::Result<std::string> unwrapSecret(const ctx::Ctx& c, const std::optional<std::string>& tenantID,
                                           const std::string& table, const std::string& id,
                                           const std::string& stored);
  static std::string errType(const crypto::Error& err) { return crypto::errType(err); }

  // ---- machine credentials, rate limits, the source-deployment gate, branding ----
  Handler gatewayTokenMiddleware(Handler next);
  Handler gatewayClusterMiddleware(Handler next);
  Handler nodeMiddleware(Handler next);
  Handler artifactOnly(Handler next);
  // A fresh limiter (its own buckets) for one registration.
  std::function<Handler(Handler)> rateLimit(double burst, double rate);
  void handleBranding(Response& w, Request& r);
  // The presented bearer token equals the configured gateway token (compared
  // in constant time; empty never matches).
  bool isGatewayToken(const std::string& token) const;

 private:
  Server(config::Config cfg, db::PoolPtr pool, std::shared_ptr<auth::Authenticator> auth,
         crypto::EnvelopePtr secrets, std::shared_ptr<log::Logger> logger);

  const config::Config cfg_;
  db::PoolPtr pool_;
  std::shared_ptr<auth::Authenticator> auth_;
  crypto::EnvelopePtr secrets_;  // null when no envelope is configured
  std::shared_ptr<log::Logger> log_;
};

}  // namespace quorvel::api
