#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "internal/http/server.h"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A throwaway CA with a server certificate and a client certificate signed
// by it, plus a client certificate from an unrelated CA.
class Pki {
 public:
  Pki() {
    dir_ = fs::temp_directory_path() / ("quorvel-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    ca("ca");
    ca("rogue-ca");
    leaf("server", "ca", "localhost");
    leaf("client", "ca", "node-1");
    leaf("rogue", "rogue-ca", "intruder");
    std::ofstream(path("empty.pem")) << "not a certificate\n";
  }
  ~Pki() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  void run(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd " + dir_.string() + " && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }
  void ca(const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
        " -keyout " + name + ".key -out " + name + ".pem");
  }
  void leaf(const std::string& name, const std::string& issuer, const std::string& cn) {
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn + " -keyout " +
        name + ".key -out " + name + ".csr");
    run("openssl x509 -req -days 2 -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
        ".key -CAcreateserial -out " + name + ".pem");
  }
  fs::path dir_;
};

// Connects over TLS, optionally with a client certificate, and sends one
// request; returns the status, or -1 when the server refused the
// connection at the TLS layer.
int tlsGet(int port, const Pki& pki, const std::string& clientName, std::string* body = nullptr) {
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.load_verify_file(pki.path("ca.pem"));
  if (!clientName.empty()) {
    ctx.use_certificate_chain_file(pki.path(clientName + ".pem"));
    ctx.use_private_key_file(pki.path(clientName + ".key"), ssl::context::pem);
  }
  ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  timeval tv{5, 0};
  setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return -1;
  std::string req = "GET /whoami HTTP/1.1\r\nHost: localhost\r\n\r\n";
  asio::write(stream, asio::buffer(req), ec);
  if (ec) return -1;
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buf, res, ec);
  if (ec) return -1;
  if (body) *body = res.body();
  return res.result_int();
}

TEST(TlsTest, RequiredClientCertificate) {
  Pki pki;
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
  EXPECT_EQ(tlsGet(server.port(), pki, "client", &body), 200);
  EXPECT_EQ(body, "tls node-1");

  testing::internal::CaptureStderr();
  EXPECT_EQ(tlsGet(server.port(), pki, ""), -1);
  EXPECT_EQ(tlsGet(server.port(), pki, "rogue"), -1);
  std::this_thread::sleep_for(200ms);  // the server reports after the client has seen the refusal
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << log;

  server.close();
  EXPECT_EQ(serving.get(), kServerClosed);
}

TEST(TlsTest, WithoutClientCAAnyClientIsServed) {
  Pki pki;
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
  EXPECT_EQ(tlsGet(server.port(), pki, "", &body), 200);
  EXPECT_EQ(body, "");
  server.close();
  serving.get();
}

TEST(TlsTest, ConfigErrors) {
  Pki pki;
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
