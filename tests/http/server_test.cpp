#include "internal/http/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/async/async.h"
#include "tests/support/eventually.h"
#include "tests/support/stderr_file.h"

namespace quorvel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using async::Task;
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
    EXPECT_TRUE(testsupport::eventually([&] { return server_->port() != 0; }, 30s));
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

// Reads that give up after a while: long enough for a loaded machine, and
// only ever waited out when a test fails. (A socket receive timeout is no
// help: asio's blocking read waits again once it expires.)
class TimedReader {
 public:
  explicit TimedReader(tcp::socket& socket) : socket_(socket) {}
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) {
      ec = asio::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  tcp::socket& socket_;
};

// A plain client socket whose reads and writes give up after a while.
class Client {
 public:
  explicit Client(int port) : socket_(io_), reader_(socket_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    timeval send{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
  }
  void send(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // One response, or nothing when the server closed or broke the connection
  // or sent nothing more for a long while.
  std::optional<bhttp::response<bhttp::string_body>> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(head);
    boost::system::error_code ec;
    bhttp::read(reader_, buffer_, parser, ec);
    if (ec) return std::nullopt;
    return parser.release();
  }
  // True when the server closes the connection (a read sees the end) before
  // the read gives up.
  bool closedByServer() {
    if (buffer_.size() > 0) return false;
    char c;
    boost::system::error_code ec;
    auto n = reader_.read_some(asio::buffer(&c, 1), ec);
    return n == 0 && ec && ec != asio::error::timed_out;
  }
  int fd() { return socket_.native_handle(); }
  // Every byte until the server ends the connection (or sends nothing more
  // for a long while), as it came.
  std::string readToEnd() {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.clear();
    char piece[16 << 10];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = reader_.read_some(asio::buffer(piece), ec);
      if (ec || n == 0) return out;
      out.append(piece, n);
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  TimedReader reader_;
  beast::flat_buffer buffer_;
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// Answers with the request's own view of itself; bodies up to 4 MiB.
Task<void> echo(Response& w, Request& r) {
  w.headers.set("Content-Type", "text/plain");
  w.headers.set("X-Remote", r.remoteAddr);
  w.headers.set("X-Path", r.path);
  w.headers.set("X-Query", r.rawQuery);
  BodyRead body = co_await r.readBody(4 << 20);
  if (body.tooLarge) {
    w.status = 413;
    w.body = "too large";
    co_return;
  }
  w.body = r.method + " " + std::to_string(body.data.size()) + " " + body.data.substr(0, 32);
}

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Counts the handlers that have reached a point, so that a test waits for
// them rather than for time to pass.
struct Arrivals {
  std::atomic<int> n{0};
  void arrive() { ++n; }
  bool waitFor(int want) const {
    return testsupport::eventually([&] { return n.load() >= want; }, 30s);
  }
};

// Holds handlers back until the test opens it. A coroutine waits on a timer,
// holding no thread; blocking work (block) holds the pool thread it runs on,
// as such work does.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  Task<void> pass() {
    while (!isOpen()) co_await async::sleepFor(ctx::Context::background(), 5ms);
  }
  void block() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  bool isOpen() {
    std::lock_guard lock(mu_);
    return open_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the test ends, also on a failed assertion, before
// the server waits for the handlers held there. Declare it after the server.
struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.open(); }
};

int threadCount() {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (auto* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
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

TEST(ServerTest, HeaderFieldsOfAnySizeUpToTheHeaderLimit) {
  // Answers with the sizes of the longest field name and value that arrived,
  // then the body.
  TestServer srv([](Response& w, Request& r) -> Task<void> {
    std::size_t name = 0, value = 0;
    for (const auto& [k, v] : r.headers.all()) {
      name = std::max(name, k.size());
      value = std::max(value, v.size());
    }
    BodyRead body = co_await r.readBody(1 << 20);
    w.body = std::to_string(name) + " " + std::to_string(value) + " " + body.data;
  });
  auto withField = [](std::size_t n) { return get("/", "X-Big: " + std::string(n, 'v') + "\r\n"); };
  auto withTrailer = [](std::size_t n) {
    return "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: " +
           std::string(n, 't') + "\r\n\r\n";
  };
  std::string manyFields;
  for (int i = 0; i < 20; ++i) manyFields += "X-Big-" + std::to_string(i) + ": " + std::string(60 * 1024, 'b') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: no answer, the connection just ends
    std::string body;
  };
  std::vector<Case> cases = {
      {"9 KiB value", withField(9 * 1024), 200, "5 9216 "},
      {"value just under 64 KiB", withField(65534), 200, "5 65534 "},
      {"value just over 64 KiB", withField(65536), 200, "5 65536 "},
      {"100 KiB value", withField(100 * 1024), 200, "5 102400 "},
      {"70,000 byte name", get("/", std::string(70000, 'N') + ": v\r\n"), 200, "70000 4 "},
      {"header just under 1 MiB", withField((1 << 20) - 200), 200, "5 " + std::to_string((1 << 20) - 200) + " "},
      {"100 KiB trailer, dropped", withTrailer(100 * 1024), 200, "17 7 abc"},
      {"many fields over 1 MiB", get("/", manyFields), 431, ""},
      {"one field over 1 MiB", withField((1 << 20) + 1), 431, ""},
      {"trailer over the header limit", withTrailer(2 << 20), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.send(c.request);
    auto res = client.read();
    if (c.status == 0) {
      EXPECT_FALSE(res);
      continue;
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(res->body(), c.body);
      EXPECT_TRUE(res->keep_alive());
    } else {
      EXPECT_TRUE(client.closedByServer());
    }
  }
  // Still serving.
  Client after(srv.port());
  after.send(get("/"));
  auto res = after.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "4 4 ");
}

TEST(ServerTest, RefusesAmbiguousFraming) {
  std::atomic<int> handled{0};
  TestServer srv([&](Response& w, Request& r) -> Task<void> {
    ++handled;
    w.body = (co_await r.readBody(1 << 20)).data;
  });
  struct {
    std::string name;
    std::string request;
    int status;
  } refused[] = {
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"chunked and length",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"gzip only", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400},
      {"chunked not alone", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"other version", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: 200-ok\r\nContent-Length: 3\r\n\r\nabc", 417},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.send(c.request + get("/smuggled"));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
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

TEST(ServerTest, ContinueIsSentWhenTheHandlerFirstReads) {
  std::atomic<bool> reading{false};
  TestServer srv([&](Response& w, Request& r) -> Task<void> {
    if (r.path == "/ignore") {
      w.status = 404;
      co_return;
    }
    // Long enough for a "100 Continue" sent too early to reach the client
    // before the handler reads.
    co_await async::sleepFor(r.ctx, 200ms);
    reading = true;
    BodyRead body = co_await r.readBody(4 << 20);
    w.body = std::to_string(body.data.size());
  });
  {
    // Bigger than any JSON body, so the handler must see it to refuse it itself.
    Client c(srv.port());
    c.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\nExpect: 100-continue\r\n\r\n");
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100);
    EXPECT_TRUE(reading.load());
    c.send(std::string(2 << 20, 'z'));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), "2097152");
    EXPECT_TRUE(res->keep_alive());
  }
  {
    // Never read: the final answer comes first, and as the client still
    // holds its body back, the connection ends with it.
    Client c(srv.port());
    c.send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n");
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 404);
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(c.closedByServer());
  }
}

TEST(ServerTest, ReadBodyUnderALimit) {
  TestServer srv([](Response& w, Request& r) -> Task<void> {
    BodyRead body = co_await r.readBody(1024);
    w.body = body.tooLarge ? "too large" : "ok " + std::to_string(body.data.size());
  });
  auto chunked = [](std::size_t a, std::size_t b) {
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "%zx", a);
    std::string out = "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(sizes) + "\r\n" +
                      std::string(a, 'a') + "\r\n";
    std::snprintf(sizes, sizeof sizes, "%zx", b);
    return out + std::string(sizes) + "\r\n" + std::string(b, 'b') + "\r\n0\r\n\r\n";
  };
  struct {
    std::string name;
    std::string request;
    std::string body;
  } cases[] = {
      // Refused without a byte read: no "100 Continue", no body ever sent.
      {"declared over the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10485760\r\nExpect: 100-continue\r\n\r\n",
       "too large"},
      {"declared at the limit", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x'),
       "ok 1024"},
      {"chunked over the limit", chunked(600, 600), "too large"},
      {"chunked at the limit", chunked(512, 512), "ok 1024"},
      {"none", get("/"), "ok 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.send(c.request);
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body(), c.body);
  }
}

TEST(ServerTest, BodyReadFailuresReachTheHandler) {
  Limits limits;
  limits.readRequest = 1s;
  TestServer srv(
      [](Response& w, Request& r) -> Task<void> {
        try {
          co_await r.readBody(1 << 20);
          w.body = "read";
        } catch (const BodyError& e) {
          w.status = 400;
          w.body = e.what();
        }
      },
      limits);
  struct {
    std::string name;
    std::string request;
  } cases[] = {
      {"stalled past the request deadline", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\npartial"},
      {"malformed chunk", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.send(c.request);
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400) << res->body();
    // What is left of the body cannot be told from a next request.
    EXPECT_FALSE(res->keep_alive());
    EXPECT_TRUE(client.closedByServer());
  }
}

TEST(ServerTest, UnreadBodyIsDrainedWhenSmallElseTheConnectionEnds) {
  TestServer srv([](Response& w, Request& r) -> Task<void> {
    w.status = 404;
    w.body = r.method + " " + r.path;
    co_return;
  });
  struct {
    std::string name;
    std::string request;
  } small[] = {
      {"length", "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10240\r\n\r\n" + std::string(10240, 'x')},
      {"chunked", "POST /up HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n3\r\nfgh\r\n0\r\n\r\n"},
  };
  for (const auto& c : small) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.send(c.request + get("/next"));
    auto first = client.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), "POST /up");
    EXPECT_TRUE(first->keep_alive());
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "GET /next");
  }

  // 100 MiB nobody reads: answered at once, the connection ends, and the
  // body is neither read to its end nor held.
  constexpr std::size_t kBody = std::size_t{100} << 20;
  std::size_t residentBefore = residentBytes();
  Client client(srv.port());
  client.send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
  std::atomic<std::size_t> sent{0};
  std::thread writer([&, fd = client.fd()] {
    std::string piece(1 << 20, 'x');
    while (sent < kBody) {
      auto n = ::send(fd, piece.data(), std::min(piece.size(), kBody - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 404);
  EXPECT_FALSE(res->keep_alive());
  EXPECT_TRUE(client.closedByServer());
  writer.join();
  EXPECT_LT(sent.load(), kBody);
  EXPECT_LT(residentBytes(), residentBefore + (32 << 20));
}

// Bytes the client can check: letters in a known order.
std::string pattern(std::size_t from, std::size_t n) {
  std::string out(n, 'a');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (from + i) % 26);
  return out;
}

TEST(ServerTest, StreamedAnswers) {
  // Streams ?write= bytes in pieces of 1 MiB, declaring ?declare= as the
  // Content-Length when given; with ?last the final piece is written as such.
  TestServer srv([](Response& w, Request& r) -> Task<void> {
    if (r.hasQuery("declare")) w.headers.set("Content-Length", r.query("declare"));
    std::size_t total = std::stoul(r.query("write"));
    bool markLast = r.hasQuery("last");
    w.stream = [total, markLast](BodyWriter& out) -> Task<void> {
      constexpr std::size_t kPiece = 1 << 20;
      for (std::size_t off = 0; off < total; off += kPiece) {
        const std::size_t n = std::min(kPiece, total - off);
        if (markLast && off + n == total) {
          co_await out.writeLast(pattern(off, n));
        } else {
          co_await out.write(pattern(off, n));
        }
      }
    };
    co_return;
  });
  constexpr std::size_t kTen = 10 << 20;
  const std::string ten = std::to_string(kTen);
  struct {
    std::string name;
    std::string request;
    bool head;
    std::optional<std::size_t> body;  // nullopt: no complete answer arrives
    std::string length;               // the Content-Length header, "" for none
    bool chunked;
    bool keepAlive;
  } cases[] = {
      {"chunked", get("/s?write=" + ten), false, kTen, "", true, true},
      {"declared length", get("/s?write=" + ten + "&declare=" + ten), false, kTen, ten, false, true},
      {"HTTP/1.0 until the end of the connection", "GET /s?write=1048576 HTTP/1.0\r\n\r\n", false, 1 << 20, "", false,
       false},
      {"HEAD", "HEAD /s?write=" + ten + "&declare=" + ten + " HTTP/1.1\r\nHost: t\r\n\r\n", true, 0, ten, false, true},
      {"nothing written", get("/s?write=0"), false, 0, "0", false, true},
      {"one final write", get("/s?write=1000&last"), false, 1000, "1000", false, true},
      {"pieces, then a final one", get("/s?write=" + ten + "&last"), false, kTen, "", true, true},
      {"HTTP/1.0 keep-alive, one final write", "GET /s?write=1000&last HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false, 1000, "1000", false, true},
      {"short of its length", get("/s?write=1000&declare=2000"), false, std::nullopt, "", false, false},
      {"beyond its length", get("/s?write=3000&declare=2000"), false, std::nullopt, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(srv.port());
    client.send(c.request);
    auto res = client.read(c.head);
    if (!c.body) {
      EXPECT_FALSE(res);
      EXPECT_TRUE(client.closedByServer());
      continue;
    }
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200);
    EXPECT_EQ(res->body().size(), *c.body);
    EXPECT_TRUE(res->body() == pattern(0, *c.body));
    auto length = res->find(bhttp::field::content_length);
    EXPECT_EQ(length == res->end() ? "" : std::string(length->value()), c.length);
    EXPECT_EQ(res->chunked(), c.chunked);
    EXPECT_EQ(res->keep_alive(), c.keepAlive);
    if (*c.body > 0 && !c.head) {
      EXPECT_EQ(res->at(bhttp::field::content_type), "text/plain; charset=utf-8");  // named from the first write
    }
    if (!c.keepAlive) {
      EXPECT_TRUE(client.closedByServer());
      continue;
    }
    client.send(get("/s?write=5"));
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "abcde");
  }
}

TEST(ServerTest, WaitingHandlersDoNotHoldUpOthers) {
  Gate gate;
  Arrivals waiting;
  TestServer srv([&](Response& w, Request& r) -> Task<void> {
    if (r.path == "/timer") {
      waiting.arrive();
      co_await gate.pass();
    }
    if (r.path == "/offload") {
      waiting.arrive();
      co_await async::offload([&] { gate.block(); });
    }
    w.body = r.path;
  });
  OpenOnExit opener{gate};
  // More waits of each kind than there are I/O threads.
  std::size_t each = std::max(2u, std::thread::hardware_concurrency()) + 1;
  std::vector<std::unique_ptr<Client>> slow;
  for (std::string path : {"/timer", "/offload"}) {
    for (std::size_t i = 0; i < each; ++i) {
      slow.push_back(std::make_unique<Client>(srv.port()));
      slow.back()->send(get(path));
    }
  }
  ASSERT_TRUE(waiting.waitFor(static_cast<int>(slow.size())));
  // Every wait is still held: a wait that held its I/O thread would leave
  // this request unanswered.
  Client fast(srv.port());
  fast.send(get("/fast"));
  auto res = fast.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "/fast");
  gate.open();
  for (std::size_t i = 0; i < slow.size(); ++i) {
    auto slowRes = slow[i]->read();
    ASSERT_TRUE(slowRes);
    EXPECT_EQ(slowRes->body(), i < each ? "/timer" : "/offload");
  }
}

TEST(ServerTest, ConnectionsAndWaitingRequestsAddNoThreads) {
  Arrivals waiting;
  TestServer srv([&](Response& w, Request& r) -> Task<void> {
    if (r.path == "/wait") {
      waiting.arrive();
      co_await async::sleepFor(r.ctx, 30s);
    }
    w.body = "ok";
  });
  {
    Client warm(srv.port());
    warm.send(get("/"));
    ASSERT_TRUE(warm.read());
  }
  int before = threadCount();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 500; ++i) {
    clients.push_back(std::make_unique<Client>(srv.port()));
    clients.back()->send(get("/"));
    ASSERT_TRUE(clients.back()->read());
  }
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<Client>(srv.port()));
    clients.back()->send(get("/wait"));
  }
  ASSERT_TRUE(waiting.waitFor(100));
  EXPECT_EQ(threadCount(), before);
}

TEST(ServerTest, HandlerExceptionClosesOnlyItsConnection) {
  TestServer srv([](Response& w, Request& r) -> Task<void> {
    if (r.path == "/boom") {
      co_await async::sleepFor(ctx::Context::background(), 10ms);
      throw std::runtime_error("handler blew up");
    }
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
  Gate gate;
  Arrivals started;
  TestServer srv([&](Response& w, Request& r) -> Task<void> {
    if (r.path == "/poll") {
      started.arrive();
      // A long poll ends early when the server stops.
      bool full = co_await async::sleepFor(r.stopping, 30s);
      w.body = full ? "timed out" : "stopped: " + r.stopping->err();
      co_return;
    }
    if (r.path == "/slow") {
      started.arrive();
      co_await gate.pass();
    }
    w.body = "done";
  });
  OpenOnExit opener{gate};
  Client idle(srv.port());
  idle.send(get("/quick"));
  ASSERT_TRUE(idle.read());  // now idle on keep-alive: shutdown must not wait for it

  Client busy(srv.port());
  busy.send(get("/slow"));
  Client poll(srv.port());
  poll.send(get("/poll"));
  ASSERT_TRUE(started.waitFor(2));
  auto shutdown = std::async(std::launch::async, [&] {
    return srv.server().shutdown(ctx::Context::withTimeout(ctx::Context::background(), 60s));
  });
  // The long poll is answered as the shutdown begins, while the request in
  // flight holds the shutdown.
  auto polled = poll.read();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->body(), std::string("stopped: ") + ctx::kCanceled);
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready);
  gate.open();
  ASSERT_EQ(shutdown.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(shutdown.get(), "");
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
  Arrivals started;
  TestServer srv([&](Response& w, Request& r) -> Task<void> {
    started.arrive();
    // A wait bound to the request alone, up to 30 s.
    co_await async::sleepFor(r.ctx, 30s);
    seen.set_value(r.ctx->err());
    w.body = "late";
  });
  Client c(srv.port());
  c.send(get("/poll"));
  ASSERT_TRUE(started.waitFor(1));
  auto result = srv.server().shutdown(ctx::Context::withTimeout(ctx::Context::background(), 300ms));
  EXPECT_EQ(result, ctx::kDeadlineExceeded);
  srv.server().close();
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(fut.get(), ctx::kCanceled);
  EXPECT_FALSE(c.read());  // cut, never answered
}

TEST(ServerTest, ClientGoneCancelsRequestContext) {
  struct {
    std::string name;
    std::string request;
    bool inStream;  // the handler returns at once; its answer's stream waits
  } cases[] = {
      {"no body", get("/poll"), false},
      {"body read first", "POST /poll HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", false},
      {"waiting in the answer's stream", get("/poll"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::string> seen;
    Arrivals waiting;
    TestServer srv([&](Response& w, Request& r) -> Task<void> {
      co_await r.readBody(1024);
      if (c.inStream) {
        Request* req = &r;
        w.stream = [&seen, &waiting, req](BodyWriter&) -> Task<void> {
          waiting.arrive();
          co_await async::sleepFor(req->ctx, 30s);
          seen.set_value(req->ctx->err() + " / " + req->answerCtx->err());
        };
        co_return;
      }
      waiting.arrive();
      co_await async::sleepFor(r.ctx, 30s);
      seen.set_value(r.ctx->err() + " / " + r.answerCtx->err());
    });
    {
      Client client(srv.port());
      client.send(c.request);
      ASSERT_TRUE(waiting.waitFor(1));
    }
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    // The answer's context ends with the request's.
    EXPECT_EQ(fut.get(), std::string(ctx::kCanceled) + " / " + ctx::kCanceled);
  }
}

// The request's context ends a moment before the write limit, not with it:
// a handler whose wait ended with its context (a database that stopped
// answering) still gets its failure answer to the client.
TEST(ServerTest, WriteLimitEndsTheRequestContextInTimeToAnswer) {
  Limits limits;
  limits.write = 4s;  // its context ends half a second before
  std::promise<std::pair<std::string, bool>> seen;
  TestServer srv(
      [&](Response& w, Request& r) -> Task<void> {
        bool bounded = r.ctx->deadline() && *r.ctx->deadline() <= Clock::now() + 3500ms;
        co_await async::sleepFor(r.ctx, 30s);
        seen.set_value({r.ctx->err(), bounded});
        w.status = 500;
        w.body = R"({"error":"internal error"})";
      },
      limits);
  Client c(srv.port());
  c.send(get("/poll"));
  auto res = c.read();
  ASSERT_TRUE(res) << "cut without an answer";
  EXPECT_EQ(res->result_int(), 500);
  EXPECT_EQ(res->body(), R"({"error":"internal error"})");
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  auto [err, bounded] = fut.get();
  EXPECT_EQ(err, ctx::kDeadlineExceeded);
  // Contexts derived from the request's are bounded by its deadline, which
  // leaves the answer its time.
  EXPECT_TRUE(bounded);
}

// A route whose own limit is longer moves its write deadline: its answer,
// written after the listener's limit, still reaches the client, and the
// request's context lives on to the new deadline.
TEST(ServerTest, ARouteMayMoveItsWriteDeadlineLater) {
  Limits limits;
  limits.write = 1s;
  std::atomic<bool> ctxLive{false};
  std::pair<Clock::time_point, Clock::time_point> derivedEnds;
  Clock::time_point movedTo;
  TestServer srv(
      [&](Response& w, Request& r) -> Task<void> {
        const auto listenerDeadline = *r.ctx->deadline();
        const auto extended = Clock::now() + 60s;
        r.extendWriteDeadline(extended);
        r.extendWriteDeadline(Clock::now());  // never earlier
        // A context derived now is bounded by the new end, not the old one:
        // the request's a moment (an eighth of the limit) before the
        // answer's, which ends with the new write deadline itself.
        const auto derived = ctx::Context::withTimeout(r.ctx, 1h)->deadline();
        derivedEnds = {derived.value_or(Clock::time_point()), r.answerCtx->deadline().value_or(Clock::time_point())};
        movedTo = extended;
        // Past the listener's own deadline, whatever the machine's load.
        while (Clock::now() <= listenerDeadline + 200ms) co_await async::sleepFor(ctx::Context::background(), 100ms);
        ctxLive = !r.ctx->done();
        w.body = "late";
      },
      limits);
  Client c(srv.port());
  c.send(get("/gc"));
  auto res = c.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200);
  EXPECT_EQ(res->body(), "late");
  EXPECT_TRUE(ctxLive);
  EXPECT_EQ(derivedEnds.first, movedTo - 125ms);
  EXPECT_EQ(derivedEnds.second, movedTo);
}

// Once an answer's head is out, its stream may go on past the end of the
// request's context, up to the write limit, under the answer's context. A
// stream that cannot finish its answer ends the connection without the
// answer's end (no last chunk), so the client sees the cut: quietly when
// the stream recorded its own cause (AnswerCut), with a report naming the
// request when the write limit cut it.
TEST(ServerTest, AnAnswerUnderWayRunsToTheWriteLimitAndACutOneHasNoEnd) {
  Limits limits;
  limits.write = 2s;  // the request's context ends a quarter second earlier
  std::promise<std::string> seen;
  TestServer srv(
      [&](Response& w, Request& r) -> Task<void> {
        Request* req = &r;
        w.stream = [&seen, req](BodyWriter& out) -> Task<void> {
          co_await out.write("head;");
          if (req->path == "/refused") throw AnswerCut("upstream failed");
          if (req->path == "/broken") throw std::runtime_error("the file shrank");
          // The request's own time runs out; the answer's does not yet.
          co_await async::sleepFor(req->ctx, 30s);
          const std::string between = req->ctx->err() + " / " + (req->answerCtx->done() ? "ended" : "live");
          co_await out.write("after;");
          if (req->path == "/finishes") {
            seen.set_value(between);
            co_return;
          }
          co_await async::sleepFor(req->answerCtx, 30s);
          seen.set_value(between + " / " + req->answerCtx->err());
          co_await out.write("too late;");
        };
        co_return;
      },
      limits);
  const struct {
    const char* path;
    std::string seen;
    bool complete;
    const char* cause;  // the cut the transport reports, "" for none
  } cases[] = {
      {"/finishes", "context deadline exceeded / live", true, ""},
      {"/cut", "context deadline exceeded / live / context deadline exceeded", false, "write deadline exceeded"},
      {"/refused", "", false, ""},
      {"/broken", "", false, "the file shrank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    seen = std::promise<std::string>();
    testsupport::StderrFile reported;
    Client client(srv.port());
    client.send(get(c.path, "Connection: close\r\n"));
    const std::string got = client.readToEnd();
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("head;"), std::string::npos) << got;
    EXPECT_EQ(got.find("too late"), std::string::npos) << got;
    const bool ended = got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0;
    EXPECT_EQ(ended, c.complete) << got;
    if (!c.seen.empty()) {
      auto fut = seen.get_future();
      ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(fut.get(), c.seen);
      EXPECT_NE(got.find("after;"), std::string::npos) << got;
    }
    // A report comes before the end of the connection, except for the
    // write limit's cut, which the timer makes while the stream still runs.
    if (*c.cause) {
      const std::string line = "http: answer to GET " + std::string(c.path) + " for 127.0.0.1:";
      EXPECT_TRUE(testsupport::eventually(
          [&] { return reported.text().find("cut: " + std::string(c.cause)) != std::string::npos; }, 10s))
          << reported.text();
      EXPECT_NE(reported.text().find(line), std::string::npos) << reported.text();
    } else {
      EXPECT_EQ(reported.text().find("cut:"), std::string::npos) << reported.text();
    }
    EXPECT_EQ(reported.text().find("panic serving"), std::string::npos) << reported.text();
  }
}

// A handler that switches protocols is handed the connection: bytes the
// client sent right after the request come first, the request's write limit
// no longer holds, and the connection ends when the handler's function does.
TEST(ServerTest, ASwitchOfProtocolsHandsTheConnectionOver) {
  Limits limits;
  limits.write = 1s;
  TestServer srv(
      [](Response& w, Request&) -> Task<void> {
        w.status = 101;
        w.headers.set("Upgrade", "echo");
        w.upgrade = [](Tunnel& t) -> Task<void> {
          std::string bytes;
          while (co_await t.readSome(bytes, 1024) > 0) {
            if (bytes.find("bye") != std::string::npos) co_return;
            co_await t.write(bytes);
            bytes.clear();
          }
        };
        co_return;
      },
      limits);
  Client c(srv.port());
  std::string got;
  auto readUntil = [&](std::string_view needle) {
    while (got.find(needle) == std::string::npos) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      char piece[1024];
      ssize_t n = ::recv(c.fd(), piece, sizeof piece, 0);
      if (n <= 0) return false;
      got.append(piece, static_cast<std::size_t>(n));
    }
    return true;
  };
  c.send(get("/ws", "Connection: Upgrade\r\nUpgrade: echo\r\n") + "early");
  ASSERT_TRUE(readUntil("early")) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nUpgrade: echo\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Content-Length"), std::string::npos) << got;
  // Past the write limit the tunnel still carries bytes both ways.
  std::this_thread::sleep_for(limits.write + 500ms);
  got.clear();
  c.send("late");
  EXPECT_TRUE(readUntil("late")) << got;
  c.send("bye");
  EXPECT_TRUE(c.closedByServer());
}

// The limits every listener of the server is built with; the tests below
// check shorter ones at work.
TEST(ServerTest, DefaultLimits) {
  const Limits limits;
  EXPECT_EQ(limits.readHeader, 10s);
  EXPECT_EQ(limits.readRequest, 30s);
  EXPECT_EQ(limits.write, 35s);
  EXPECT_EQ(limits.idle, 60s);
  EXPECT_EQ(limits.maxHeaderBytes, std::size_t{1} << 20);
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
    testsupport::eventually([&] { return server.port() != 0 || serving.wait_for(0s) == std::future_status::ready; },
                            30s);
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
