#include "tests/support/process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/outbound_args.h"

namespace quorvel::testsupport {

namespace {

// Whether nothing is bound to 127.0.0.1:port right now (port 0: the kernel
// picks one); the port taken, or -1.
int tryBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

// Ports below the kernel's ephemeral range (32768 and up on Linux): a port
// from that range can be taken as the source port of some outgoing connection
// of a parallel test between this check and the server's bind, and the server
// then fails to start. Each process starts at its own offset and never hands
// out a port twice.
int freePort() {
  constexpr int kLow = 20000, kHigh = 32700;
  static std::atomic<int> next{kLow + static_cast<int>((::getpid() * 7919L) % (kHigh - kLow))};
  for (int tries = 0; tries < kHigh - kLow; ++tries) {
    int candidate = next.fetch_add(1);
    candidate = kLow + (candidate - kLow) % (kHigh - kLow);
    if (int port = tryBind(candidate); port > 0) return port;
  }
  int port = tryBind(0);
  if (port < 0) throw std::runtime_error("freePort: bind failed");
  return port;
}

std::map<std::string, std::string> ListenerPorts::env(const std::string& databaseURL) const {
  // The metrics collector runs its first cycle at start, on a database with
  // nothing to scrape yet, and then not again within a test: a test's
  // servers must not reach a deployment's gateway port, nor the addresses
  // its nodes report. Tests of the collector set their own period and tell
  // the server where their fake peers are.
  return {{"DATABASE_URL", databaseURL},
          {"HTTP_BIND", "127.0.0.1:" + std::to_string(pub)},
          {"INTERNAL_BIND", "127.0.0.1:" + std::to_string(internal)},
          {"NOC_BIND", "127.0.0.1:" + std::to_string(noc)},
          {"METRICS_COLLECT_INTERVAL", "8760h"}};
}

std::map<std::string, std::string> ListenerPorts::productionEnv(const std::string& databaseURL) const {
  auto out = env(databaseURL);
  out["QUORVEL_ENV"] = "prod";
  out["BOOTSTRAP_API_KEY"] = "test-bootstrap-key-0123456789abcdef";
  out["GATEWAY_TOKEN"] = "test-gateway-token";
  out["AGENT_INSTALL_TOKEN"] = "test-install-token";
  out["QUORVEL_VM_NETWORK_POOL"] = "10.240.0.0/16";
  out["QUORVEL_VM_NODE_SUBNETS"] = R"({"test-node":"10.240.1.0/24"})";
  out["QUORVEL_REGISTRY_HMAC_KEY"] = "test-registry-hmac-key";
  out["QUORVEL_MASTER_KEY"] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  return out;
}

std::vector<std::string> ListenerPorts::urls() const {
  return {"http://127.0.0.1:" + std::to_string(pub), "http://127.0.0.1:" + std::to_string(internal),
          "http://127.0.0.1:" + std::to_string(noc)};
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // Tried at least once, however little time is left.
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

::testing::AssertionResult waitServing(ServerProcess& proc, const ListenerPorts& ports,
                                       std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  if (!proc.waitForRecord("control plane listening", timeout)) {
    return ::testing::AssertionFailure() << "never listening: " << proc.stderrText();
  }
  for (int port : {ports.pub, ports.internal, ports.noc}) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!waitForPort(port, std::max(left, std::chrono::milliseconds(0)))) {
      return ::testing::AssertionFailure() << "port " << port << " closed";
    }
  }
  return ::testing::AssertionSuccess();
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env, std::string binary) {
  start(std::move(env), binary.empty() ? QUORVEL_API_BIN : std::move(binary), {});
}

ServerProcess::ServerProcess(std::map<std::string, std::string> env, const config::Outbound& outbound) {
  if (outbound == config::Outbound{}) {
    start(std::move(env), QUORVEL_API_BIN, {});
  } else {
    start(std::move(env), QUORVEL_SERVER_ENTRY_BIN, outboundArgs(outbound));
  }
}

void ServerProcess::start(std::map<std::string, std::string> env, std::string binary,
                          const std::vector<std::string>& args) {
  env.emplace("PATH", "/usr/local/bin:/usr/bin:/bin");
  env.emplace("TZ", "UTC");
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Built before the fork: the child only calls what is safe after one.
  std::vector<char*> argv = {binary.data()};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Close-on-exec, so that no other child this process starts meanwhile
  // holds a write end open past the server's exit; dup2 clears it on the
  // child's own standard output and error.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The test process may block signals; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    ::execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Read without blocking, under mu_: by the reader threads as data comes,
  // and by every look at the output, which so takes all the server wrote
  // before it even when a reader thread has not woken yet.
  for (int fd : {outPipe[0], errPipe[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  outStream_.fd = outPipe[0];
  errStream_.fd = errPipe[0];
  outReader_ = std::thread([this] { readLoop(outStream_, true); });
  errReader_ = std::thread([this] { readLoop(errStream_, false); });
}

ServerProcess::~ServerProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

bool ServerProcess::takeLocked(Stream& stream, bool isStdout) {
  char buf[4096];
  bool took = false;
  while (!stream.ended) {
    ssize_t n = ::read(stream.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // Only the reader thread closes the descriptor: closed here, its
      // number could be reused by then and its poll would wait on another file.
      stream.ended = true;
      ++streamsEnded_;
      took = true;
      break;
    }
    took = true;
    if (isStdout) {
      partialOut_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partialOut_.find('\n')) != std::string::npos) {
        out_.push_back(partialOut_.substr(0, nl));
        partialOut_.erase(0, nl + 1);
      }
    } else {
      err_.append(buf, static_cast<size_t>(n));
    }
  }
  if (took) cv_.notify_all();
  return !stream.ended;
}

void ServerProcess::drainLocked() {
  takeLocked(outStream_, true);
  takeLocked(errStream_, false);
}

void ServerProcess::readLoop(Stream& stream, bool isStdout) {
  for (;;) {
    pollfd ready{stream.fd, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    std::lock_guard lock(mu_);
    if (!takeLocked(stream, isStdout)) break;
  }
  std::lock_guard lock(mu_);
  if (!stream.ended) {
    stream.ended = true;
    ++streamsEnded_;
    cv_.notify_all();
  }
  ::close(stream.fd);
}

void ServerProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // Everything the child wrote is read before the caller looks at it:
      // at once, unless a child of its own still holds the pipes.
      std::unique_lock lock(mu_);
      drainLocked();
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return streamsEnded_ == 2; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> ServerProcess::stdoutLines() {
  std::lock_guard lock(mu_);
  drainLocked();
  return out_;
}

std::string ServerProcess::stderrText() {
  std::lock_guard lock(mu_);
  drainLocked();
  return err_;
}

std::vector<nlohmann::json> ServerProcess::records() {
  std::vector<nlohmann::json> out;
  for (const auto& line : stdoutLines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

bool ServerProcess::waitUntil(const std::function<bool()>& found, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  drainLocked();
  for (;;) {
    if (found()) return true;
    if (streamsEnded_ == 2) return false;  // the server wrote its last
    if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
      drainLocked();
      return found();
    }
  }
}

std::optional<nlohmann::json> ServerProcess::waitForRecord(const std::string& msg, std::chrono::milliseconds timeout) {
  std::optional<nlohmann::json> record;
  size_t seen = 0;
  waitUntil(
      [&] {
        for (; seen < out_.size(); ++seen) {
          auto j = nlohmann::json::parse(out_[seen], nullptr, false);
          if (!j.is_discarded() && j.is_object() && j.value("msg", "") == msg) {
            record = std::move(j);
            return true;
          }
        }
        return false;
      },
      timeout);
  return record;
}

std::optional<std::string> ServerProcess::waitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::optional<std::string> line;
  waitUntil(
      [&] {
        const size_t at = err_.find(needle);
        if (at == std::string::npos) return false;
        const size_t newline = err_.rfind('\n', at);
        const size_t begin = newline == std::string::npos ? 0 : newline + 1;
        size_t end = err_.find('\n', at);
        // The rest of the line may still be in the pipe.
        if (end == std::string::npos && !errStream_.ended) return false;
        if (end == std::string::npos) end = err_.size();
        line = err_.substr(begin, end - begin);
        return true;
      },
      timeout);
  return line;
}

std::string HttpResult::header(const std::string& name) const {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto it = headers.find(lower);
  return it == headers.end() ? "" : it->second;
}

nlohmann::json HttpResult::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpResult::errorText() const {
  auto j = json();
  return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
}

std::string freshLoopbackSource() {
  static std::atomic<int> next{0};
  const int n = next++;
  return "127.3." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 2);
}

namespace {

size_t onBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    static_cast<std::multimap<std::string, std::string>*>(out)->emplace(name, value);
  }
  return size * n;
}

}  // namespace

namespace {

HttpResult perform(const std::string& method, const std::string& url,
                   const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                   long timeoutMs, const std::string& localAddress, const ClientTLS* tls) {
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == 0; }();
  (void)init;
  HttpResult result;
  CURL* curl = curl_easy_init();
  // One round trip per request: no "Expect: 100-continue" pause before a
  // large body (the server's handling of it has tests of its own).
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  // "host!" makes curl take the text as an address, never an interface name.
  const std::string source = "host!" + localAddress;
  if (!localAddress.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, source.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (tls) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, tls->caFile.c_str());
    if (!tls->certFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, tls->certFile.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, tls->keyFile.c_str());
    }
  }
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    result.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace

HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                       long timeoutMs, const std::string& localAddress) {
  return perform(method, url, headers, body, timeoutMs, localAddress, nullptr);
}

HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                       long timeoutMs, const ClientTLS& tls) {
  return perform(method, url, headers, body, timeoutMs, "", &tls);
}

std::string errorOf(const HttpResult& res) { return res.errorText(); }

}  // namespace quorvel::testsupport
