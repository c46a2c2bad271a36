#include "internal/http/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One server on an ephemeral loopback port, serving from a thread.
class TestServer {
 public:
  explicit TestServer(HandlerFunc handler, Limits limits = {}) {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.handler = std::move(handler);
    o.limits = limits;
    server_ = std::make_unique<Server>(std::move(o));
    serving_ = std::async(std::launch::async, [this] { return server_->listenAndServe(); });
    for (int i = 0; i < 500 && server_->port() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_NE(server_->port(), 0);
  }
  ~TestServer() {
    server_->close();
    if (serving_.valid()) serving_.wait();
  }
  Server& server() { return *server_; }
  int port() const { return server_->port(); }
  // What listenAndServe returned, waiting at most a few seconds for it.
  std::string served() {
    if (serving_.wait_for(5s) != std::future_status::ready) return "still serving";
    return serving_.get();
  }

 private:
  std::unique_ptr<Server> server_;
  std::future<std::string> serving_;
};

// A plain client socket that never waits more than a few seconds on a read.
class Client {
 public:
  explicit Client(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval tv{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // One response, or nothing when the server closed or broke the connection.
  std::optional<bhttp::response<bhttp::string_body>> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }
  // True when the server has closed the connection (a read sees the end).
  bool closedByServer() {
    if (buffer_.size() > 0) return false;
    char c;
    boost::system::error_code ec;
    auto n = socket_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && ec && ec != asio::error::would_block && ec != asio::error::try_again;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// Answers with the request's own view of itself.
void echo(Response& w, Request& r) {
  w.headers.set("Content-Type", "text/plain");
  w.headers.set("X-Remote", r.remoteAddr);
  w.headers.set("X-Path", r.path);
  w.headers.set("X-Query", r.rawQuery);
  w.body = r.method + " " + std::to_string(r.body.size()) + " " + r.body.substr(0, 32);
}

TEST(ServerTest, ServesKeepAliveAndPipelinedRequestsInOrder) {
  TestServer srv(echo);
  Client c(srv.port());
  c.send("POST /a%20b?x=1 HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello" + get("/second") +
         "HEAD /third HTTP/1.1\r\nHost: test\r\n\r\n");
  auto first = c.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 200);
  EXPECT_EQ(first->body(), "POST 5 hello");
  EXPECT_EQ(first->at("X-Path"), "/a b");
  EXPECT_EQ(first->at("X-Query"), "x=1");
  std::string remote(first->at("X-Remote"));
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
  EXPECT_TRUE(first->keep_alive());
  auto second = c.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "GET 0 ");
  auto third = c.read(/*head=*/true);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->at(bhttp::field::content_length), "7");  // the length of "HEAD 0 ", body withheld
  EXPECT_EQ(third->body(), "");
  // The connection is still usable after all three.
  c.send(get("/fourth"));
  auto fourth = c.read();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->at("X-Path"), "/fourth");
}

TEST(ServerTest, HeaderSizeLimit) {
  TestServer srv(echo);
  {
    Client c(srv.port());
    c.send(get("/", "X-Big: " + std::string(9 * 1024, 'a') + "\r\n"));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
  }
  {
    Client c(srv.port());
    std::string big;
    for (int i = 0; i < 20; ++i) big += "X-Big-" + std::to_string(i) + ": " + std::string(60 * 1024, 'b') + "\r\n";
    c.send(get("/", big));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 431);
    EXPECT_TRUE(c.closedByServer());
  }
}

TEST(ServerTest, RefusesAmbiguousFraming) {
  std::atomic<int> handled{0};
  TestServer srv([&](Response& w, Request& r) {
    ++handled;
    w.body = r.body;
  });
  struct {
    std::string name;
    std::string request;
  } refused[] = {
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"gzip only", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
      {"chunked not alone", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"},
      {"no host", "GET / HTTP/1.1\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.send(c.request + get("/smuggled"));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400);
    EXPECT_TRUE(client.closedByServer());
  }
  EXPECT_EQ(handled.load(), 0);

  Client ok(srv.port());
  ok.send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto res = ok.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "abcde");
}

TEST(ServerTest, LargeBodiesReachTheHandlerUpToTheTransportCap) {
  Limits limits;
  limits.maxBodyBytes = 4 << 20;
  TestServer srv(echo, limits);
  std::string twoMiB(2 << 20, 'z');
  {
    // Bigger than any JSON body, so the handler must see it to refuse it itself.
    Client c(srv.port());
    c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(twoMiB.size()) +
           "\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100);
    c.send(twoMiB);
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body().substr(0, 13), "POST 2097152 ");
  }
  {
    Client c(srv.port());
    c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(5 << 20) + "\r\n\r\n");
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 413);
  }
}

TEST(ServerTest, SlowHandlerDoesNotHoldUpOthers) {
  TestServer srv([](Response& w, Request& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(3s);
    w.body = r.path;
  });
  Client slow(srv.port());
  slow.send(get("/slow"));
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  Client fast(srv.port());
  fast.send(get("/fast"));
  auto res = fast.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "/fast");
  EXPECT_LT(Clock::now() - start, 1s);
  auto slowRes = slow.read();
  ASSERT_TRUE(slowRes);
  EXPECT_EQ(slowRes->body(), "/slow");
}

TEST(ServerTest, HandlerExceptionClosesOnlyItsConnection) {
  TestServer srv([](Response& w, Request& r) {
    if (r.path == "/boom") throw std::runtime_error("handler blew up");
    w.body = "fine";
  });
  Client other(srv.port());
  other.send(get("/before"));
  ASSERT_TRUE(other.read());

  testing::internal::CaptureStderr();
  Client victim(srv.port());
  victim.send(get("/boom"));
  EXPECT_FALSE(victim.read());  // no answer, just the end of the connection
  std::string stderrText = testing::internal::GetCapturedStderr();
  EXPECT_NE(stderrText.find("http: panic serving 127.0.0.1:"), std::string::npos) << stderrText;
  EXPECT_NE(stderrText.find("handler blew up"), std::string::npos) << stderrText;

  other.send(get("/after"));
  auto res = other.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "fine");
}

TEST(ServerTest, ShutdownWaitsForRequestsInFlight) {
  TestServer srv([](Response& w, Request& r) {
    if (r.path == "/slow") std::this_thread::sleep_for(800ms);
    w.body = "done";
  });
  Client idle(srv.port());
  idle.send(get("/quick"));
  ASSERT_TRUE(idle.read());  // now idle on keep-alive: shutdown must not wait for it

  Client busy(srv.port());
  busy.send(get("/slow"));
  std::this_thread::sleep_for(200ms);
  auto start = Clock::now();
  auto result = srv.server().shutdown(ctx::Context::withTimeout(ctx::Context::background(), 5s));
  EXPECT_EQ(result, "");
  EXPECT_GE(Clock::now() - start, 400ms);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(srv.served(), kServerClosed);

  auto res = busy.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "done");
  EXPECT_FALSE(res->keep_alive());  // no new requests once shutting down
  EXPECT_TRUE(idle.closedByServer());

  // The listener is gone.
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port())), ec);
  EXPECT_TRUE(ec);
}

TEST(ServerTest, ShutdownDeadlineThenCloseCancelsTheRequest) {
  std::promise<std::string> seen;
  TestServer srv([&](Response& w, Request& r) {
    // A long poll: waits on the request's context for up to 10 s.
    r.ctx->waitFor(10s);
    seen.set_value(r.ctx->err());
    w.body = "late";
  });
  Client c(srv.port());
  c.send(get("/poll"));
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  auto result = srv.server().shutdown(ctx::Context::withTimeout(ctx::Context::background(), 300ms));
  EXPECT_EQ(result, ctx::kDeadlineExceeded);
  EXPECT_LT(Clock::now() - start, 2s);
  srv.server().close();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), ctx::kCanceled);
  EXPECT_FALSE(c.read());  // cut, never answered
}

TEST(ServerTest, ClientGoneCancelsRequestContext) {
  std::promise<std::string> seen;
  TestServer srv([&](Response&, Request& r) {
    r.ctx->waitFor(5s);
    seen.set_value(r.ctx->err());
  });
  {
    Client c(srv.port());
    c.send(get("/poll"));
    std::this_thread::sleep_for(100ms);
  }
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), ctx::kCanceled);
}

TEST(ServerTest, TimeLimits) {
  Limits limits;
  limits.readHeader = 1s;
  limits.idle = 1s;
  TestServer srv(echo, limits);
  {
    // Headers that never finish.
    Client c(srv.port());
    c.send("GET / HTTP/1.1\r\nHost: t\r\n");
    auto start = Clock::now();
    EXPECT_FALSE(c.read());
    EXPECT_GE(Clock::now() - start, 800ms);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  {
    // A kept-alive connection that sends nothing more.
    Client c(srv.port());
    c.send(get("/"));
    ASSERT_TRUE(c.read());
    auto start = Clock::now();
    EXPECT_TRUE(c.closedByServer());
    EXPECT_GE(Clock::now() - start, 800ms);
    EXPECT_LT(Clock::now() - start, 3s);
  }
}

TEST(ServerTest, ListenErrors) {
  TestServer first(echo);
  ServerOptions o;
  o.address = "127.0.0.1:" + std::to_string(first.port());
  o.handler = echo;
  Server second(std::move(o));
  EXPECT_EQ(second.listenAndServe(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");

  ServerOptions noPort;
  noPort.address = "127.0.0.1";
  noPort.handler = echo;
  Server third(std::move(noPort));
  EXPECT_EQ(third.listenAndServe(), "listen tcp: address 127.0.0.1: missing port in address");

  // Once closed, a server doesn't serve again.
  ServerOptions closed;
  closed.address = "127.0.0.1:0";
  closed.handler = echo;
  Server fourth(std::move(closed));
  fourth.close();
  EXPECT_EQ(fourth.listenAndServe(), kServerClosed);
}

TEST(ServerTest, ListensOnAllInterfacesAndIPv6Loopback) {
  for (std::string address : {":0", "[::1]:0"}) {
    SCOPED_TRACE(address);
    ServerOptions o;
    o.address = address;
    o.handler = echo;
    Server server(std::move(o));
    auto serving = std::async(std::launch::async, [&] { return server.listenAndServe(); });
    for (int i = 0; i < 500 && server.port() == 0; ++i) std::this_thread::sleep_for(10ms);
    if (server.port() == 0) {
      server.close();
      GTEST_SKIP() << "no IPv6 here: " << serving.get();
    }
    asio::io_context io;
    tcp::socket s(io);
    auto loopback = address == ":0" ? "127.0.0.1" : "::1";
    s.connect(tcp::endpoint(asio::ip::make_address(loopback), static_cast<unsigned short>(server.port())));
    asio::write(s, asio::buffer(get("/x")));
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buf, res);
    // IPv4 peers of a dual-stack listener show as plain IPv4 addresses.
    std::string remote(res.at("X-Remote"));
    EXPECT_EQ(remote.rfind(address == ":0" ? "127.0.0.1:" : "[::1]:", 0), 0u) << remote;
    EXPECT_EQ(server.shutdown(ctx::Context::withTimeout(ctx::Context::background(), 2s)), "");
    server.close();
    EXPECT_EQ(serving.get(), kServerClosed);
  }
}

}  // namespace
}  // namespace quorvel::http
