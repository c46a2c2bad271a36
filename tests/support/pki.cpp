/*
 * Builds a throwaway PKI by running the openssl command line in a fresh temporary directory, and
 * speaks one HTTPS GET against it. The constructor makes both CAs before the leaves, since each
 * leaf is signed with its issuer's .pem and .key. The directory is removed on destruction. tlsGet
 * trusts only ca.pem, presents a named leaf when given one, and maps any handshake, write or read
 * failure to -1.
 */
#include "tests/support/pki.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::testsupport {

namespace fs = std::filesystem;

Pki::Pki(const std::string& serverName) {
  // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable string.
  std::string dir = (fs::temp_directory_path() / "quorvel-pki.XXXXXX").string();
  if (!::mkdtemp(dir.data())) throw std::runtime_error("Pki: mkdtemp failed");
  dir_ = dir;
  ca("ca");
  ca("rogue-ca");
  leaf("server", "ca", serverName);
  leaf("client", "ca", "node-1");
  leaf("rogue", "rogue-ca", "intruder");
}

Pki::~Pki() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Pki::run(const std::string& cmd) {
  // ASSERT_EQ fails the running test and returns from run only, so the constructor goes on with
  // its next command regardless.
  ASSERT_EQ(std::system(("cd " + dir_.string() + " && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
}

void Pki::ca(const std::string& name) {
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=" + name +
      " -keyout " + name + ".key -out " + name + ".pem");
}

void Pki::leaf(const std::string& name, const std::string& issuer, const std::string& cn) {
  run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" + cn + " -keyout " + name +
      ".key -out " + name + ".csr");
  // -CAcreateserial lets the signing proceed without a serial file existing for that issuer yet.
  run("openssl x509 -req -days 2 -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
      ".key -CAcreateserial -out " + name + ".pem");
}

int tlsGet(int port, const Pki& pki, const std::string& clientName, const std::string& target, std::string* body,
           int maxVersion) {
  namespace asio = boost::asio;
  namespace ssl = boost::asio::ssl;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.load_verify_file(pki.path("ca.pem"));
  if (maxVersion) SSL_CTX_set_max_proto_version(ctx.native_handle(), maxVersion);
  if (!clientName.empty()) {
    ctx.use_certificate_chain_file(pki.path(clientName + ".pem"));
    ctx.use_private_key_file(pki.path(clientName + ".key"), ssl::context::pem);
  }
  ssl::stream<asio::ip::tcp::socket> stream(io, ctx);
  stream.next_layer().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  timeval tv{5, 0};
  // A five-second receive timeout keeps a server that never answers from hanging the handshake or
  // read forever.
  setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return -1;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  asio::write(stream, asio::buffer(req), ec);
  if (ec) return -1;
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buf, res, ec);
  if (ec) return -1;
  if (body) *body = res.body();
  return res.result_int();
}

}  // namespace quorvel::testsupport
