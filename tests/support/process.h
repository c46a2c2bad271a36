#pragma once
// Starts the real server binary as a child process with a chosen
// environment, and collects what it writes.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/outbound.h"

namespace quorvel::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// The three listeners of one server process, each on its own free port.
struct ListenerPorts {
  int pub = freePort();
  int internal = freePort();
  int noc = freePort();
  // DATABASE_URL and the three binds on 127.0.0.1, as the server reads them,
  // and a metrics collection period that outlasts any test (process.cpp).
  std::map<std::string, std::string> env(const std::string& databaseURL) const;
  // The same, plus production mode (no cache of API keys: every request
  // with one reads the database) and values that only satisfy
  // production's start-up checks.
  std::map<std::string, std::string> productionEnv(const std::string& databaseURL) const;
  // Base URLs of the public, internal and NOC listeners, in that order.
  std::vector<std::string> urls() const;
};

class ServerProcess {
 public:
  // Runs `binary` (default: the built quorvel-api) with exactly `env` as its
  // environment (PATH and TZ are added unless given).
  explicit ServerProcess(std::map<std::string, std::string> env, std::string binary = "");
  // The server with the peers and outbound limits given: the built binary
  // when they are a deployment's, else the tests' entry of the same process
  // (tests/cmd/server_entry.cpp) told them on its command line.
  ServerProcess(std::map<std::string, std::string> env, const config::Outbound& outbound);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit status (or -signal); nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  // What the server has written so far: each of these first takes what is
  // still in its pipes, so a record written before the call (before the
  // answer of a request, say) is always in it. A record the server writes
  // in its own time may still be to come: wait for it (below), and call
  // something absent only once a later record, or the exit, shows the
  // server got past the point where it would have been written.
  std::vector<std::string> stdoutLines();
  std::string stderrText();
  // Every stdout line parsed as JSON (lines that are not JSON are skipped).
  std::vector<nlohmann::json> records();
  // Waits for a JSON stdout record whose "msg" equals msg; returns it.
  std::optional<nlohmann::json> waitForRecord(const std::string& msg, std::chrono::milliseconds timeout);
  // Waits for a whole line of standard error that contains needle; returns
  // that line (without its newline).
  std::optional<std::string> waitForStderr(const std::string& needle, std::chrono::milliseconds timeout);

 private:
  struct Stream {
    int fd = -1;
    bool ended = false;  // end of file read; the reader thread closes fd
  };
  void start(std::map<std::string, std::string> env, std::string binary, const std::vector<std::string>& args);
  void readLoop(Stream& stream, bool isStdout);
  // Takes what the pipe holds now; false once it has ended. Holding mu_.
  bool takeLocked(Stream& stream, bool isStdout);
  void drainLocked();
  // Waits, bounded, until found (called holding mu_) holds or the output
  // has ended; found's last answer.
  bool waitUntil(const std::function<bool()>& found, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  Stream outStream_, errStream_;
  std::vector<std::string> out_;
  std::string partialOut_;
  std::string err_;
  int streamsEnded_ = 0;
  std::thread outReader_, errReader_;
};

// A plain HTTP exchange for tests.
struct HttpResult {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string error;  // transport failure, empty otherwise
  std::string header(const std::string& name) const;
  nlohmann::json json() const;
  // The text under "error" of a JSON error answer; "" for any other body.
  std::string errorText() const;
};
// The "error" text of a JSON error answer, empty when there is none.
std::string errorOf(const HttpResult& res);

// A loopback address no earlier call of this process returned (127.3.x.y),
// to send from: a server that limits by client address sees each as a
// client of its own.
std::string freshLoopbackSource();
// localAddress, when given, is the loopback address to send from (e.g.
// "127.0.0.7"): a server that keys limits on the client address sees each
// one as a client of its own.
HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "", long timeoutMs = 10000, const std::string& localAddress = "");

// Client side of TLS for an https:// URL: the CA to verify the server
// against and, when set, the client certificate and key to present.
struct ClientTLS {
  std::string caFile;
  std::string certFile;
  std::string keyFile;
};
HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                       long timeoutMs, const ClientTLS& tls);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool waitForPort(int port, std::chrono::milliseconds timeout);

// How long a test gives the server to get through its start (migrations
// included), whether it then serves or gives up: far more than that takes,
// so that only a server that never gets there fails the wait, however busy
// the machine is.
inline constexpr std::chrono::seconds kServerStartLimit{120};

// Waits until the server is serving: its "control plane listening" record
// (written before the listeners bind) and then all three ports accepting,
// all within timeout.
::testing::AssertionResult waitServing(ServerProcess& proc, const ListenerPorts& ports,
                                       std::chrono::milliseconds timeout = kServerStartLimit);

}  // namespace quorvel::testsupport
