#pragma once
// One HTTP/1.1 server on one TCP address (optionally TLS), with the limits
// every listener of the control plane shares.
//
// Every Server of the process is served by one set of I/O threads, one per
// core, started with the first listener. A connection stays on one of them
// for its whole life, and so does every handler coroutine of its requests:
// handlers must never block (see internal/async/async.h).
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/ctx/context.h"
#include "internal/http/message.h"

namespace quorvel::http {

struct Limits {
  // From the first byte of a request to the end of its header.
  std::chrono::seconds readHeader{10};
  // From the first byte of a request to the end of its body; a body read
  // past it fails. Bodies are read as the handler asks for them, so no cap
  // on their size lives here: handlers read under their own limits.
  std::chrono::seconds readRequest{30};
  // From the end of the header to the end of the answer. The request's
  // context ends a moment earlier, its answer's context right at it: see
  // kAnswerReserve in session.cpp.
  std::chrono::seconds write{35};
  // Between requests on a kept-alive connection.
  std::chrono::seconds idle{60};
  std::size_t maxHeaderBytes = 1 << 20;
};

struct ServerOptions {
  std::string address;  // "host:port", ":port" for all interfaces
  HandlerFunc handler;
  Limits limits;
  // Set for TLS; the context carries certificates and client-certificate policy.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// The text Go's servers return once Shutdown or Close has been called.
inline constexpr const char* kServerClosed = "http: Server closed";

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves; blocks until the server is shut down or closed (then
  // returns kServerClosed) or fails (bind error text, e.g.
  // "listen tcp :8080: bind: address already in use").
  std::string listenAndServe();
  // Stops accepting, closes idle connections and waits for requests in
  // flight; returns "" once none is busy, or the context's error first.
  std::string shutdown(const ctx::Ctx& deadline);
  // Closes the listener and every connection at once.
  void close();
  // The bound port, once listening (0 before).
  int port() const;
  // Destroy a Server only after listenAndServe has returned. Destruction
  // closes what is still open and waits, up to the write limit, for the
  // handlers still running to return (their answers are dropped), so that
  // what they refer to may go right after.

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The internal listener's TLS: the certificate chain and key in PEM files,
// TLS 1.2 or later, and, when clientCAFile is not empty, a verified client
// certificate from one of the PEM bundle's roots required on every
// connection. Returns null with err set ("load server cert: ...",
// "read client CA: ...", "client CA has no valid certificates").
std::shared_ptr<boost::asio::ssl::context> agentTLSConfig(const std::string& certFile,
                                                          const std::string& keyFile,
                                                          const std::string& clientCAFile,
                                                          std::string& err);

}  // namespace quorvel::http
