#include "internal/api/server.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/auth/authenticator.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/envelope.h"
#include "internal/db/db.h"
#include "internal/http/mux.h"
#include "internal/http/server.h"
#include "internal/log/logger.h"

namespace quorvel::api {

namespace {

// Every listener task delivers exactly one entry; the room for all of them
// means no task ever waits on a reader that has stopped reading.
class ReportQueue {
 public:
  void put(std::string err) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(std::move(err));
    }
    cv_.notify_all();
  }
  void wake() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // The next report, or nullopt once woken (the context ended) with none queued.
  std::optional<std::string> waitReportOrWake() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || woken_; });
    if (items_.empty()) return std::nullopt;
    std::string e = std::move(items_.front());
    items_.pop_front();
    return e;
  }
  std::string take() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty(); });
    std::string e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> items_;
  bool woken_ = false;
};

// A request id only ties log records and answers together: it must be
// unique, not secret. Each I/O thread draws it from a generator of its own,
// seeded once from the system's secure source, so no request takes the lock
// of the process-wide one.
std::string newRequestID() {
  thread_local std::mt19937_64 gen = [] {
    std::string seed = auth::randomBytes(32);
    std::seed_seq seq(seed.begin(), seed.end());
    return std::mt19937_64(seq);
  }();
  std::uint64_t hi = gen(), lo = gen();
  // The layout of a version 4 UUID, as the ids of clients and of the rest of
  // the system read.
  hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t pos = 0;
  auto put = [&](std::uint64_t v, int nibbles) {
    for (int i = nibbles - 1; i >= 0; --i) {
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
      out[pos++] = kHex[(v >> (4 * i)) & 0xf];
    }
  };
  put(hi, 16);
  put(lo, 16);
  return out;
}

// Runs one listener's loop (or stop) on its own thread. An exception would
// end the whole process without a record; it is delivered as that task's one
// report instead, so the failure reaches the "server" record like any other.
template <class Task>
void deliverOnce(const std::function<void(std::string)>& report, Task&& task) {
  try {
    task();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown error");
  }
}

}  // namespace

Server::Server(config::Config cfg, config::Outbound outbound, db::PoolPtr pool,
               std::shared_ptr<auth::Authenticator> auth, crypto::EnvelopePtr secrets,
               std::shared_ptr<log::Logger> logger)
    : cfg_(std::move(cfg)),
      outbound_(std::move(outbound)),
      pool_(std::move(pool)),
      auth_(std::move(auth)),
      secrets_(std::move(secrets)),
      log_(std::move(logger)) {}

Server::~Server() = default;

std::shared_ptr<Server> Server::New(db::PoolPtr pool, std::shared_ptr<log::Logger> logger, config::Config cfg,
                                    config::Outbound outbound) {
  auto envelope = crypto::NewEnvelopeFromMode(cfg.KMSMode, cfg.MasterKey, cfg.MasterKeyPrevious, cfg.KMSBase,
                                              cfg.KMSToken, cfg.KMSKey);
  if (envelope.err) throw std::runtime_error(envelope.err.text());
  auto authenticator = auth::Authenticator::forEnvironment(pool, cfg.Env);
  return std::shared_ptr<Server>(
      new Server(std::move(cfg), std::move(outbound), std::move(pool), std::move(authenticator),
                 std::move(envelope.value), std::move(logger)));
}

// Chooses the internal listener's transport and reports the one error that
// ends it. TLS settings that cannot be loaded are reported without listening.
void Server::serveInternal(http::Server& srv, const std::string& tlsErr, bool tls, ReportSink report) {
  if (!tlsErr.empty()) {
    report(tlsErr);
    return;
  }
  if (tls) {
    log_->info(cfg_.AgentClientCAFile.empty() ? "internal listener: TLS"
                                              : "internal listener: mTLS (partner client cert required)");
  } else {
    log_->info("internal listener: plain HTTP (no TLS configured)");
  }
  report(srv.listenAndServe());
}

std::chrono::steady_clock::time_point ShutdownDeadline::at() {
  std::call_once(fixed_, [this] { at_ = std::chrono::steady_clock::now() + grace_; });
  return at_;
}

ctx::Ctx ShutdownDeadline::context() { return ctx::Context::withDeadline(ctx::Context::background(), at()); }

std::string Server::ServeContext(const ctx::Ctx& c, ShutdownDeadline* shutdown) {
  http::ServeMux publicMux, internalMux, nocMux;
  Routes(publicMux, internalMux);
  NocRoutes(nocMux);

  auto options = [&](const std::string& address, const http::ServeMux& mux) {
    http::ServerOptions o;
    o.address = address;
    o.handler = logRequests(mux.handler());
    return o;
  };
  http::ServerOptions internalOptions = options(cfg_.InternalBind, internalMux);
  bool internalTLS = !cfg_.InternalTLSCertFile.empty() && !cfg_.InternalTLSKeyFile.empty();
  std::string tlsErr;
  if (internalTLS) {
    internalOptions.tls =
        http::agentTLSConfig(cfg_.InternalTLSCertFile, cfg_.InternalTLSKeyFile, cfg_.AgentClientCAFile, tlsErr);
  }
  http::Server publicSrv(options(cfg_.HTTPBind, publicMux));
  http::Server internalSrv(std::move(internalOptions));
  http::Server nocSrv(options(cfg_.NOCBind, nocMux));
  std::vector<http::Server*> servers{&publicSrv, &internalSrv, &nocSrv};
  // A repository hook cannot speak TLS to the internal listener, nor show an
  // agent's certificate. With TLS on, the push notice gets a listener of its
  // own: plain HTTP on the loopback address, a port of the kernel's choice,
  // that one route behind the same gateway-token check. The bridge tells the
  // hook its address.
  http::ServeMux noticeMux;
  std::unique_ptr<http::Server> noticeSrv;
  if (internalTLS && tlsErr.empty()) {
    NoticeRoutes(noticeMux);
    noticeSrv = std::make_unique<http::Server>(options("127.0.0.1:0", noticeMux));
    servers.push_back(noticeSrv.get());
    noticeServer_.store(noticeSrv.get());
  }

  auto reports = std::make_shared<ReportQueue>();
  auto report = [reports](std::string err) { reports->put(std::move(err)); };
  std::vector<std::thread> loops;
  loops.emplace_back([&publicSrv, report] { deliverOnce(report, [&] { report(publicSrv.listenAndServe()); }); });
  loops.emplace_back([this, &internalSrv, tlsErr, internalTLS, report] {
    deliverOnce(report, [&] { serveInternal(internalSrv, tlsErr, internalTLS, report); });
  });
  loops.emplace_back([&nocSrv, report] { deliverOnce(report, [&] { report(nocSrv.listenAndServe()); }); });
  if (noticeSrv) {
    loops.emplace_back([srv = noticeSrv.get(), report] { deliverOnce(report, [&] { report(srv->listenAndServe()); }); });
  }
  // Threads must end before the servers they serve are destroyed.
  auto joinLoops = [&] {
    for (auto& t : loops) t.join();
    noticeServer_.store(nullptr);
  };

  log_->info("control plane listening",
             {{"public", cfg_.HTTPBind}, {"internal", cfg_.InternalBind}, {"noc", cfg_.NOCBind}});

  std::optional<std::string> failure;
  {
    ctx::CancelGuard wakeOnCancel(c, [reports] { reports->wake(); });
    failure = reports->waitReportOrWake();
  }
  if (failure) {
    for (auto* s : servers) s->close();
    joinLoops();
    return *failure;
  }

  // Not derived from c, which has ended already. The process's deadline was
  // fixed when its signal came; without one, the grace counts from now.
  ShutdownDeadline own;
  auto deadline = (shutdown != nullptr ? *shutdown : own).context();
  auto outcomes = std::make_shared<ReportQueue>();
  std::vector<std::thread> stoppers;
  for (auto* s : servers) {
    stoppers.emplace_back([s, deadline, outcomes] {
      deliverOnce([&](std::string outcome) { outcomes->put(std::move(outcome)); },
                  [&] { outcomes->put(s->shutdown(deadline)); });
    });
  }
  std::string joined;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::string outcome = outcomes->take();
    if (outcome.empty()) continue;
    if (!joined.empty()) joined += "\n";
    joined += outcome;
  }
  for (auto& t : stoppers) t.join();
  for (auto* s : servers) s->close();
  joinLoops();
  return joined;
}

std::string Server::gitNoticeURL() const {
  http::Server* srv = noticeServer_.load();
  int port = srv ? srv->port() : 0;
  if (port == 0) return "";
  return "http://127.0.0.1:" + std::to_string(port) + "/v1/gateway/git-received";
}

Handler Server::logRequests(Handler next) {
  // Stored for the listener's life, so the coroutine may use its captures.
  return [this, next = std::move(next)](Response& w, Request& r) -> async::Task<void> {
    std::string id = r.headers.get("X-Request-Id");
    if (id.empty()) id = newRequestID();
    // Set before the handler runs so every answer carries it; the request
    // keeps the client's own value (the audit correlation id reads it).
    w.headers.set("X-Request-Id", id);
    auto started = std::chrono::steady_clock::now();
    co_await next(w, r);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (log_->enabled(log::Level::Debug)) {
      log_->debug("http", {{"req_id", id}, {"method", r.method}, {"path", r.path}, {"ms", ms}});
    }
  };
}

}  // namespace quorvel::api
