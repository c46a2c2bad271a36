/*
 * Starts the HTTP server with a TLS context from agentTLSConfig and checks it with real TLS
 * clients on the loopback address. With a client CA, only clients presenting an accepted
 * certificate get through, and the handler sees the peer's common name. Refused handshakes are
 * reported on standard error, and without a CA any client is served. A client that leaves
 * mid-request cancels the request context, and bad certificate, key or CA files give fixed error
 * texts. Each server listens on port 0 and runs listenAndServe on its own thread. The test polls
 * until port() is nonzero, and after close() that call returns kServerClosed.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "internal/async/async.h"
#include "internal/http/server.h"
#include "tests/support/eventually.h"
#include "tests/support/pki.h"
#include "tests/support/stderr_file.h"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
using testsupport::Pki;
using testsupport::tlsGet;

using testsupport::StderrFile;

TEST(TlsTest, RequiredClientCertificate) {
  Pki pki("localhost");
  std::string err;
  // The third argument is the client CA file; giving one makes a client certificate required, and
  // err gets the reason when nothing is returned.
  auto tls = agentTLSConfig(pki.path("server.pem"), pki.path("server.key"), pki.path("ca.pem"), err);
  ASSERT_TRUE(tls) << err;

  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.tls = tls;
  o.handler = [](Response& w, Request& r) -> async::Task<void> {
    // Shows the client whether the request came over TLS and the peer's common name.
    w.body = (r.tls ? "tls " : "plain ") + r.tlsPeerCommonName;
    co_return;
  };
  Server server(std::move(o));
  // listenAndServe blocks until close(), so it runs on its own thread; serving.get() then waits
  // for it and yields its result.
  auto serving = std::async(std::launch::async, [&] { return server.listenAndServe(); });
  testsupport::eventually([&] { return server.port() != 0; }, 30s);
  ASSERT_NE(server.port(), 0);

  std::string body;
  // With the client identity the handshake succeeds, and its common name, node-1, reaches the
  // handler.
  EXPECT_EQ(tlsGet(server.port(), pki, "client", "/whoami", &body), 200);
  EXPECT_EQ(body, "tls node-1");

  {
    // log.text() is searched below for the server's handshake report, which goes to standard
    // error.
    StderrFile log;
    // With no certificate and with the rogue identity, the handshake is refused, and tlsGet
    // reports that as -1 instead of a status.
    EXPECT_EQ(tlsGet(server.port(), pki, "", "/whoami"), -1);
    EXPECT_EQ(tlsGet(server.port(), pki, "rogue", "/whoami"), -1);
    // The server reports after the client has seen the refusal.
    const std::string reported = "http: TLS handshake error from 127.0.0.1:";
    EXPECT_TRUE(testsupport::eventually([&] { return log.text().find(reported) != std::string::npos; }, 20s))
        << log.text();
  }

  server.close();
  EXPECT_EQ(serving.get(), kServerClosed);
}

TEST(TlsTest, WithoutClientCAAnyClientIsServed) {
  Pki pki("localhost");
  std::string err;
  // An empty CA path means no client certificate is asked for.
  auto tls = agentTLSConfig(pki.path("server.pem"), pki.path("server.key"), "", err);
  ASSERT_TRUE(tls) << err;
  // TLS 1.2 is the floor.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(tls->native_handle()), TLS1_2_VERSION);
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.tls = tls;
  o.handler = [](Response& w, Request& r) -> async::Task<void> {
    w.body = r.tlsPeerCommonName;
    co_return;
  };
  Server server(std::move(o));
  auto serving = std::async(std::launch::async, [&] { return server.listenAndServe(); });
  testsupport::eventually([&] { return server.port() != 0; }, 30s);
  // Starts as unset so the empty answer proves the handler ran and found no peer name.
  std::string body = "unset";
  EXPECT_EQ(tlsGet(server.port(), pki, "", "/whoami", &body), 200);
  EXPECT_EQ(body, "");
  server.close();
  serving.get();
}

TEST(TlsTest, ClientGoneCancelsRequestContext) {
  namespace asio = boost::asio;
  namespace ssl = boost::asio::ssl;
  Pki pki("localhost");
  std::string err;
  auto tls = agentTLSConfig(pki.path("server.pem"), pki.path("server.key"), "", err);
  ASSERT_TRUE(tls) << err;
  // A client that leaves with the TLS closing alert, and one that just drops
  // the connection.
  for (bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "dropped");
    // The handler fills this with the context's error when its wait ends; it is made anew each
    // round because a promise is set only once.
    std::promise<std::string> seen;
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.tls = tls;
    std::atomic<bool> waiting{false};
    o.handler = [&](Response&, Request& r) -> async::Task<void> {
      waiting = true;
      // A 30 s wait. The test allows only 20 s for the result, so it passes only if the cancelled
      // context ends the wait early.
      co_await async::sleepFor(r.ctx, 30s);
      seen.set_value(r.ctx->err());
    };
    Server server(std::move(o));
    auto serving = std::async(std::launch::async, [&] { return server.listenAndServe(); });
    testsupport::eventually([&] { return server.port() != 0; }, 30s);
    ASSERT_NE(server.port(), 0);
    {
      asio::io_context io;
      ssl::context client(ssl::context::tls_client);
      client.load_verify_file(pki.path("ca.pem"));
      client.set_verify_mode(ssl::verify_peer);
      ssl::stream<asio::ip::tcp::socket> stream(io, client);
      stream.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                                          static_cast<unsigned short>(server.port())));
      stream.handshake(ssl::stream_base::client);
      asio::write(stream, asio::buffer(std::string("GET /poll HTTP/1.1\r\nHost: t\r\n\r\n")));
      // Leaving only after the handler runs makes the departure land mid-request, not before the
      // request is read.
      EXPECT_TRUE(testsupport::eventually([&] { return waiting.load(); }, 20s));
      boost::system::error_code ec;
      if (notify) {
        // Sends the alert; the server's own is not awaited.
        stream.async_shutdown([](const boost::system::error_code&) {});
        // Runs the client loop briefly so the shutdown's write can go out before the socket is
        // closed.
        io.run_for(200ms);
      }
      stream.next_layer().close(ec);
    }
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fut.get(), ctx::kCanceled);
    server.close();
    EXPECT_EQ(serving.get(), kServerClosed);
  }
}

TEST(TlsTest, ConfigErrors) {
  Pki pki("localhost");
  // Text with no PEM block, used both as a certificate and as a client CA.
  std::ofstream(pki.path("empty.pem")) << "not a certificate\n";
  struct {
    std::string cert, key, ca, want;
  } cases[] = {
      {pki.path("missing.pem"), pki.path("server.key"), "",
       "load server cert: open " + pki.path("missing.pem") + ": no such file or directory"},
      {pki.path("empty.pem"), pki.path("server.key"), "",
       "load server cert: tls: failed to find any PEM data in certificate input"},
      {pki.path("server.pem"), pki.path("server.pem"), "",
       "load server cert: tls: failed to find any PEM data in key input"},
      {pki.path("server.pem"), pki.path("client.key"), "", "load server cert: tls: private key does not match public key"},
      {pki.path("server.pem"), pki.path("server.key"), pki.path("missing-ca.pem"),
       "read client CA: open " + pki.path("missing-ca.pem") + ": no such file or directory"},
      {pki.path("server.pem"), pki.path("server.key"), pki.path("empty.pem"), "client CA has no valid certificates"},
  };
  // Each bad input returns nothing and sets err to an exact message that names the failing stage
  // and the file or reason.
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(agentTLSConfig(c.cert, c.key, c.ca, err));
    EXPECT_EQ(err, c.want);
  }
}

}  // namespace
}  // namespace quorvel::http
