#pragma once
// The API server record: what every domain of the API shares. The handlers
// themselves are free functions in their domain's file (accounts.h,
// noc_accounts.h, ...), bound to their routes in router.cpp; each receives
// the Server. The record is built once at start and never modified
// afterwards, so handlers read it without locking (its mutable parts guard
// themselves).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/async/async.h"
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

  // Fills the public and internal multiplexers, and the operator one, from
  // the route table (router.cpp).
  void Routes(http::ServeMux& publicMux, http::ServeMux& internalMux);
  void NocRoutes(http::ServeMux& nocMux);
  // Fills the multiplexer of the push notice's loopback listener: the git
  // push notice route of the internal table, with its chain.
  void NoticeRoutes(http::ServeMux& noticeMux);

  const config::Config& cfg() const { return cfg_; }
  db::Pool& pool() const { return *pool_; }
  log::Logger& logger() const { return *log_; }
  auth::Authenticator& authenticator() const { return *auth_; }
  // Shared ownership for work that outlives its request (backup jobs).
  db::PoolPtr sharedPool() const { return pool_; }
  std::shared_ptr<log::Logger> sharedLogger() const { return log_; }

  // ---- request logging and the internal listener's transport ----
  Handler logRequests(Handler next);
  // Plain HTTP, or TLS when tls is set (tlsErr: the TLS settings could not
  // be loaded). Hands the error that ends the listener to report, exactly
  // once.
  using ReportSink = std::function<void(std::string)>;
  void serveInternal(http::Server& srv, const std::string& tlsErr, bool tls, ReportSink report);

  // ---- middleware chains ----
  // Each returns a handler that runs next only for an admitted caller and
  // leaves what it learned on the request (request_context.h). The returned
  // handler refers to this Server and must not outlive it.

  // Tenant: a live tenant session (cookie, else bearer; mutations need a
  // matching Origin), else an API key (sessions.cpp).
  Handler sessionOrKeyMiddleware(Handler next);
  // Tenant by API key only (sessions.cpp).
  Handler tenantMiddleware(Handler next);
  // Operator session cookie or service token whose role reaches role
  // (noc_auth.cpp).
  Handler operatorMiddleware(const std::string& role, Handler next);
  // Human operators only: the session cookie (noc_auth.cpp).
  Handler humanOperatorMiddleware(const std::string& role, Handler next);
  // Machine callers (machine_auth.cpp): the global gateway token, a
  // cluster-scoped gateway credential or the global token, a node token, and
  // the production gate of source deployments.
  Handler gatewayTokenMiddleware(Handler next);
  Handler gatewayClusterMiddleware(Handler next);
  Handler nodeMiddleware(Handler next);
  Handler artifactOnly(Handler next);
  // A fresh limiter (its own buckets) for one registration (ratelimit.cpp).
  std::function<Handler(Handler)> rateLimit(double burst, double rate);
  // The presented bearer token equals the configured gateway token (compared
  // in constant time; empty never matches).
  bool isGatewayToken(const std::string& token) const;

  // ---- git push notices ----
  // Where the hook of a bridged push sends its notice when the internal
  // listener speaks TLS: the loopback listener that takes only the notice
  // (its port is known once it is bound). "" otherwise: the hook's own
  // address, the plain internal listener, serves.
  std::string gitNoticeURL() const;

  // ---- audit ----
  // Appends one audit record; the detail (an object, or null for none) is
  // redacted first. Never fails its caller: a record that cannot be written
  // is dropped.
  async::Task<void> audit(const Request& r, std::string actorKind, std::string actorID, std::string action,
                          std::string targetKind, std::string targetID, std::string result,
                          nlohmann::json detail = nullptr);

  // ---- stored credentials ----
  // Opens a stored credential: legacy plain text (and everything, when no
  // envelope is configured) comes back unchanged. The key provider's work (a
  // cloud KMS call) runs on the pool for blocking work. A failure is
  // reported once as a "secret_unwrap_failed" event and an error record
  // naming only the error's class; the caller gets the error.
  async::Task<crypto::Result<std::string>> unwrapSecret(ctx::Ctx c, std::optional<std::string> tenantID,
                                                        std::string table, std::string id, std::string stored);
  // The same for many credentials of one table at once (a feed): one trip
  // to the blocking pool for all of them. Each failure is reported as
  // unwrapSecret reports it; the results keep the order of the input.
  struct StoredRow {
    std::string id;
    std::string stored;
  };
  async::Task<std::vector<crypto::Result<std::string>>> unwrapSecrets(ctx::Ctx c,
                                                                      std::optional<std::string> tenantID,
                                                                      std::string table, std::vector<StoredRow> rows);
  static std::string errType(const crypto::Error& err) { return crypto::errType(err); }
  // The write side: a credential as it is to be stored. With an envelope the
  // text is wrapped under the current key and kekID names that key; without
  // one the plain text is stored and kekID is empty. A provider failure is
  // returned, never logged here: its text could carry the provider's detail.
  struct StoredSecret {
    std::string text;
    std::string kekID;
  };
  async::Task<crypto::Result<StoredSecret>> wrapSecret(ctx::Ctx c, std::string plain);

 private:
  Server(config::Config cfg, db::PoolPtr pool, std::shared_ptr<auth::Authenticator> auth,
         crypto::EnvelopePtr secrets, std::shared_ptr<log::Logger> logger);

  const config::Config cfg_;
  db::PoolPtr pool_;
  std::shared_ptr<auth::Authenticator> auth_;
  crypto::EnvelopePtr secrets_;  // null when no envelope is configured
  std::shared_ptr<log::Logger> log_;
  // The push notice's loopback listener while ServeContext serves it.
  std::atomic<http::Server*> noticeServer_{nullptr};
};

}  // namespace quorvel::api
