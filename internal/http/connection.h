#pragma once
// What a listener and the connections it accepted share (internal to
// internal/http): the listener's state, the connection as the listener sees
// it (to close it, or to ask it to close when idle), and the one call that
// starts a connection.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/http/message.h"
#include "internal/http/server.h"

namespace quorvel::http {

using Clock = std::chrono::steady_clock;

// A connection that has not sent its first request within this time counts
// as idle for a graceful shutdown.
constexpr auto kFreshGrace = std::chrono::seconds(5);

inline void ignoreOutcome(std::exception_ptr) {}

class Conn;

// What a server and its connections share. Connections hold it, never the
// Server, so a handler still running after its Server has gone touches
// nothing that went with it.
struct Shared {
  HandlerFunc handler;
  Limits limits;
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Cancelled when a shutdown begins.
  ctx::Ctx stopping = ctx::Context::withCancel(ctx::Context::background());
  std::atomic<bool> shuttingDown{false};
  bool accepting = false;  // the accept loop runs (under mu)
  std::atomic<bool> closed{false};

  // Set once listening; used on its own loop only.
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<boost::asio::steady_timer> retryTimer;

  std::mutex mu;
  std::condition_variable changed;  // a connection went away or idle
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::size_t live = 0;  // connection objects not yet destroyed

  void forget(Conn* c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    changed.notify_all();
  }
  void wake() {
    { std::lock_guard lock(mu); }
    changed.notify_all();
  }
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // fresh: accepted, no request byte yet; active: a request is being read,
  // handled or answered; idle: kept alive between requests.
  enum class Phase { fresh, active, idle, closed };

  virtual ~Conn() = default;
  virtual void start() = 0;
  // These run on the connection's own loop; post them there.
  virtual void closeNow() = 0;
  virtual void closeIfIdle() = 0;
  virtual boost::asio::any_io_executor executor() = 0;

  // The body and the streamed answer of the request in progress.
  virtual async::Task<std::size_t> readBody(std::string& out, std::size_t max) = 0;
  virtual async::Task<void> writeStream(std::string_view bytes, bool last) = 0;
  // The connection handed over after a 101 answer.
  virtual async::Task<std::size_t> tunnelRead(std::string& out, std::size_t max) = 0;
  virtual async::Task<void> tunnelWrite(std::string_view bytes) = 0;

  std::atomic<Phase> phase{Phase::fresh};
  const Clock::time_point created = Clock::now();
};

// Serves an accepted socket (on the loop it was accepted onto) as a
// connection of shared's listener, unless the listener has closed.
void startConnection(const std::shared_ptr<Shared>& shared, boost::asio::ip::tcp::socket socket);

}  // namespace quorvel::http
