/*
 * Builds a TLS server context with a TLS 1.2 floor, no renegotiation and server cipher preference.
 * It then loads a PEM certificate chain, with the first certificate as the leaf, loads a private
 * key that must match that leaf and, when a client CA file is named, requires and verifies client
 * certificates against it. On any failure it returns null and sets err to a message prefixed by
 * the step that failed.
 */
#include "internal/http/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/http/diagnostics.h"

namespace quorvel::http {

namespace ssl = boost::asio::ssl;

namespace {

bool readFile(const std::string& path, std::string& out, std::string& err) {
  // errno is cleared so that a stale value is never reported; when the stream leaves it at zero,
  // ENOENT or EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "open " + path + ": " + errnoText(errno ? errno : ENOENT);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    err = "read " + path + ": " + errnoText(errno ? errno : EIO);
    return false;
  }
  out = ss.str();
  return true;
}

struct PemBlock {
  std::string name;
  bool hasHeaders = false;
  std::string der;
};

// Collects each PEM block up to the first read that fails, which at the end of input always
// happens; the error queue is then cleared so that later OpenSSL checks do not see that expected
// failure.
std::vector<PemBlock> pemBlocks(const std::string& text) {
  std::vector<PemBlock> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    // hasHeaders is true only for a non-null, non-empty header section, such as that of an
    // encrypted block.
    out.push_back({name, header && *header, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

X509* parseCertificate(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // Returns null on malformed DER.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  return cert;
}

}  // namespace

std::shared_ptr<ssl::context> agentTLSConfig(const std::string& certFile, const std::string& keyFile,
                                             const std::string& clientCAFile, std::string& err) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);

  std::string certPem, keyPem, cause;
  if (!readFile(certFile, certPem, cause) || !readFile(keyFile, keyPem, cause)) {
    err = "load server cert: " + cause;
    return nullptr;
  }
  std::vector<X509*> chain;
  for (const auto& block : pemBlocks(certPem)) {
    // Blocks of other types are skipped, but one malformed certificate fails the whole load after
    // freeing those already parsed.
    if (block.name != "CERTIFICATE") continue;
    X509* cert = parseCertificate(block.der);
    if (!cert) {
      for (auto* c : chain) X509_free(c);
      err = "load server cert: x509: malformed certificate";
      return nullptr;
    }
    chain.push_back(cert);
  }
  if (chain.empty()) {
    err = "load server cert: tls: failed to find any PEM data in certificate input";
    return nullptr;
  }
  bool ok = SSL_CTX_use_certificate(native, chain[0]) == 1;
  // SSL_CTX_use_certificate keeps its own reference, so the leaf is freed whether or not it
  // succeeded.
  X509_free(chain[0]);
  // After the first failure, every remaining certificate is freed without being added.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // add0 takes ownership on success.
    if (ok && SSL_CTX_add0_chain_cert(native, chain[i]) == 1) continue;
    X509_free(chain[i]);
    ok = false;
  }
  if (!ok) {
    ERR_clear_error();
    err = "load server cert: tls: failed to load certificate";
    return nullptr;
  }

  bool keyFound = false;
  // Accepts "PRIVATE KEY" or any name ending in " PRIVATE KEY" (for example "EC PRIVATE KEY"), so
  // that a key file without one gets its own message before parsing.
  for (const auto& block : pemBlocks(keyPem)) {
    if (block.name == "PRIVATE KEY" ||
        (block.name.size() > 12 && block.name.compare(block.name.size() - 12, 12, " PRIVATE KEY") == 0))
      keyFound = true;
  }
  if (!keyFound) {
    err = "load server cert: tls: failed to find any PEM data in key input";
    return nullptr;
  }
  BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  // The empty passphrase keeps OpenSSL from prompting on a terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(keyBio);
  if (!key) {
    ERR_clear_error();
    err = "load server cert: tls: failed to parse private key";
    return nullptr;
  }
  // The check compares the key with the leaf certificate set above.
  ok = SSL_CTX_use_PrivateKey(native, key) == 1 && SSL_CTX_check_private_key(native) == 1;
  EVP_PKEY_free(key);
  if (!ok) {
    ERR_clear_error();
    err = "load server cert: tls: private key does not match public key";
    return nullptr;
  }

  if (!clientCAFile.empty()) {
    std::string caPem;
    if (!readFile(clientCAFile, caPem, cause)) {
      err = "read client CA: " + cause;
      return nullptr;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    int roots = 0;
    for (const auto& block : pemBlocks(caPem)) {
      // Unlike the server chain, blocks with headers or bad DER are skipped silently; only a count
      // of zero usable roots fails.
      if (block.name != "CERTIFICATE" || block.hasHeaders) continue;
      X509* cert = parseCertificate(block.der);
      if (!cert) continue;
      if (X509_STORE_add_cert(store, cert) == 1) {
        ++roots;
        SSL_CTX_add_client_CA(native, cert);  // named in the certificate request
      }
      // The store and the CA name list hold their own references, so the local copy is freed
      // either way.
      X509_free(cert);
      ERR_clear_error();
    }
    if (roots == 0) {
      err = "client CA has no valid certificates";
      return nullptr;
    }
    // Handshakes without a client certificate now fail.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return context;
}

}  // namespace quorvel::http
