/*
 * Checks the HTTP client against a fake server that records each request and answers as each
 * test's callback says. send() blocks and returns a Result. When its err is set, it reads as the
 * method with only the first letter capitalised, the quoted URL and the cause, and an error status
 * still counts as an answer. fetch() is the awaited form and runs here on one-thread asio loops.
 * Other tests cover the body cap and truncation, time-outs, cancellation, deadlines, answers
 * written to a file descriptor, bodies read from one, and one Client shared by threads.
 */
#include "internal/httpclient/client.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/scratch_file.h"

namespace quorvel::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ReceivedRequest;
using testsupport::ScratchFile;

// Bytes that are not periodic in a power of two, so a piece that lands at
// the wrong offset shows.
char patternByte(std::uint64_t i) { return static_cast<char>((i * 7 + i / 509) % 253); }
// Builds size bytes of the same pattern the streamed answers send, so a file can be compared byte
// for byte with what the server sent.
std::string pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = patternByte(i);
  return out;
}
// An answer of size pattern bytes, streamed; it breaks off after cutAfter.
FakeAnswer streamed(std::uint64_t size, bool withLength = true, std::uint64_t cutAfter = UINT64_MAX) {
  // Starts as an empty 200 answer; the body bytes come from the stream callback instead.
  FakeAnswer a = FakeAnswer::of(200, "", "application/octet-stream");
  a.streamLength = size;
  a.withoutLength = !withLength;
  // Called with the offset reached and room for n bytes, it fills up to n but never past cutAfter.
  // For example, with cutAfter 1048576, at 1048000 and n 4096 it fills 576 bytes. From there on it
  // returns 0 before streamLength is reached.
  a.stream = [cutAfter](std::uint64_t at, char* out, std::size_t n) -> std::size_t {
    std::size_t filled = static_cast<std::size_t>(std::min<std::uint64_t>(n, cutAfter > at ? cutAfter - at : 0));
    for (std::size_t i = 0; i < filled; ++i) out[i] = patternByte(at + i);
    return filled;
  };
  return a;
}

TEST(HttpClient, JSONCallSendsWhatWasAskedAndReturnsTheAnswer) {
  FakeHttpServer server([](const ReceivedRequest&) {
    FakeAnswer a;
    a.status = 201;
    a.body = R"({"id":"7"})";
    a.headers = {{"X-Trace", "abc"}};
    return a;
  });
  // The quote in the name must come out escaped in the JSON body, as the last check shows.
  auto req = jsonRequest("POST", server.base() + "/v1/things?x=1", {{"name", "a\"b"}});
  req.headers.emplace_back("Authorization", "Bearer t0k");
  auto res = Client().send(ctx::Context::background(), req);

  ASSERT_TRUE(res.ok()) << res.err;
  EXPECT_EQ(res.response.status, 201);
  EXPECT_EQ(res.response.body, R"({"id":"7"})");
  // Header lookup ignores case: the server sent X-Trace.
  EXPECT_EQ(res.response.header("x-trace"), "abc");
  EXPECT_FALSE(res.response.truncated);
  nlohmann::json parsed;
  std::string err;
  ASSERT_TRUE(decodeJSON(res.response.body, parsed, err)) << err;
  EXPECT_EQ(parsed["id"], "7");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/things?x=1");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer t0k");
  // The client adds no Expect header to a POST with a body.
  EXPECT_FALSE(got[0].hasHeader("Expect"));
  EXPECT_EQ(got[0].body, R"({"name":"a\"b"})");
}

TEST(HttpClient, KeepsTheReasonPhraseOfTheStatusLine) {
  struct Case {
    int status;
    std::string reason;
  };
  // The 200 case has an empty reason, which must come back empty, not filled in.
  for (const Case& c : {Case{404, "Not Found"}, Case{503, "Service Unavailable"}, Case{200, ""}}) {
    FakeHttpServer server([&](const ReceivedRequest&) {
      FakeAnswer a = FakeAnswer::of(c.status, "x", "text/plain");
      a.reason = c.reason;
      return a;
    });
    auto res = Client().send(ctx::Context::background(), Request{"GET", server.base() + "/", {}, ""});
    ASSERT_TRUE(res.ok()) << res.err;
    EXPECT_EQ(res.response.status, c.status);
    EXPECT_EQ(res.response.reason, c.reason);
  }
}

TEST(HttpClient, MethodsAndBodies) {
  FakeHttpServer server([](const ReceivedRequest&) { return FakeAnswer{}; });
  struct Case {
    std::string method;
    std::string body;
  };
  for (const Case& tc : {Case{"GET", ""}, Case{"DELETE", ""}, Case{"PUT", "raw bytes"}, Case{"POST", ""}}) {
    Request req;
    req.method = tc.method;
    req.url = server.base() + "/r";
    req.body = tc.body;
    // A null context is accepted in place of one.
    auto res = Client().send(nullptr, req);
    ASSERT_TRUE(res.ok()) << tc.method << ": " << res.err;
    auto got = server.requests().back();
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.body, tc.body) << tc.method;
    // A body without a declared type goes out without one.
    EXPECT_FALSE(got.hasHeader("Content-Type")) << tc.method;
  }
}

TEST(HttpClient, ErrorStatusIsAnAnswerNotAFailure) {
  FakeHttpServer server([](const ReceivedRequest&) { return FakeAnswer::of(503, "down", "text/plain"); });
  auto res = Client().send(nullptr, Request{"GET", server.base() + "/", {}, ""});
  ASSERT_TRUE(res.ok()) << res.err;
  EXPECT_EQ(res.response.status, 503);
  // Fake is the fake server's default reason; statusLine joins status and reason with one space.
  EXPECT_EQ(res.response.reason, "Fake");
  EXPECT_EQ(res.response.statusLine(), "503 Fake");
  EXPECT_EQ(res.response.body, "down");
}

TEST(HttpClient, AnswersBeyondTheCapAreCut) {
  std::string big(300000, 'x');
  // A distinct first byte shows that the 1000 kept bytes are the start of the answer.
  big[0] = 'A';
  FakeHttpServer server([&](const ReceivedRequest& r) {
    return FakeAnswer::of(200, r.target == "/exact" ? big.substr(0, 1000) : big);
  });
  // A 5 s time-out and a 1000-byte body cap.
  Client client(Options{5s, 1000});

  auto res = client.send(nullptr, Request{"GET", server.base() + "/big", {}, ""});
  ASSERT_TRUE(res.ok()) << res.err;
  EXPECT_EQ(res.response.status, 200);
  EXPECT_TRUE(res.response.truncated);
  EXPECT_EQ(res.response.body, big.substr(0, 1000));

  // A body of exactly the cap is kept whole and not marked truncated, so the cap is inclusive.
  res = client.send(nullptr, Request{"GET", server.base() + "/exact", {}, ""});
  ASSERT_TRUE(res.ok()) << res.err;
  EXPECT_FALSE(res.response.truncated);
  EXPECT_EQ(res.response.body.size(), 1000u);
}

TEST(HttpClient, TimeOutAndCancellationEndTheCallEarly) {
  FakeHttpServer server([](const ReceivedRequest&) {
    FakeAnswer a;
    a.delay = 10s;
    return a;
  });
  std::string url = server.base() + "/slow";

  auto start = std::chrono::steady_clock::now();
  // The client's own 300 ms time-out ends the call long before the server's 10 s delay.
  auto res = Client(Options{300ms, 1 << 20}).send(nullptr, Request{"GET", url, {}, ""});
  EXPECT_EQ(res.err, "Get \"" + url + "\": " + kErrClientTimeout);
  // Well before the server's answer would have come.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  // A context cancelled from another thread after 200 ms ends the call with the context's error
  // instead.
  auto c = ctx::Context::withCancel(ctx::Context::background());
  std::thread canceller([c] {
    std::this_thread::sleep_for(200ms);
    c->cancel();
  });
  start = std::chrono::steady_clock::now();
  res = Client().send(c, Request{"POST", url, {}, "x"});
  canceller.join();
  EXPECT_EQ(res.err, "Post \"" + url + "\": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

  // A deadline on the context shortens the client's own time-out.
  auto d = ctx::Context::withTimeout(ctx::Context::background(), 200ms);
  start = std::chrono::steady_clock::now();
  res = Client().send(d, Request{"GET", url, {}, ""});
  EXPECT_EQ(res.err, "Get \"" + url + "\": context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// The awaited form leaves its caller's loop free while the exchange runs
// (a timer on the same one-thread loop keeps firing), and a cancelled context
// still ends the exchange early.
TEST(HttpClient, FetchRunsOffTheCallersLoop) {
  // Atomic because the server's thread reads it while the loop thread counts it.
  std::atomic<int> ticks = 0;
  FakeHttpServer server([&](const ReceivedRequest& r) {
    // The answer waits until the caller's loop has ticked meanwhile (bounded,
    // so that a fetch holding the loop fails the test rather than hangs).
    if (r.target == "/answer") testsupport::eventually([&] { return ticks >= 10; }, 30s);
    FakeAnswer a = FakeAnswer::of(200, r.target);
    if (r.target == "/slow") a.delay = 10s;
    return a;
  });
  struct Case {
    std::string path;
    bool cancel;
    std::string err;  // "" for an answer
  };
  const std::vector<Case> cases = {
      {"/answer", false, ""},
      {"/slow", true, "Get \"" + server.base() + "/slow\": context canceled"},
  };
  for (const Case& tc : cases) {
    const Client client;
    auto c = ctx::Context::withCancel(ctx::Context::background());
    Result res;
    bool finished = false;
    ticks = 0;
    // One thread runs both the ticker and the fetch, so ticks advance only if fetch gives up the
    // thread while it waits.
    boost::asio::io_context loop(1);
    // Stores the result and sets finished, which stops the ticker; both run on the loop thread, so
    // res and finished need no locking.
    auto call = [](const Client& client, ctx::Ctx c, std::string url, Result& res, bool& finished) -> async::Task<void> {
      Request request;
      request.url = url;
      res = co_await client.fetch(c, request);
      finished = true;
    };
    // Counts a tick every 5 ms while the fetch is pending. In the cancelling case it cancels the
    // fetch's context at the 20th tick, about 100 ms in.
    auto tick = [](ctx::Ctx c, bool cancel, bool& finished, std::atomic<int>& ticks) -> async::Task<void> {
      while (!finished) {
        co_await async::sleepFor(ctx::Context::background(), 5ms);
        if (!finished) ++ticks;
        if (cancel && ticks == 20) c->cancel();
      }
    };
    boost::asio::co_spawn(loop, tick(c, tc.cancel, finished, ticks), [](std::exception_ptr) {});
    boost::asio::co_spawn(loop, call(client, c, server.base() + tc.path, res, finished), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "fetch threw";
    });
    auto start = std::chrono::steady_clock::now();
    // Returns once both coroutines end: the fetch first, then the ticker at its next wake-up.
    loop.run();
    // The slow answer would take 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << tc.path;
    EXPECT_EQ(res.err, tc.err) << tc.path;
    if (tc.err.empty()) {
      EXPECT_EQ(res.response.body, tc.path);
    }
    // /answer waits for 10 ticks before replying, and /slow is cancelled only at 20, so both reach
    // 10.
    EXPECT_GE(ticks, 10) << tc.path;
  }
}

// Many exchanges awaited at once on one loop thread each get their own
// answer: the sockets and timers of one never drive another.
TEST(HttpClient, ConcurrentFetchesOnOneLoop) {
  // Each answer echoes its target and body, for example /c3|b3, so an answer handed to the wrong
  // call shows.
  FakeHttpServer server([](const ReceivedRequest& r) { return FakeAnswer::of(200, r.target + "|" + r.body); });
  const Client client;
  constexpr int kCalls = 24;
  std::vector<Result> results(kCalls);
  boost::asio::io_context loop(1);
  auto call = [](const Client& client, std::string url, std::string body, Result& out) -> async::Task<void> {
    Request request;
    request.method = "POST";
    request.url = url;
    request.body = body;
    out = co_await client.fetch(nullptr, request);
  };
  for (int i = 0; i < kCalls; ++i) {
    std::string n = std::to_string(i);
    boost::asio::co_spawn(loop, call(client, server.base() + "/c" + n, "b" + n, results[i]),
                          [](std::exception_ptr e) {
                            if (e) ADD_FAILURE() << "fetch threw";
                          });
  }
  // Drives all 24 fetches to completion on this thread.
  loop.run();
  for (int i = 0; i < kCalls; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].err;
    EXPECT_EQ(results[i].response.body, "/c" + n + "|b" + n);
  }
}

TEST(HttpClient, TransportFailures) {
  int closedPort;
  {
    // Destroyed at the end of this block, so its port is left with no server behind it.
    FakeHttpServer gone([](const ReceivedRequest&) { return FakeAnswer{}; });
    closedPort = gone.port();
  }
  auto cancelled = ctx::Context::withCancel(ctx::Context::background());
  cancelled->cancel();
  struct Case {
    std::string url;
    ctx::Ctx c;
  };
  // A closed port, a URL scheme other than http, and a context cancelled before the call: each
  // fails with status 0 and no body.
  for (const Case& tc : {Case{"http://127.0.0.1:" + std::to_string(closedPort) + "/", nullptr},
                         Case{"file:///etc/passwd", nullptr},
                         Case{"http://127.0.0.1:" + std::to_string(closedPort) + "/", cancelled}}) {
    auto res = Client().send(tc.c, Request{"GET", tc.url, {}, ""});
    EXPECT_FALSE(res.ok()) << tc.url;
    // rfind from position 0 tests that err starts with the method and the quoted URL.
    EXPECT_EQ(res.err.rfind("Get \"" + tc.url + "\": ", 0), 0u) << res.err;
    EXPECT_EQ(res.response.status, 0);
    EXPECT_TRUE(res.response.body.empty());
  }
}

// Answers written to a file arrive whole and in order across many pieces,
// the cap holds whether or not the length was announced, and what is not a
// file (an error answer) or not whole (a cut answer) never passes as one.
TEST(HttpClient, AnswerIntoAFile) {
  // 2 << 20 is 2097152, so the cap is 2097157 bytes, and the many-pieces case streams 2096157.
  constexpr std::uint64_t kCap = (2 << 20) + 5;
  struct Case {
    std::string name;
    FakeAnswer answer;
    bool ok;
    bool truncated;
    std::uint64_t bodySize;  // checked when not truncated
    std::string file;        // checked when not truncated
    std::string body;
  };
  const std::string errorBody(100000, 'e');
  // One byte past the cap is truncated whether or not the length was announced. An error status
  // keeps its body in memory, cut to kErrorBodyCap. The cut-short answer announces 2097152 bytes
  // but stops at 1048576, which fails the call.
  const std::vector<Case> cases = {
      {"many pieces", streamed(kCap - 1000), true, false, kCap - 1000, pattern(kCap - 1000), ""},
      {"the cap exactly, unannounced", streamed(kCap, false), true, false, kCap, pattern(kCap), ""},
      {"one byte over, unannounced", streamed(kCap + 1, false), true, true, 0, "", ""},
      {"one byte over, announced", streamed(kCap + 1), true, true, 0, "", ""},
      {"empty", FakeAnswer::of(200, ""), true, false, 0, "", ""},
      {"error status", FakeAnswer::of(500, errorBody, "text/plain"), true, true, 0, "",
       errorBody.substr(0, kErrorBodyCap)},
      {"cut short", streamed(2 << 20, true, 1 << 20), false, false, 0, "", ""},
  };
  for (const Case& tc : cases) {
    FakeHttpServer server([&](const ReceivedRequest&) { return tc.answer; });
    ScratchFile file;
    Request request;
    request.url = server.base() + "/snap";
    // The answer's body goes to this descriptor instead of response.body.
    request.answerTo = file.fd();
    auto res = Client(Options{std::chrono::seconds(60), kCap}).send(nullptr, request);
    ASSERT_EQ(res.ok(), tc.ok) << tc.name << ": " << res.err;
    if (!tc.ok) {
      EXPECT_EQ(res.err.rfind("Get \"" + request.url + "\": ", 0), 0u) << tc.name << ": " << res.err;
      continue;
    }
    EXPECT_EQ(res.response.truncated, tc.truncated) << tc.name;
    EXPECT_EQ(res.response.body, tc.body) << tc.name;
    const std::string written = file.contents();
    // An error answer and an announced over-cap length must leave the file empty.
    if (tc.answer.status >= 400 || tc.name == "one byte over, announced") {
      EXPECT_EQ(written.size(), 0u) << tc.name;  // nothing of it went into the file
    }
    // For a truncated answer, the file contents and size are not compared.
    if (tc.truncated) continue;
    // bodySize counts the bytes that went to the file, since response.body stays empty here.
    EXPECT_EQ(res.response.bodySize, tc.bodySize) << tc.name;
    EXPECT_EQ(written.size(), tc.file.size()) << tc.name;
    EXPECT_TRUE(written == tc.file) << tc.name;
  }
}

TEST(HttpClient, BodyFromAFile) {
  FakeHttpServer server([](const ReceivedRequest&) { return FakeAnswer::of(204, "", "text/plain"); });
  struct Case {
    std::string method;
    std::uint64_t size;
  };
  // (5 << 20) / 2 + 3 is 2621443 bytes; 0 and 5 cover the empty and small bodies.
  for (const Case& tc : {Case{"PUT", (5 << 20) / 2 + 3}, Case{"PUT", 0}, Case{"POST", 5}}) {
    const std::string bytes = pattern(tc.size);
    ScratchFile file(bytes);
    Request request;
    request.method = tc.method;
    request.url = server.base() + "/restore";
    request.headers.emplace_back("X-Vault-Token", "t");
    // The body is read from this descriptor. Content-Length must match the file size, and no
    // Content-Type is added.
    request.bodyFrom = file.fd();
    auto res = Client().send(nullptr, request);
    ASSERT_TRUE(res.ok()) << tc.size << ": " << res.err;
    EXPECT_EQ(res.response.status, 204);
    auto got = server.requests().back();
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(tc.size));
    EXPECT_FALSE(got.hasHeader("Content-Type")) << tc.size;
    EXPECT_EQ(got.header("X-Vault-Token"), "t");
    EXPECT_EQ(got.body.size(), bytes.size());
    EXPECT_TRUE(got.body == bytes) << tc.size;
  }

  ScratchFile file("x");
  Request both;
  both.method = "PUT";
  both.url = server.base() + "/restore";
  both.body = "y";
  both.bodyFrom = file.fd();
  // A request with both an in-memory body and a body file is refused with an error.
  EXPECT_EQ(Client().send(nullptr, both).err, "Put \"" + both.url + "\": both a body and a body file");
}

// A peer that stalls in the middle of a file answer does not hold the call
// past its context.
TEST(HttpClient, FileAnswerEndsWithItsContext) {
  // Lets the server's stream callback stall at a known point and the canceller wait for that
  // moment.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false;
    bool released = false;
  } gate;
  FakeHttpServer server([&](const ReceivedRequest&) {
    FakeAnswer a = streamed(8 << 20);
    a.stream = [&gate](std::uint64_t at, char* out, std::size_t n) -> std::size_t {
      // From 1 << 20 bytes on, the callback marks the gate reached and blocks until released, then
      // returns 0.
      if (at >= (1 << 20)) {
        std::unique_lock lock(gate.mu);
        gate.reached = true;
        gate.cv.notify_all();
        gate.cv.wait(lock, [&] { return gate.released; });
        return 0;
      }
      for (std::size_t i = 0; i < n; ++i) out[i] = patternByte(at + i);
      return n;
    };
    return a;
  });
  // Lets the stalled answer end before the server is stopped.
  struct Release {
    Gate& g;
    // Runs when the test body ends, before the server is destroyed, since release is declared
    // after it.
    ~Release() {
      std::lock_guard lock(g.mu);
      g.released = true;
      g.cv.notify_all();
    }
  } release{gate};

  auto c = ctx::Context::withCancel(ctx::Context::background());
  // Cancels only once the stream has stalled, so the cancel lands in the middle of the file
  // answer.
  std::thread canceller([&] {
    std::unique_lock lock(gate.mu);
    // Bounded, so a call that fails before the stall cannot hang the test.
    gate.cv.wait_for(lock, std::chrono::seconds(60), [&] { return gate.reached; });
    c->cancel();
  });
  ScratchFile file;
  Request request;
  request.url = server.base() + "/stall";
  request.answerTo = file.fd();
  // A 120 s time-out and a 16 MiB cap both exceed what the 8 MiB answer needs, so only the cancel
  // can end the stall.
  auto res = Client(Options{std::chrono::seconds(120), 16 << 20}).send(c, request);
  canceller.join();
  EXPECT_EQ(res.err, "Get \"" + request.url + "\": context canceled");
}

TEST(HttpClient, OneClientServesManyThreads) {
  FakeHttpServer server([](const ReceivedRequest& r) { return FakeAnswer::of(200, r.target); });
  const Client client;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Six threads each send five requests through one const Client; each answer echoes its own path,
  // so 30 good answers are expected.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto res = client.send(nullptr, Request{"GET", server.base() + path, {}, ""});
        if (res.ok() && res.response.body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 30);
  EXPECT_EQ(server.requests().size(), 30u);
}

}  // namespace
}  // namespace quorvel::httpclient
