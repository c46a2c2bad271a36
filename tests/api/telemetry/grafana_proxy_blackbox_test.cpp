// The /admin/ views' token check and the Grafana proxy through the real
// binary, with the fake Grafana on a port the server is told of.
#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/deploy_fixtures.h"
#include "tests/support/exchange.h"
#include "tests/support/fake_grafana.h"

namespace quorvel::testsupport {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The server gets this token as GATEWAY_TOKEN, and get() sends it as a bearer by default;
// OnlyTheGatewayTokenPasses builds its wrong tokens from it by trimming or changing the last
// character.
const std::string kToken = "grafana-proxy-test-token";

// A raw connection to the public listener, for what a client library would
// tidy away (escapes in the path) or hide (the arrival of each piece).
class RawClient {
 public:
  // A negative descriptor marks a failed dial: ok() reports it and the destructor then skips the
  // close.
  explicit RawClient(int port) : fd_(dialLoopback(port)) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    // MSG_NOSIGNAL makes a send on a connection the server has already closed return an error
    // instead of raising SIGPIPE in the test process; a partial send also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Reads until the received bytes hold needle (true) or the connection
  // ends or 10 s pass (false).
  bool readUntil(const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (received.find(needle) == std::string::npos) {
      // The time left is worked out again on each pass, so the 10 s limit covers the whole wait
      // rather than each poll.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      // A poll result of 0 (timeout) or below (error) returns false without setting closed, so a
      // caller can tell a timeout from the server ending the connection.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char piece[16384];
      ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      // A recv result of 0 is the peer's orderly close, the case that
      // AnUpstreamThatBreaksOffCutsTheAnswer checks through closed.
      if (n <= 0) {
        closed = true;
        return false;
      }
      received.append(piece, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Bytes pile up across readUntil calls; a caller clears this to match needles only against what
  // arrives later.
  std::string received;
  bool closed = false;  // the server ended the connection

 private:
  int fd_;
};

class GrafanaProxy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stack_.ok()); }

  // The port is the text after the last colon of the public base, so a base ending in ":8080"
  // gives 8080.
  int port() const { return std::stoi(stack_.publicBase().substr(stack_.publicBase().rfind(':') + 1)); }
  // By default the request carries the correct bearer; passing {} sends no Authorization at all.
  HttpResult get(const std::string& path, HeaderList headers = bearer(kToken)) {
    return httpRequest("GET", stack_.pub(path), headers);
  }
  // The request as the fake Grafana saw it (its JSON echo).
  static std::string echoed(const Json& echo, const std::string& name) {
    // The echo's "headers" is a list of [name, value] pairs; names are compared without regard to
    // case, as HTTP header names are, and the first match wins.
    for (const Json& h : echo["headers"]) {
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    }
    // Tests compare against this marker to assert that a header never reached Grafana.
    return "<absent>";
  }
  // One request on a raw connection that the server closes after it.
  std::string rawAnswer(const std::string& target) {
    // A raw socket keeps percent escapes in the target exactly as written, where a client library
    // might normalise them.
    RawClient c(port());
    EXPECT_TRUE(c.ok());
    c.send("GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
           "\r\nConnection: close\r\n\r\n");
    // The needle never appears, so this reads until the server closes the connection, which
    // Connection: close asks for, or until 10 s pass.
    c.readUntil("\x01never");
    return c.received;
  }

  static config::Outbound toGrafana(int port) {
    config::Outbound o;
    // Only the Grafana port is set; the other outbound settings keep their defaults.
    o.GrafanaPort = static_cast<unsigned short>(port);
    return o;
  }

  // Where the fake Grafana of a test listens; nothing does until it is made.
  const int grafanaPort_ = freePort();
  DeployStack stack_{{{"GATEWAY_TOKEN", kToken}}, toGrafana(grafanaPort_)};
};

TEST_F(GrafanaProxy, AdminViewsTakeOnlyTheGatewayBearer) {
  for (const char* path : {"/admin/overview", "/admin/tenants", "/admin/apps", "/admin/deployments", "/admin/tasks",
                           "/admin/volumes", "/admin/caches", "/admin/alerts", "/admin/metrics"}) {
    HttpResult none = get(path, {});
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_EQ(none.body, "{\"error\":\"unauthorized\"}\n") << path;
    // A lowercase "bearer" scheme with the right token is still refused.
    EXPECT_EQ(get(path, {{"Authorization", "bearer " + kToken}}).status, 401) << path << ": the scheme is case-exact";
    EXPECT_EQ(get(path).status, 200) << path;
  }
}

TEST_F(GrafanaProxy, OnlyTheGatewayTokenPasses) {
  FakeGrafana grafana(grafanaPort_);
  std::string changed = kToken;
  // The last character becomes 'x', or 'y' if it already was 'x', so the changed token always
  // differs from kToken in exactly one place.
  changed.back() = changed.back() == 'x' ? 'y' : 'x';
  const struct {
    const char* name;
    HeaderList headers;
    bool forwarded;
  } cases[] = {
      {"bearer", bearer(kToken), true},
      {"bearer one shorter", bearer(kToken.substr(0, kToken.size() - 1)), false},
      {"bearer one changed", bearer(changed), false},
      {"cookie alone", {{"Cookie", "theme=dark; quorvel_operator=" + kToken}}, true},
      {"empty cookie", {{"Cookie", "quorvel_operator="}}, false},
      {"wrong bearer beside the cookie",
       {{"Authorization", "Bearer " + changed}, {"Cookie", "quorvel_operator=" + kToken}},
       false},
      {"nothing", {}, false},
  };
  // This counts the requests that should have been forwarded; checking it after every case proves
  // a refused request never reached the fake Grafana.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    HttpResult res = get("/admin/grafana/api/health", c.headers);
    if (c.forwarded) {
      EXPECT_EQ(res.status, 200) << c.name << ": " << res.body << res.error;
      ++seen;
    } else {
      EXPECT_EQ(res.status, 401) << c.name;
      EXPECT_EQ(res.body, "{\"error\":\"unauthorized\"}\n") << c.name;
    }
    EXPECT_EQ(grafana.requests().size(), seen) << c.name;
  }
}

TEST_F(GrafanaProxy, ForwardsWithTheProxyHeadersAndWithoutHopByHopOnes) {
  FakeGrafana grafana(grafanaPort_);
  // Connection lists X-Hop, which makes X-Hop hop-by-hop as well, so the proxy must drop it along
  // with the standard hop-by-hop headers.
  HttpResult res = get("/admin/grafana/api/health?x=1",
                       {{"Authorization", "Bearer " + kToken},
                        {"Host", "grafana.example.test"},
                        {"X-Forwarded-For", "203.0.113.9"},
                        {"Connection", "keep-alive, X-Hop"},
                        {"X-Hop", "1"},
                        {"Keep-Alive", "timeout=5"},
                        {"TE", "trailers"},
                        {"Proxy-Authorization", "Basic eDp5"},
                        {"Cookie", "a=b"}});
  ASSERT_EQ(res.status, 200) << res.body << res.error;
  const Json echo = Json::parse(res.body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["target"], "/admin/grafana/api/health?x=1");
  EXPECT_EQ(echoed(echo, "Host"), "grafana.example.test");
  EXPECT_EQ(echoed(echo, "X-Forwarded-Prefix"), "/admin/grafana");
  EXPECT_EQ(echoed(echo, "X-Forwarded-Proto"), "http");
  EXPECT_EQ(echoed(echo, "X-Forwarded-Host"), "grafana.example.test");
  // The proxy appends the peer address it saw to the chain the client sent.
  EXPECT_EQ(echoed(echo, "X-Forwarded-For"), "203.0.113.9, 127.0.0.1");
  EXPECT_EQ(echoed(echo, "Authorization"), "<absent>") << "the gateway token stays here";
  EXPECT_EQ(echoed(echo, "Cookie"), "a=b");
  // Upgrade and Transfer-Encoding were not sent, but they are checked as well, so the proxy cannot
  // add them on the way out.
  for (const char* hop : {"Connection", "X-Hop", "Keep-Alive", "TE", "Proxy-Authorization", "Upgrade",
                          "Transfer-Encoding"})
    EXPECT_EQ(echoed(echo, hop), "<absent>") << hop;

  // An X-Forwarded-Proto that the client supplies is passed on instead of being replaced with
  // "http".
  HttpResult viaTLS = get("/admin/grafana/x", {{"Authorization", "Bearer " + kToken}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(echoed(Json::parse(viaTLS.body), "X-Forwarded-Proto"), "https");
}

// Whichever way the caller proved it holds the gateway token, Grafana sees
// neither proof; its own cookies and credentials pass as they came.
TEST_F(GrafanaProxy, TheCallersCredentialIsNotForwarded) {
  FakeGrafana grafana(grafanaPort_);
  const struct {
    const char* name;
    HeaderList headers;
    std::string authorization;  // as Grafana receives them
    std::string cookie;
  } cases[] = {
      {"bearer", bearer(kToken), "<absent>", "<absent>"},
      {"bearer beside cookies",
       {{"Authorization", "Bearer " + kToken}, {"Cookie", "grafana_session=s1; quorvel_operator=" + kToken + "; a=b"}},
       "<absent>",
       "grafana_session=s1; a=b"},
      {"cookie", {{"Cookie", "theme=dark; quorvel_operator=" + kToken}}, "<absent>", "theme=dark"},
      {"cookie alone", {{"Cookie", "quorvel_operator=" + kToken}}, "<absent>", "<absent>"},
      {"cookie beside Grafana's basic credential",
       {{"Authorization", "Basic YWRtaW46YWRtaW4="}, {"Cookie", "quorvel_operator=" + kToken + "; grafana_session=s2"}},
       "Basic YWRtaW46YWRtaW4=",
       "grafana_session=s2"},
  };
  for (const auto& c : cases) {
    HttpResult res = get("/admin/grafana/api/health", c.headers);
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body << res.error;
    const Json echo = Json::parse(res.body);
    EXPECT_EQ(echoed(echo, "Authorization"), c.authorization) << c.name;
    EXPECT_EQ(echoed(echo, "Cookie"), c.cookie) << c.name;
    EXPECT_EQ(res.body.find(kToken), std::string::npos) << c.name << ": " << res.body;
  }
}

TEST_F(GrafanaProxy, BodiesFlowThroughWhole) {
  FakeGrafana grafana(grafanaPort_);
  // 5 << 20 is 5,242,880 bytes, filled with a position-dependent pattern so that lost, repeated or
  // reordered data changes the digest.
  std::string body(5 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131) ^ (i >> 9));
  HttpResult res = httpRequest("POST", stack_.pub("/admin/grafana/api/upload"), bearer(kToken), body, 60000);
  ASSERT_EQ(res.status, 200) << res.body << res.error;
  const Json echo = Json::parse(res.body);
  EXPECT_EQ(echo["body_length"], body.size());
  // substr(2) strips a two-character prefix from tokenDigestParam's result before comparing it
  // with the digest the fake reports.
  EXPECT_EQ(echo["body_sha256"], tokenDigestParam(body).substr(2));
}

TEST_F(GrafanaProxy, ASlowAnswerArrivesAsItIsMade) {
  FakeGrafana grafana(grafanaPort_);
  RawClient c(port());
  ASSERT_TRUE(c.ok());
  c.send("GET /admin/grafana/slow HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
  EXPECT_TRUE(c.readUntil("first\n")) << c.received;
  // "rest" being absent shows that the proxy streamed the first piece without waiting for the full
  // answer.
  EXPECT_EQ(c.received.find("rest"), std::string::npos);
  grafana.releaseSlow();
  // After the last data comes a CRLF, the zero-length chunk and an empty trailer, so this needle
  // also proves the chunked answer ended properly.
  EXPECT_TRUE(c.readUntil("rest\n\r\n0\r\n\r\n")) << c.received;
  EXPECT_EQ(c.received.rfind("HTTP/1.1 200 ", 0), 0u) << c.received;
}

TEST_F(GrafanaProxy, AnUpgradeBecomesATunnel) {
  FakeGrafana grafana(grafanaPort_);
  RawClient c(port());
  ASSERT_TRUE(c.ok());
  c.send("GET /admin/grafana/api/live/ws HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(c.readUntil("\r\n\r\n")) << c.received;
  EXPECT_EQ(c.received.rfind("HTTP/1.1 101 ", 0), 0u) << c.received;
  EXPECT_NE(c.received.find("Upgrade: websocket\r\n"), std::string::npos) << c.received;
  // Clearing drops the 101 headers, so the needles below can only match bytes that came back
  // through the tunnel.
  c.received.clear();
  c.send("ping-bytes");
  EXPECT_TRUE(c.readUntil("ping-bytes")) << c.received;
  // A second round trip shows the tunnel stays open after the first exchange.
  c.send("second");
  EXPECT_TRUE(c.readUntil("second")) << c.received;
}

TEST_F(GrafanaProxy, RedirectsStayUnderThePrefix) {
  FakeGrafana grafana(grafanaPort_);
  const struct {
    const char* to;
    const char* location;
  } cases[] = {
      {"%2Flogin", "/admin/grafana/login"},
      {"%2Fadmin%2Fgrafana%2Fx", "/admin/grafana/x"},
      {"https%3A%2F%2Fother%2Fx", "https://other/x"},
  };
  for (const auto& c : cases) {
    HttpResult res = get(std::string("/admin/grafana/redirect?to=") + c.to);
    EXPECT_EQ(res.status, 302) << c.to;
    EXPECT_EQ(res.header("location"), c.location) << c.to;
  }
}

TEST_F(GrafanaProxy, NothingListeningIsABadGateway) {
  // No FakeGrafana is built here, so nothing listens on the port the server was given.
  HttpResult res = get("/admin/grafana/api/health");
  EXPECT_EQ(res.status, 502) << res.body;
  EXPECT_EQ(res.body, "");
}

// Once the answer has begun only the end of the connection can tell the
// client it is cut short; a complete-looking answer would be a lie.
TEST_F(GrafanaProxy, AnUpstreamThatBreaksOffCutsTheAnswer) {
  FakeGrafana grafana(grafanaPort_);
  RawClient c(port());
  ASSERT_TRUE(c.ok());
  c.send("GET /admin/grafana/broken HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
  c.readUntil("\x01never");
  EXPECT_TRUE(c.closed) << "the connection ends";
  EXPECT_EQ(c.received.rfind("HTTP/1.1 200 ", 0), 0u) << c.received;
  // The fake promised 1000 bytes; the body, counted from the blank line that ends the headers,
  // must come up short, with the close as the only sign of the cut.
  EXPECT_NE(c.received.find("Content-Length: 1000\r\n"), std::string::npos) << c.received;
  const std::size_t body = c.received.size() - (c.received.find("\r\n\r\n") + 4);
  EXPECT_LT(body, 1000u);
}

TEST_F(GrafanaProxy, PathsNeverLeaveThePrefix) {
  FakeGrafana grafana(grafanaPort_);
  HttpResult bare = get("/admin/grafana");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("location"), "/admin/grafana/");
  // Each target hides a dot segment behind percent escapes, upper or lower case.
  for (const char* target : {"/admin/grafana/..%2F..%2Fapi/admin", "/admin/grafana/%2e%2e/x",
                             "/admin/grafana/a%2F..%2F..%2Fx", "/admin/grafana/%2E/x"}) {
    const std::string answer = rawAnswer(target);
    const bool refused = answer.rfind("HTTP/1.1 400 ", 0) == 0 && answer.find("{\"error\":\"bad path\"}") != std::string::npos;
    const bool redirected = answer.rfind("HTTP/1.1 301 ", 0) == 0;
    // Either refusing the path or redirecting it is accepted, provided it never reaches Grafana.
    EXPECT_TRUE(refused || redirected) << target << ":\n" << answer;
  }
  // The message after << is only evaluated when the check fails, and the list is not empty then,
  // so front() is valid.
  EXPECT_TRUE(grafana.requests().empty()) << grafana.requests().front().target;
}

}  // namespace
}  // namespace quorvel::testsupport
