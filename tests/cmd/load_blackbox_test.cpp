// The server under many connections and under requests that wait on the
// database, seen from outside: neither costs it a thread, and requests held
// up by a stalled database are all answered once it moves again.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::ServerProcess;

// Few connections, so that requests queue for them as they would in a busy
// production server, and the pool is full after a short warm-up.
constexpr int kPoolConns = 8;

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP relay between the server and PostgreSQL that can stop moving bytes
// while keeping every socket open: to the server the database looks alive
// but silent, the way an overloaded or partitioned one does.
class PausableProxy {
 public:
  explicit PausableProxy(int upstreamPort) : upstream_(upstreamPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 512) != 0) {
      throw std::runtime_error("proxy: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    setNonBlocking(listen_);
    if (::pipe(wake_) != 0) throw std::runtime_error("proxy: pipe");
    thread_ = std::thread([this] { run(); });
  }
  ~PausableProxy() {
    stop_ = true;
    wake();
    thread_.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  PausableProxy(const PausableProxy&) = delete;
  PausableProxy& operator=(const PausableProxy&) = delete;

  int port() const { return port_; }
  // New connections are still accepted and dialled upstream while paused;
  // only their bytes wait.
  void pause() {
    paused_ = true;
    wake();
  }
  void resume() {
    paused_ = false;
    wake();
  }

 private:
  struct Link {
    int client = -1, server = -1;
    std::string toServer, toClient;
    bool dead = false;
  };

  void wake() {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
  }

  // Moves what `from` has into `buffer`; false once `from` is closed or failed.
  static bool pull(int from, std::string& buffer) {
    char chunk[65536];
    ssize_t n = ::recv(from, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }
  static bool push(int to, std::string& buffer) {
    ssize_t n = ::send(to, buffer.data(), buffer.size(), MSG_NOSIGNAL);
    if (n > 0) {
      buffer.erase(0, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }

  void run() {
    std::vector<Link> links;
    while (!stop_) {
      const bool paused = paused_;
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      // While paused the links are left out of the poll set altogether: a
      // hung-up socket would otherwise report POLLHUP over and over.
      if (!paused) {
        for (const auto& l : links) {
          fds.push_back({l.client, static_cast<short>((l.toServer.empty() ? POLLIN : 0) | (l.toClient.empty() ? 0 : POLLOUT)), 0});
          fds.push_back({l.server, static_cast<short>((l.toClient.empty() ? POLLIN : 0) | (l.toServer.empty() ? 0 : POLLOUT)), 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 100) < 0) continue;
      if (fds[0].revents) {
        char drain[64];
        (void)!::read(wake_[0], drain, sizeof drain);
      }
      if (!paused) {
        for (size_t i = 0; i < links.size(); ++i) {
          Link& l = links[i];
          const short c = fds[2 + 2 * i].revents, s = fds[3 + 2 * i].revents;
          if ((c & (POLLIN | POLLHUP | POLLERR)) && l.toServer.empty() && !pull(l.client, l.toServer)) l.dead = true;
          if ((s & (POLLIN | POLLHUP | POLLERR)) && l.toClient.empty() && !pull(l.server, l.toClient)) l.dead = true;
          if ((c & POLLOUT) && !push(l.client, l.toClient)) l.dead = true;
          if ((s & POLLOUT) && !push(l.server, l.toServer)) l.dead = true;
        }
        std::erase_if(links, [](const Link& l) {
          if (!l.dead) return false;
          ::close(l.client);
          ::close(l.server);
          return true;
        });
      }
      if (fds[1].revents & POLLIN) {
        for (int fd; (fd = ::accept(listen_, nullptr, nullptr)) >= 0;) {
          int up = dialLoopback(upstream_);
          if (up < 0) {
            ::close(fd);
            continue;
          }
          setNonBlocking(fd);
          setNonBlocking(up);
          links.push_back(Link{fd, up, {}, {}, false});
        }
      }
    }
    for (const auto& l : links) {
      ::close(l.client);
      ::close(l.server);
    }
  }

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> paused_{false}, stop_{false};
  std::thread thread_;
};

// One HTTP/1.1 request on a connection of its own, and its answer as it
// arrives. Many of these are driven together by `pump`.
struct Exchange {
  int fd = -1;
  std::string received;
  int status = 0;
  std::string body;
  bool done = false;
  std::string error;  // set when the connection failed or closed early

  ~Exchange() {
    if (fd >= 0) ::close(fd);
  }
  Exchange() = default;
  Exchange(Exchange&& o) noexcept
      : fd(std::exchange(o.fd, -1)), received(std::move(o.received)), status(o.status), body(std::move(o.body)),
        done(o.done), error(std::move(o.error)) {}

  void start(int port, const std::string& request) {
    fd = dialLoopback(port);
    if (fd < 0) {
      done = true;
      error = "connect failed";
      return;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      done = true;
      error = "send failed";
      return;
    }
    setNonBlocking(fd);
  }

  // Takes what the socket has; an answer is whole once its Content-Length
  // worth of body is in.
  void onReadable() {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      done = true;
      error = "connection closed before a whole answer";
      return;
    }
    received.append(chunk, static_cast<size_t>(n));
    const auto end = received.find("\r\n\r\n");
    if (end == std::string::npos) return;
    if (received.rfind("HTTP/1.1 ", 0) != 0 || received.size() < 12) {
      done = true;
      error = "not an HTTP/1.1 answer: " + received.substr(0, 40);
      return;
    }
    status = std::stoi(received.substr(9, 3));
    std::string head = received.substr(0, end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) {
      done = true;
      error = "answer without Content-Length";
      return;
    }
    const size_t length = std::stoul(head.substr(at + 17));
    if (received.size() - end - 4 < length) return;
    body = received.substr(end + 4, length);
    done = true;
  }
};

// Reads every unfinished exchange until all are done or `until` passes.
void pump(std::vector<Exchange>& exchanges, Clock::time_point until) {
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Exchange*> waiting;
    for (auto& x : exchanges) {
      if (x.done) continue;
      fds.push_back({x.fd, POLLIN, 0});
      waiting.push_back(&x);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (waiting.empty() || left <= 0) return;
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents) waiting[i]->onReadable();
    }
  }
}

std::vector<Exchange> startMany(int n, int port, const std::string& request) {
  std::vector<Exchange> out(static_cast<size_t>(n));
  for (auto& x : out) x.start(port, request);
  return out;
}

// Lines like "400 x 200" for the statuses and errors seen, for messages.
std::string outcomes(const std::vector<Exchange>& exchanges) {
  std::map<std::string, int> counts;
  for (const auto& x : exchanges) {
    ++counts[!x.done ? "unanswered" : !x.error.empty() ? x.error : std::to_string(x.status)];
  }
  std::string out;
  for (const auto& [what, n] : counts) out += std::to_string(n) + " x " + what + "; ";
  return out;
}

long threadCount(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) ++n;
  return n;
}

// A value as libpq's key/value form quotes it.
std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  return out + "'";
}

// The test database's connection string, sent through the proxy instead.
std::string throughProxy(const std::string& url, int proxyPort, int& upstreamPort) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) throw std::runtime_error("test database URL: " + std::string(err ? err : "unparsable"));
  std::string out, host;
  upstreamPort = 5432;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string key = o->keyword;
    if (key == "host" || key == "hostaddr") {
      host = o->val;
    } else if (key == "port") {
      upstreamPort = std::stoi(o->val);
    } else {
      out += key + "=" + quoted(o->val) + " ";
    }
  }
  PQconninfoFree(opts);
  if (host != "127.0.0.1" && host != "localhost") {
    throw std::runtime_error("the proxy relays TCP on 127.0.0.1 only; the test cluster is at " + host);
  }
  return out + "host=127.0.0.1 port=" + std::to_string(proxyPort) + " pool_max_conns=" + std::to_string(kPoolConns);
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // A thousand client sockets here and as many accepted ones in the
    // server (which inherits the limit) exceed the usual soft limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    tdb_ = std::make_unique<testsupport::TestDatabase>();
    int upstream = 0;
    std::string proxied;
    {
      // The proxy needs the upstream port before it exists; parse twice.
      throughProxy(tdb_->url(), 0, upstream);
      proxy_ = std::make_unique<PausableProxy>(upstream);
      proxied = throughProxy(tdb_->url(), proxy_->port(), upstream);
    }
    testsupport::ListenerPorts ports;
    port_ = ports.pub;
    auto env = ports.env(proxied);
    // Production: no cache of API keys, so every GET /v1/me reads the
    // database. The values only satisfy production's start-up checks.
    env["QUORVEL_ENV"] = "prod";
    env["BOOTSTRAP_API_KEY"] = "load-test-bootstrap-key-0123456789";
    env["GATEWAY_TOKEN"] = "load-test-gateway-token";
    env["AGENT_INSTALL_TOKEN"] = "load-test-install-token";
    env["QUORVEL_VM_NETWORK_POOL"] = "10.240.0.0/16";
    env["QUORVEL_VM_NODE_SUBNETS"] = R"({"load-node":"10.240.1.0/24"})";
    env["QUORVEL_REGISTRY_HMAC_KEY"] = "load-test-registry-hmac-key";
    env["QUORVEL_MASTER_KEY"] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
    proc_ = std::make_unique<ServerProcess>(env);
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports, 30s));
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Threads once a few requests have started whatever the server starts
  // lazily (its database pool among them), so later growth is the load's.
  long settledThreads() {
    std::this_thread::sleep_for(300ms);
    return threadCount(proc_->pid());
  }

  std::unique_ptr<testsupport::TestDatabase> tdb_;
  std::unique_ptr<PausableProxy> proxy_;
  std::unique_ptr<ServerProcess> proc_;
  int port_ = 0;
};

TEST_F(Load, IdleKeepAliveConnectionsCostNoThreads) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(testsupport::httpRequest("GET", url("/version")).status, 200);
  const long before = settledThreads();

  auto idle = startMany(1000, port_, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  pump(idle, Clock::now() + 60s);
  const auto answered = std::count_if(idle.begin(), idle.end(), [](const Exchange& x) {
    return x.done && x.error.empty() && x.status == 200;
  });
  ASSERT_EQ(answered, 1000) << outcomes(idle);
  // Every connection is now open and idle.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(threadCount(proc_->pid()), before) << "threads before the connections: " << before;

  // The server still takes new work beside them.
  EXPECT_EQ(testsupport::httpRequest("GET", url("/version")).status, 200);
}

TEST_F(Load, RequestsWaitingOnAStalledDatabaseHoldNoThreadsAndAreAnsweredAfter) {
  auto signup = testsupport::httpRequest(
      "POST", url("/v1/signup"), {{"Content-Type", "application/json"}},
      R"({"name":"Load","email":"load@example.com","password":"correct horse battery"})");
  ASSERT_EQ(signup.status, 201) << signup.body;
  const std::string tenantID = signup.json().value("id", "");
  const std::string request = "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              signup.json().value("api_key", "") + "\r\n\r\n";

  // Twice the pool at once, so every pooled connection is open before the
  // count is taken.
  auto warm = startMany(2 * kPoolConns, port_, request);
  pump(warm, Clock::now() + 30s);
  for (const auto& x : warm) ASSERT_EQ(x.status, 200) << outcomes(warm);
  const long before = settledThreads();

  proxy_->pause();
  const auto paused = Clock::now();
  auto waiting = startMany(400, port_, request);
  pump(waiting, paused + 2s);
  EXPECT_LE(threadCount(proc_->pid()), before)
      << "threads before the stall: " << before << "; answers so far: " << outcomes(waiting);

  // A stall of 3 s is well inside any request deadline: nothing may fail.
  pump(waiting, paused + 3s);
  proxy_->resume();
  pump(waiting, Clock::now() + 60s);
  const auto ok = std::count_if(waiting.begin(), waiting.end(), [&](const Exchange& x) {
    return x.done && x.error.empty() && x.status == 200 &&
           nlohmann::json::parse(x.body, nullptr, false).value("id", "") == tenantID;
  });
  EXPECT_EQ(ok, 400) << outcomes(waiting);

  // Served as before: new connections, and the waiting ones kept alive.
  auto after = startMany(2 * kPoolConns, port_, request);
  pump(after, Clock::now() + 30s);
  for (const auto& x : after) EXPECT_EQ(x.status, 200) << outcomes(after);
  waiting.resize(10);
  for (auto& x : waiting) {
    x.received.clear();
    x.body.clear();
    x.status = 0;
    x.done = false;
    ASSERT_EQ(::send(x.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  pump(waiting, Clock::now() + 30s);
  for (const auto& x : waiting) EXPECT_EQ(x.status, 200) << outcomes(waiting);
}

}  // namespace
}  // namespace quorvel
