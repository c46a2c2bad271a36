// What one slow, greedy or unauthenticated client can do to the listeners
// of the real binary: path handling below the router on raw bytes, the
// header size limit, the per-phase deadlines, many idle connections, and
// the internal listener's client-certificate requirement.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/pg.h"
#include "tests/support/pki.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::httpRequest;
using testsupport::Pki;
using testsupport::tlsGet;
using testsupport::ServerProcess;

// A started server on free loopback ports with its own database.
struct Running {
  testsupport::TestDatabase db{testsupport::TestDatabase::Schema::Migrated};
  testsupport::ListenerPorts ports;
  std::unique_ptr<ServerProcess> proc;

  explicit Running(std::map<std::string, std::string> extra = {}) {
    auto env = ports.env(db.url());
    for (auto& [k, v] : extra) env[k] = v;
    proc = std::make_unique<ServerProcess>(env);
  }
  std::string publicURL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports.pub) + path;
  }
  // Waits until all three listeners accept.
  ::testing::AssertionResult ready() { return testsupport::waitServing(*proc, ports); }
};

// A plain TCP connection driven byte by byte, for what an HTTP client
// library would tidy up (dot segments, double slashes) or never send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  // False once the peer has closed or reset the connection.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes the connection, or until
  // `timeout` passes (then closedByPeer stays false).
  std::string readUntilClosed(std::chrono::milliseconds timeout, bool* closedByPeer = nullptr) {
    std::string out;
    auto until = Clock::now() + timeout;
    if (closedByPeer) *closedByPeer = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return out;
      if (!waitReadable(left)) return out;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (closedByPeer) *closedByPeer = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // One answer with a Content-Length body; the connection stays open.
  std::string readResponse(std::chrono::milliseconds timeout) {
    std::string out;
    auto until = Clock::now() + timeout;
    for (;;) {
      auto end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        auto at = out.find("\r\nContent-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(out.substr(at + 18));
        if (out.size() >= end + 4 + length) return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms || !waitReadable(left)) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether the peer has closed (EOF or reset) by now, without waiting.
  bool closedByPeer() {
    if (!waitReadable(0ms)) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

 private:
  bool waitReadable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }
  int fd_ = -1;
};

std::string statusLineOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string headerOf(const std::string& answer, const std::string& name) {
  auto end = answer.find("\r\n\r\n");
  auto at = answer.find("\r\n" + name + ": ");
  if (at == std::string::npos || at > end) return "";
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

std::string bodyOf(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST(ListenersBlackbox, InternalListenerSeesTheRawPath) {
  Running srv;
  ASSERT_TRUE(srv.ready());

  struct Case {
    std::string method, target;
    std::string status;  // status line
    std::string header, value;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/healthz", "HTTP/1.1 200 OK", "", "", "ok"},
      {"PUT", "/healthz", "HTTP/1.1 405 Method Not Allowed", "Allow", "GET, HEAD", ""},
      {"GET", "//healthz", "HTTP/1.1 301 Moved Permanently", "Location", "/healthz", ""},
      {"GET", "/v1/../healthz", "HTTP/1.1 301 Moved Permanently", "Location", "/healthz", ""},
      {"GET", "/healthz/", "HTTP/1.1 404 Not Found", "", "", "404 page not found\n"},
  };
  const std::regex uuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawConn conn(srv.ports.internal);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(c.method + " " + c.target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    std::string answer = conn.readUntilClosed(5s);
    EXPECT_EQ(statusLineOf(answer), c.status) << answer;
    if (!c.header.empty()) {
      EXPECT_EQ(headerOf(answer, c.header), c.value) << answer;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(answer), c.body);
    }
    // Answers the router writes itself carry a request id too: a fresh
    // version 4 UUID for each request that brings none.
    std::string id = headerOf(answer, "X-Request-Id");
    EXPECT_TRUE(std::regex_match(id, uuidV4)) << answer;
    EXPECT_TRUE(ids.insert(id).second) << id;
  }
}

// The public and operator listeners mount a console at "/": a method or path
// that no route takes reaches the console's plain 404, not the multiplexer's
// 405; the multiplexer still tidies the path first.
TEST(ListenersBlackbox, ConsolesTakeWhatNoRouteTakes) {
  Running srv;
  ASSERT_TRUE(srv.ready());
  struct Case {
    int port;
    std::string method, target, status, location, body;
  };
  const std::vector<Case> cases = {
      {srv.ports.pub, "PUT", "/healthz", "HTTP/1.1 404 Not Found", "", "404 page not found\n"},
      {srv.ports.noc, "PUT", "/healthz", "HTTP/1.1 404 Not Found", "", "404 page not found\n"},
      {srv.ports.pub, "GET", "//assets/x.js", "HTTP/1.1 301 Moved Permanently", "/assets/x.js", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " " + c.method + " " + c.target);
    RawConn conn(c.port);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn.send(c.method + " " + c.target +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"));
    std::string answer = conn.readUntilClosed(5s);
    EXPECT_EQ(statusLineOf(answer), c.status) << answer;
    EXPECT_EQ(headerOf(answer, "Location"), c.location) << answer;
    if (!c.body.empty()) {
      EXPECT_EQ(bodyOf(answer), c.body);
    }
  }
}

TEST(ListenersBlackbox, HeadersBeyondOneMebibyteAreRefused) {
  Running srv;
  ASSERT_TRUE(srv.ready());

  struct Case {
    std::size_t headerBytes;
    std::string status;
  };
  // Far above the parser's usual few kilobytes, yet accepted; just past the
  // limit, refused before any handler runs.
  const std::vector<Case> cases = {
      {(std::size_t{1} << 20) - 8192, "HTTP/1.1 200 OK"},
      {(std::size_t{1} << 20) + 4096, "HTTP/1.1 431 Request Header Fields Too Large"},
      {std::size_t{3} << 20, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headerBytes);
    RawConn conn(srv.ports.pub);
    ASSERT_TRUE(conn.ok());
    std::string request = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Many ordinary fields rather than one huge one: the limit is on the
    // whole head, not per field.
    const std::string field = "X-Padding: " + std::string(990, 'p') + "\r\n";
    while (request.size() + 2 * field.size() < c.headerBytes) request += field;
    // The last field makes the head, blank line included, exactly that long.
    request += "X-Last: " + std::string(c.headerBytes - request.size() - 12, 'l') + "\r\n\r\n";
    ASSERT_EQ(request.size(), c.headerBytes);
    // The server may answer and stop reading before all of it is sent.
    conn.send(request);
    std::string answer = conn.readUntilClosed(10s);
    EXPECT_EQ(statusLineOf(answer), c.status);
  }
  // The server is unharmed.
  EXPECT_EQ(httpRequest("GET", srv.publicURL("/healthz")).status, 200);
}

TEST(ListenersBlackbox, TricklingHeadersAreCutOffAtTenSeconds) {
  Running srv;
  ASSERT_TRUE(srv.ready());
  RawConn conn(srv.ports.pub);
  ASSERT_TRUE(conn.ok());
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  auto started = Clock::now();
  bool closed = false;
  // One byte a second: every byte arrives well within any per-read timeout,
  // only a deadline on the whole head ends this.
  for (std::size_t i = 0; Clock::now() - started < 20s; ++i) {
    char byte = i < head.size() ? head[i] : 'x';
    if (!conn.send(std::string_view(&byte, 1))) {
      closed = true;
      break;
    }
    bool peerClosed = false;
    std::string got = conn.readUntilClosed(1s, &peerClosed);
    EXPECT_EQ(got, "") << "no answer is owed to an incomplete request";
    if (peerClosed) {
      closed = true;
      break;
    }
  }
  auto took = Clock::now() - started;
  ASSERT_TRUE(closed) << "still open after 20 s";
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 12s);
  // The connection ended, not the listener.
  EXPECT_EQ(httpRequest("GET", srv.publicURL("/healthz")).status, 200);
}

TEST(ListenersBlackbox, IdleKeepAliveConnectionIsClosedAtSixtySeconds) {
  Running srv;
  ASSERT_TRUE(srv.ready());
  RawConn conn(srv.ports.internal);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string answer = conn.readResponse(5s);
  ASSERT_EQ(statusLineOf(answer), "HTTP/1.1 200 OK") << answer;
  EXPECT_EQ(headerOf(answer, "Connection"), "");
  auto answered = Clock::now();

  // Still open past the request and write deadlines: between requests only
  // the idle time counts.
  bool peerClosed = false;
  conn.readUntilClosed(40s, &peerClosed);
  ASSERT_FALSE(peerClosed) << "closed before the idle time";

  std::string extra = conn.readUntilClosed(35s, &peerClosed);
  auto idle = Clock::now() - answered;
  EXPECT_EQ(extra, "");
  ASSERT_TRUE(peerClosed) << "idle connection kept past 75 s";
  EXPECT_GE(idle, 59s);
  EXPECT_LE(idle, 62s);
}

TEST(ListenersBlackbox, ThousandIdleConnectionsDoNotStarveANewClient) {
  constexpr int kIdle = 1000;
  // The server is started with a soft descriptor limit no larger than the
  // number of idle connections (hosts commonly default to 1024): it must not
  // depend on the limit it inherits.
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_GE(original.rlim_max, rlim_t{kIdle + 100}) << "the hard descriptor limit is too low for this test";
  rlimit lowered = original;
  lowered.rlim_cur = kIdle;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::unique_ptr<Running> srv;
  try {
    srv = std::make_unique<Running>();  // inherits the lowered limit
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &original);
    throw;
  }
  // The test itself needs room for a thousand sockets and more.
  rlimit raised = original;
  raised.rlim_cur = original.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(srv->ready());

  // Half have had one answer and wait, kept alive, for a next request; half
  // have never sent a byte, opened last and at once. Each kind has a limit
  // of its own in the server (60 s of idleness after an answer, 10 s for a
  // head, counted from no earlier than the moments noted here): on a busy
  // machine the opening can outlast one, and a connection closed past its
  // limit is not one the server dropped to make room.
  constexpr auto kIdleLimit = 60s, kHeadLimit = 10s;
  struct Idle {
    std::unique_ptr<RawConn> conn;
    Clock::time_point limit;
  };
  std::vector<Idle> idle;
  for (int i = 0; i < kIdle; ++i) {
    const bool keptAlive = i < kIdle / 2;
    const auto opened = Clock::now();
    auto conn = std::make_unique<RawConn>(srv->ports.pub);
    ASSERT_TRUE(conn->ok()) << "connection " << i << ": " << std::strerror(errno);
    if (keptAlive) {
      ASSERT_TRUE(conn->send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_EQ(statusLineOf(conn->readResponse(30s)), "HTTP/1.1 200 OK") << "connection " << i;
    }
    idle.push_back({std::move(conn), opened + (keptAlive ? kIdleLimit : kHeadLimit)});
  }

  // Served within the client's own limit; a listener out of descriptors
  // would instead retry its accepts, and say so (below).
  auto health = httpRequest("GET", srv->publicURL("/healthz"), {}, "", 10000);
  EXPECT_EQ(health.error, "");
  EXPECT_EQ(health.status, 200);

  // Every idle connection within its limit is still held open by the
  // server, not dropped to make room.
  int dropped = 0, withinLimit = 0;
  for (auto& c : idle) {
    const bool closed = c.conn->closedByPeer();
    if (Clock::now() >= c.limit) continue;
    ++withinLimit;
    dropped += closed ? 1 : 0;
  }
  EXPECT_EQ(dropped, 0) << "of " << withinLimit << " connections within their limit";
  // The kept-alive ones still answer.
  for (int i = 0; i < kIdle / 2; i += 50) {
    if (Clock::now() + 5s >= idle[i].limit) continue;
    ASSERT_TRUE(idle[i].conn->send("GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_EQ(statusLineOf(idle[i].conn->readResponse(30s)), "HTTP/1.1 200 OK") << "connection " << i;
  }

  EXPECT_FALSE(srv->proc->waitExit(0ms)) << srv->proc->stderrText();
  idle.clear();
  srv->proc->signal(SIGTERM);
  auto status = srv->proc->waitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // Once it has exited everything it wrote is in: no accept ever failed.
  EXPECT_EQ(srv->proc->stderrText().find("Accept error"), std::string::npos) << srv->proc->stderrText();
}

// ---------------------------------------------------------------------------
// Internal TLS

TEST(ListenersBlackbox, InternalListenerRequiresAClientCertificateFromTheConfiguredCA) {
  Pki pki("127.0.0.1");
  Running srv({{"INTERNAL_TLS_CERT_FILE", pki.path("server.pem")},
               {"INTERNAL_TLS_KEY_FILE", pki.path("server.key")},
               {"AGENT_CLIENT_CA_FILE", pki.path("ca.pem")}});
  ASSERT_TRUE(srv.ready());
  auto rec = srv.proc->waitForRecord("internal listener: mTLS (partner client cert required)", 10s);
  ASSERT_TRUE(rec) << srv.proc->stderrText();
  EXPECT_EQ((*rec)["level"], "INFO");
  // The listener writes its transport before it binds, and it accepts
  // (ready): any such record is in by now.
  for (const auto& r : srv.proc->records())
    EXPECT_NE(r.value("msg", ""), "internal listener: plain HTTP (no TLS configured)");

  std::string body;
  EXPECT_EQ(tlsGet(srv.ports.internal, pki, "client", "/healthz", &body), 200);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(tlsGet(srv.ports.internal, pki, "client", "/healthz", nullptr, TLS1_2_VERSION), 200);

  struct Refused {
    std::string client;
    int maxVersion;
  };
  for (const auto& c : std::vector<Refused>{{"", 0}, {"", TLS1_2_VERSION}, {"rogue", 0}, {"rogue", TLS1_2_VERSION}}) {
    SCOPED_TRACE("client cert '" + c.client + "', max version " + std::to_string(c.maxVersion));
    EXPECT_EQ(tlsGet(srv.ports.internal, pki, c.client, "/healthz", nullptr, c.maxVersion), -1);
  }

  // Plain HTTP on the TLS port gets no answer from a handler.
  RawConn plain(srv.ports.internal);
  ASSERT_TRUE(plain.ok());
  plain.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(plain.readUntilClosed(5s).find("HTTP/1.1 200"), std::string::npos);

  // The other listeners stay plain HTTP.
  EXPECT_EQ(httpRequest("GET", srv.publicURL("/healthz")).status, 200);
  // Written once the server has given up on a handshake, which may be after
  // the client has.
  EXPECT_TRUE(srv.proc->waitForStderr("http: TLS handshake error from 127.0.0.1:", 10s)) << srv.proc->stderrText();
}

TEST(ListenersBlackbox, InternalTLSWithoutClientCAServesAnyClient) {
  Pki pki("127.0.0.1");
  Running srv({{"INTERNAL_TLS_CERT_FILE", pki.path("server.pem")}, {"INTERNAL_TLS_KEY_FILE", pki.path("server.key")}});
  ASSERT_TRUE(srv.ready());
  EXPECT_TRUE(srv.proc->waitForRecord("internal listener: TLS", 10s)) << srv.proc->stderrText();
  std::string body;
  EXPECT_EQ(tlsGet(srv.ports.internal, pki, "", "/healthz", &body), 200);
  EXPECT_EQ(body, "ok");
  EXPECT_EQ(tlsGet(srv.ports.internal, pki, "rogue", "/healthz"), 200);
}

}  // namespace
}  // namespace quorvel
