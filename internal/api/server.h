#pragma once
// The API server record: what every domain of the API shares. The handlers
// themselves are free functions in their area's folder (tenants/, apps/,
// services/, ...), bound to their routes in router.cpp; each receives the
// Server. The record is built once at start and never modified afterwards,
// so handlers read it without locking (its mutable parts guard themselves).
//
// Light on purpose: every handler file includes it, so it forward-declares
// the pool, the logger and the envelope instead of pulling in libpq or
// nlohmann. A file that runs statements includes internal/db/db.h itself.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/handler.h"
#include "internal/config/config.h"
#include "internal/config/outbound.h"
#include "internal/crypto/error.h"
#include "internal/ctx/context.h"

namespace quorvel::auth {
class Authenticator;
}

namespace quorvel::crypto {
class Envelope;
using EnvelopePtr = std::shared_ptr<const Envelope>;
}  // namespace quorvel::crypto

namespace quorvel::db {
class Pool;
using PoolPtr = std::shared_ptr<Pool>;
}  // namespace quorvel::db

namespace quorvel::log {
class Logger;
}

namespace quorvel::http {
class ServeMux;
class Server;
using HandlerFunc = std::function<async::Task<void>(Response&, Request&)>;
}  // namespace quorvel::http

namespace quorvel::api {

using Handler = http::HandlerFunc;

// How long a shutdown lets requests in flight, and the background jobs'
// last writes, go on once the process is told to stop.
inline constexpr std::chrono::seconds kShutdownGrace{10};

// The one deadline of a shutdown: the first look fixes it at the grace from
// that moment, and every later look gets the same. The process looks as the
// signal comes, so the listeners' shutdown and the background jobs' last
// writes end together, however late either gets round to stopping.
class ShutdownDeadline {
 public:
  explicit ShutdownDeadline(std::chrono::steady_clock::duration grace = kShutdownGrace) : grace_(grace) {}
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

  std::chrono::steady_clock::time_point at();
  // A context that ends at() with kDeadlineExceeded.
  ctx::Ctx context();

 private:
  const std::chrono::steady_clock::duration grace_;
  std::once_flag fixed_;
  std::chrono::steady_clock::time_point at_{};
};

class Server {
 public:
  // Builds the credential envelope and the API-key authenticator. Throws
  // std::runtime_error with the envelope's error text. outbound: where the
  // peers beside the server are and how long a call to one may take.
  static std::shared_ptr<Server> New(db::PoolPtr pool, std::shared_ptr<log::Logger> logger, config::Config cfg,
                                     config::Outbound outbound = {});
  ~Server();

  // Serves the three listeners until the context ends, then shuts them down
  // gracefully by the shutdown's deadline (without one: kShutdownGrace from
  // the moment c ended). Returns "" after a clean shutdown, else the error
  // text.
  std::string ServeContext(const ctx::Ctx& c, ShutdownDeadline* shutdown = nullptr);

  // Fills the public and internal multiplexers, and the operator one, from
  // the route table (router.cpp).
  void Routes(http::ServeMux& publicMux, http::ServeMux& internalMux);
  void NocRoutes(http::ServeMux& nocMux);
  // Fills the multiplexer of the push notice's loopback listener: the git
  // push notice route of the internal table, with its chain.
  void NoticeRoutes(http::ServeMux& noticeMux);

  const config::Config& cfg() const { return cfg_; }
  const config::Outbound& outbound() const { return outbound_; }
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

  // ---- git push notices ----
  // Where the hook of a bridged push sends its notice when the internal
  // listener speaks TLS: the loopback listener that takes only the notice
  // (its port is known once it is bound). "" otherwise: the hook's own
  // address, the plain internal listener, serves.
  std::string gitNoticeURL() const;

  // ---- stored credentials (secrets_envelope.cpp) ----
  // Opens a stored credential: legacy plain text (and everything, when no
  // envelope is configured) comes back unchanged. A remote key provider's
  // work (a cloud KMS call) runs on the pool for blocking work; the local
  // key's AES pass runs in place. A failure is
  // reported once as a "secret_unwrap_failed" event and an error record
  // naming only the error's class; the caller gets the error.
  async::Task<crypto::Result<std::string>> unwrapSecret(ctx::Ctx c, std::optional<std::string> tenantID,
                                                        std::string table, std::string id, std::string stored);
  // The same for many credentials of one table at once (a feed): at most
  // one trip to the blocking pool for all of them. Each failure is reported as
  // unwrapSecret reports it; the results keep the order of the input.
  // The rows are views: what they point into (a feed's query result) must
  // outlive the call, as a caller's frame does while it waits.
  struct StoredRow {
    std::string_view id;
    std::string_view stored;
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
  // The envelope itself, null when none is configured: for credentials
  // that must never be stored or used in clear (a remote datacenter's
  // token), whose users refuse to work without one.
  const crypto::Envelope* envelope() const { return secrets_.get(); }

 private:
  Server(config::Config cfg, config::Outbound outbound, db::PoolPtr pool, std::shared_ptr<auth::Authenticator> auth,
         crypto::EnvelopePtr secrets, std::shared_ptr<log::Logger> logger);

  const config::Config cfg_;
  const config::Outbound outbound_;
  db::PoolPtr pool_;
  std::shared_ptr<auth::Authenticator> auth_;
  crypto::EnvelopePtr secrets_;  // null when no envelope is configured
  std::shared_ptr<log::Logger> log_;
  // The push notice's loopback listener while ServeContext serves it.
  std::atomic<http::Server*> noticeServer_{nullptr};
};

}  // namespace quorvel::api
