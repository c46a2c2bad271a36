#pragma once
// One HTTP/1.1 server on one TCP address (optionally TLS), with the limits
// every listener of the control plane shares.
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/ctx/context.h"
#include "internal/http/message.h"

namespace quorvel::http {

struct Limits {
  std::chrono::seconds readHeader{10};
  std::chrono::seconds readRequest{30};
  std::chrono::seconds write{35};
  std::chrono::seconds idle{60};
  std::size_t maxHeaderBytes = 1 << 20;
  // Request bodies are read whole before the handler runs. Handlers enforce
  // their own, smaller limits (JSON bodies: 1 MiB; zip uploads: 65 MiB) and
  // must see an oversized body to answer with their own message, so this cap
  // only bounds memory: a larger body is answered 413 and the connection
  // closed.
  std::size_t maxBodyBytes = std::size_t{128} << 20;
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
  // Destroy a Server only after listenAndServe has returned. Handlers still
  // running then may finish later; their answers are dropped.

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
