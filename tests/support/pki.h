#pragma once
// Throwaway certificates made with the openssl command line, and a TLS
// client that presents them.
#include <filesystem>
#include <string>

namespace quorvel::testsupport {

// A CA ("ca") with a server certificate ("server", common name
// `serverName`) and a client certificate ("client", CN node-1) signed by it,
// plus a client certificate ("rogue", CN intruder) from an unrelated CA
// ("rogue-ca"). Each is <name>.pem with its key in <name>.key, in a
// directory of its own that goes away with the object.
class Pki {
 public:
  explicit Pki(const std::string& serverName);
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  void run(const std::string& cmd);
  void ca(const std::string& name);
  void leaf(const std::string& name, const std::string& issuer, const std::string& cn);
  std::filesystem::path dir_;
};

// Sends one GET of `target` over TLS to 127.0.0.1:port, verifying the
// server against the test CA and presenting `clientName`'s certificate
// unless empty; `maxVersion` (e.g. TLS1_2_VERSION), when not 0, caps the
// protocol. Returns the status, or -1 when the server refused the
// connection at the TLS layer. Under TLS 1.3 the server's verdict on the
// client certificate arrives after the client's side of the handshake, so a
// refusal may surface only on the first read.
int tlsGet(int port, const Pki& pki, const std::string& clientName, const std::string& target,
           std::string* body = nullptr, int maxVersion = 0);

}  // namespace quorvel::testsupport
