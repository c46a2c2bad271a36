/*
 * Runs the listening side of a Server. It parses the listen address, binds an acceptor on one I/O
 * loop, and runs an accept coroutine that hands each socket to startConnection on a loop taken
 * from the pool. listenAndServe blocks on the Impl's condition variable until shutdown or close
 * sets stopAccepting. Both of those go through beginShutdown, which marks the Shared flags, posts
 * the acceptor's close to the acceptor's own loop, and cancels stopping. shutdown then repeatedly
 * scans the connection table, closing idle and overdue fresh connections, until the table is empty
 * and the accept loop has ended. close ends every connection at once.
 */
#include "internal/http/server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/async/async.h"
#include "internal/http/connection.h"
#include "internal/http/diagnostics.h"
#include "internal/http/io_pool.h"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Holding shared by value keeps the Shared alive for as long as this loop runs.
async::Task<void> acceptLoop(std::shared_ptr<Shared> shared) {
  // A shutdown waits for this loop to end: until then an accepted socket
  // may still be on its way to the connection table.
  struct Ended {
    Shared& shared;
    // Runs on every exit of the coroutine, so accepting is cleared and shutdown's wait on changed
    // is woken.
    ~Ended() {
      {
        std::lock_guard lock(shared.mu);
        shared.accepting = false;
      }
      shared.changed.notify_all();
    }
  } ended{*shared};
  auto& acceptor = *shared->acceptor;
  std::chrono::milliseconds delay{0};
  for (;;) {
    // Each connection goes to the next loop, where it stays.
    asio::any_io_executor target = IoPool::instance().next().get_executor();
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(target, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Served even when the listener closed meanwhile (see startConnection).
      delay = std::chrono::milliseconds(0);
      startConnection(shared, std::move(socket));
      // The acceptor is closed only by the close posted to this same loop. Once it is closed, the
      // next accept is never started.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    // Out of descriptors or buffers: wait and try again rather than spin.
    delay = delay == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5)
                                                  : std::min(delay * 2, std::chrono::milliseconds(1000));
    report("http: Accept error: " + errorText(ec) + "; retrying in " + std::to_string(delay.count()) + "ms");
    shared->retryTimer->expires_after(delay);
    // stopAcceptingLocked cancels this timer, so a shutdown ends the wait early and the open check
    // below returns.
    co_await shared->retryTimer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!acceptor.is_open()) co_return;
  }
}

// When error is non-empty, the other fields are left at their defaults.
struct ListenAddress {
  std::string error;
  tcp::endpoint endpoint;
  bool anyHost = false;
  std::string display;  // the address as the bind error names it
};

ListenAddress resolveListenAddress(const std::string& address) {
  ListenAddress out;
  std::string host, port;
  // "[::1]:8080" gives host "::1" and port "8080". "[::1]" without a port is an error.
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) {
      out.error = "listen tcp: address " + address + ": missing ']' in address";
      return out;
    }
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      out.error = "listen tcp: address " + address + ": missing port in address";
      return out;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits the address, so "::1:80" leaves "::1" as the host, and the check below
    // rejects it.
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
      out.error = "listen tcp: address " + address + ": missing port in address";
      return out;
    }
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      out.error = "listen tcp: address " + address + ": too many colons in address";
      return out;
    }
  }

  unsigned long portNumber = 0;
  // Port 0 lets the system choose the port, which port() reports once bound.
  if (port.empty()) {
    portNumber = 0;
  } else if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More than five digits are mapped to 70000, so stoul cannot overflow and the range check
    // rejects them. "080" is read as 80.
    portNumber = port.size() > 5 ? 70000 : std::stoul(port);
    if (portNumber > 65535) {
      out.error = "listen tcp: address " + address + ": invalid port";
      return out;
    }
  } else {
    // A port named by a service name, such as "http", goes through the resolver. Any failure or
    // empty result is reported as an unknown port.
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve("localhost", port, tcp::resolver::numeric_host, ec);
    if (ec || results.empty()) {
      out.error = "listen tcp: lookup tcp/" + port + ": unknown port";
      return out;
    }
    portNumber = results.begin()->endpoint().port();
  }

  // An empty host listens on the IPv6 any address. listenAndServe then turns v6_only off, so IPv4
  // clients are accepted too.
  if (host.empty()) {
    out.anyHost = true;
    out.endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNumber));
    out.display = ":" + std::to_string(portNumber);
    return out;
  }
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) {
      out.error = "listen tcp: lookup " + host + ": no such host";
      return out;
    }
    // The first IPv4 result is preferred; if there is none, the first result is used.
    addr = results.begin()->endpoint().address();
    for (const auto& r : results) {
      if (r.endpoint().address().is_v4()) {
        addr = r.endpoint().address();
        break;
      }
    }
  }
  out.endpoint = tcp::endpoint(addr, static_cast<unsigned short>(portNumber));
  out.display = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(portNumber)
                             : addr.to_string() + ":" + std::to_string(portNumber);
  return out;
}

}  // namespace

// mu guards serving and stopAccepting for listenAndServe's lifetime. Shared::mu guards the
// connection table and the shutdown flags. port is atomic because other threads may read it.
struct Server::Impl {
  explicit Impl(ServerOptions options) : shared(std::make_shared<Shared>()), address(std::move(options.address)) {
    shared->handler = std::move(options.handler);
    shared->limits = options.limits;
    shared->tls = std::move(options.tls);
  }

  // Ends accepting: listenAndServe returns, the acceptor closes on its loop.
  void stopAcceptingLocked() {
    // Callers hold mu. The acceptor and timer are touched only on their own executor. If no
    // acceptor exists yet, listenAndServe sees stopAccepting after binding and returns without
    // serving.
    stopAccepting = true;
    cv.notify_all();
    if (!shared->acceptor) return;
    asio::post(shared->acceptor->get_executor(), [shared = shared] {
      boost::system::error_code ec;
      shared->acceptor->close(ec);
      shared->retryTimer->cancel();
    });
  }

  // Marks the server as shutting down (and closed, for close()) under the
  // lock new connections are registered under.
  void beginShutdown(bool closing) {
    {
      std::lock_guard lock(shared->mu);
      // These flags are set under the lock that startConnection registers under, so a connection
      // either sees closed or lands in the table that close() scans.
      shared->shuttingDown = true;
      if (closing) shared->closed = true;
    }
    {
      std::lock_guard lock(mu);
      if (!stopAccepting) stopAcceptingLocked();
    }
    // stopping is handed to each request as Request::stopping.
    shared->stopping->cancel();
  }

  // Returns strong references to live connections and drops expired entries from the table as it
  // goes.
  std::vector<std::shared_ptr<Conn>> connections() {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard lock(shared->mu);
    for (auto it = shared->conns.begin(); it != shared->conns.end();) {
      if (auto c = it->second.lock()) {
        out.push_back(std::move(c));
        ++it;
      } else {
        it = shared->conns.erase(it);
      }
    }
    return out;
  }

  std::shared_ptr<Shared> shared;
  std::string address;

  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
  bool stopAccepting = false;
  std::atomic<int> port{0};
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() {
  close();
  // Handlers refer to what their owner destroys after this Server. Closed
  // connections end their handlers through the request context; wait for
  // them (not on an I/O thread, whose own connections could not finish).
  if (async::onIoThread()) return;
  auto& shared = *impl_->shared;
  std::unique_lock lock(shared.mu);
  // live counts existing Sessions. The wait is bounded by the write limit, so a hung handler
  // cannot block destruction forever.
  shared.changed.wait_for(lock, shared.limits.write, [&] { return shared.live == 0; });
}

std::string Server::listenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // A second call, or one made after shutdown or close, returns kServerClosed without binding.
    if (s.stopAccepting || s.serving) return kServerClosed;
    s.serving = true;
  }
  ListenAddress la = resolveListenAddress(s.address);
  if (!la.error.empty()) return la.error;

  auto& loop = IoPool::instance().next();
  auto acceptor = std::make_unique<tcp::acceptor>(loop);
  boost::system::error_code ec;
  acceptor->open(la.endpoint.protocol(), ec);
  // With v6_only off, the IPv6 any socket also accepts IPv4 clients.
  if (!ec && la.anyHost) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (ec && la.anyHost) {
    // No IPv6 on this host: all IPv4 interfaces then.
    boost::system::error_code ignored;
    acceptor->close(ignored);
    la.endpoint = tcp::endpoint(tcp::v4(), la.endpoint.port());
    ec.clear();
    acceptor->open(tcp::v4(), ec);
  }
  if (ec) return "listen tcp " + la.display + ": socket: " + errorText(ec);
  // The result of setting reuse_address is not checked, because bind overwrites ec.
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(la.endpoint, ec);
  if (ec) return "listen tcp " + la.display + ": bind: " + errorText(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "listen tcp " + la.display + ": listen: " + errorText(ec);

  std::unique_lock lock(s.mu);
  // A shutdown may have arrived during the bind. In that case the new acceptor is destroyed
  // without ever serving.
  if (s.stopAccepting) return kServerClosed;
  s.port = acceptor->local_endpoint(ec).port();
  s.shared->retryTimer = std::make_unique<asio::steady_timer>(loop);
  s.shared->acceptor = std::move(acceptor);
  {
    std::lock_guard accepting(s.shared->mu);
    s.shared->accepting = true;
  }
  asio::co_spawn(loop, acceptLoop(s.shared), ignoreOutcome);
  // Returns once stopAccepting is set, even while the accept loop may still be winding down on its
  // own loop.
  s.cv.wait(lock, [&] { return s.stopAccepting; });
  return kServerClosed;
}

std::string Server::shutdown(const ctx::Ctx& deadline) {
  Impl& s = *impl_;
  s.beginShutdown(false);
  auto shared = s.shared;
  // When the deadline ends, the guard's callback wakes the wait below.
  ctx::CancelGuard wake(deadline, [shared] { shared->wake(); });
  for (;;) {
    auto conns = s.connections();
    // An empty table is not enough: until the accept loop ends, a socket it accepted may still be
    // on its way into the table.
    if (conns.empty()) {
      std::lock_guard lock(shared->mu);
      if (!shared->accepting) return "";
    }
    for (auto& c : conns) {
      auto p = c->phase.load();
      // Connections that are busy are left to finish. closeIfIdle checks the phase again on the
      // connection's own loop, since the phase may change before the post runs.
      if (p == Conn::Phase::idle || (p == Conn::Phase::fresh && Clock::now() - c->created > kFreshGrace))
        asio::post(c->executor(), [c] { c->closeIfIdle(); });
    }
    conns.clear();
    std::unique_lock lock(shared->mu);
    if (deadline && deadline->done()) return deadline->err();
    // Woken when a connection goes away or idle, or the deadline passes; the
    // period catches fresh connections outgrowing their grace.
    shared->changed.wait_for(lock, std::chrono::milliseconds(50));
    if (deadline && deadline->done()) return deadline->err();
  }
}

void Server::close() {
  Impl& s = *impl_;
  s.beginShutdown(true);
  // closeNow runs on each connection's own loop, where its socket and timers live.
  for (auto& c : s.connections()) asio::post(c->executor(), [c] { c->closeNow(); });
}

int Server::port() const { return impl_->port; }

}  // namespace quorvel::http
