#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "internal/http/server.h"
#include "tests/support/pki.h"

namespace quorvel::http {
namespace {

using namespace std::chrono_literals;
using testsupport::Pki;
using testsupport::tlsGet;

TEST(TlsTest, RequiredClientCertificate) {
  Pki pki("localhost");
  std::string err;
  auto tls = agentTLSConfig(pki.path("server.pem"), pki.path("server.key"), pki.path("ca.pem"), err);
  ASSERT_TRUE(tls) << err;

  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.tls = tls;
  o.handler = [](Response& w, Request& r) { w.body = (r.tls ? "tls " : "plain ") + r.tlsPeerCommonName; };
  Server server(std::move(o));
  auto serving = std::async(std::launch::async, [&] { return server.listenAndServe(); });
  for (int i = 0; i < 500 && server.port() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(server.port(), 0);

  std::string body;
  EXPECT_EQ(tlsGet(server.port(), pki, "client", "/whoami", &body), 200);
  EXPECT_EQ(body, "tls node-1");

  testing::internal::CaptureStderr();
  EXPECT_EQ(tlsGet(server.port(), pki, "", "/whoami"), -1);
  EXPECT_EQ(tlsGet(server.port(), pki, "rogue", "/whoami"), -1);
  std::this_thread::sleep_for(200ms);  // the server reports after the client has seen the refusal
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << log;

  server.close();
  EXPECT_EQ(serving.get(), kServerClosed);
}

TEST(TlsTest, WithoutClientCAAnyClientIsServed) {
  Pki pki("localhost");
  std::string err;
  auto tls = agentTLSConfig(pki.path("server.pem"), pki.path("server.key"), "", err);
  ASSERT_TRUE(tls) << err;
  // TLS 1.2 is the floor.
  EXPECT_EQ(SSL_CTX_get_min_proto_version(tls->native_handle()), TLS1_2_VERSION);
  ServerOptions o;
  o.address = "127.0.0.1:0";
  o.tls = tls;
  o.handler = [](Response& w, Request& r) { w.body = r.tlsPeerCommonName; };
  Server server(std::move(o));
  auto serving = std::async(std::launch::async, [&] { return server.listenAndServe(); });
  for (int i = 0; i < 500 && server.port() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::string body = "unset";
  EXPECT_EQ(tlsGet(server.port(), pki, "", "/whoami", &body), 200);
  EXPECT_EQ(body, "");
  server.close();
  serving.get();
}

TEST(TlsTest, ConfigErrors) {
  Pki pki("localhost");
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
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(agentTLSConfig(c.cert, c.key, c.ca, err));
    EXPECT_EQ(err, c.want);
  }
}

}  // namespace
}  // namespace quorvel::http
