// The Grafana proxy's rules for paths, redirects, the client's address and
// the caller's cookies, and its wait for a stand-in upstream's answer.
#include "internal/api/telemetry/grafana_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/api/respond.h"
#include "internal/async/async.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/http/server.h"
#include "internal/log/logger.h"
#include "tests/support/collected_body.h"
#include "tests/support/fake_http_server.h"

namespace quorvel::api::telemetry::grafana {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = kGrafanaPrefix;

TEST(GrafanaPaths, OnlyPathsBelowThePrefixWithoutDotSegmentsStay) {
  const struct {
    const char* decoded;
    bool stays;
  } cases[] = {
      {"/admin/grafana/", true},
      {"/admin/grafana/api/health", true},
      {"/admin/grafana/a..b/.x/", true},
      {"/admin/grafana", false},
      {"/admin/grafanax/api", false},
      {"/admin/grafana/../../api/admin", false},
      {"/admin/grafana/a/../../x", false},
      {"/admin/grafana/./x", false},
      {"/admin/grafana/x/..", false},
      {"/api/admin", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathStaysUnder(c.decoded, kPrefix), c.stays) << c.decoded;
}

TEST(GrafanaPaths, TheDecodedPathIsEscapedAnew) {
  const struct {
    std::string decoded;
    const char* sent;
  } cases[] = {
      {"/admin/grafana/d/abc-1_2.~x", "/admin/grafana/d/abc-1_2.~x"},
      {"/admin/grafana/a b?c#d%e", "/admin/grafana/a%20b%3Fc%23d%25e"},
      {"/admin/grafana/$&+,:;=@", "/admin/grafana/$&+,:;=@"},
      {"/admin/grafana/\xc3\xa9", "/admin/grafana/%C3%A9"},
      {std::string("/admin/grafana/\0x", 17), "/admin/grafana/%00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePath(c.decoded), c.sent) << c.decoded;
}

TEST(GrafanaAnswers, RedirectsWithoutThePrefixGetIt) {
  const struct {
    const char* location;
    const char* rewritten;
  } cases[] = {
      {"/login", "/admin/grafana/login"},
      {"/", "/admin/grafana/"},
      {"/admin/grafana/x", "/admin/grafana/x"},
      {"https://other/x", "https://other/x"},
      {"login", "login"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rewriteLocation(c.location, kPrefix), c.rewritten) << c.location;
}

TEST(GrafanaAnswers, TheClientsAddressWithoutItsPort) {
  EXPECT_EQ(clientIP("192.0.2.1:40000"), "192.0.2.1");
  EXPECT_EQ(clientIP("[::1]:8080"), "::1");
  EXPECT_EQ(clientIP("192.0.2.1"), "192.0.2.1");
}

TEST(GrafanaCredentials, TheOperatorCookieIsTakenOutOfTheCookieHeader) {
  const struct {
    const char* header;
    const char* kept;
  } cases[] = {
      {"quorvel_operator=tok", ""},
      {"a=b; quorvel_operator=tok; c=d", "a=b; c=d"},
      {"quorvel_operator=tok;grafana_session=s1", "grafana_session=s1"},
      {" quorvel_operator = tok ; theme=dark", "theme=dark"},
      {"quorvel_operator=one; quorvel_operator=two", ""},
      {"quorvel_operator", ""},
      {"quorvel_operatorx=1; xquorvel_operator=2", "quorvel_operatorx=1; xquorvel_operator=2"},
      {"a=b;; c=\"d e\"", "a=b; c=\"d e\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutCookie(c.header, "quorvel_operator"), c.kept) << c.header;
}

TEST(GrafanaUpstream, TheDefaultIsGrafanasPortWithAHeadLimitUnderTheWriteLimit) {
  const Upstream upstream;
  EXPECT_EQ(upstream.host, "127.0.0.1");
  EXPECT_EQ(upstream.port, 3000);
  // Else the listener's write limit ends the request first and the client
  // sees its connection cut instead of a 502.
  EXPECT_LT(upstream.answerHeadLimit + 2s, http::Limits{}.write);
}

// The relay to a stand-in upstream on an ephemeral port, with a short limit
// for the answer's head.
class GrafanaRelay : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "grafana-relay-test-token";

  void SetUp() override {
    config::Config cfg = config::FromEnv([](const std::string& k) -> std::optional<std::string> {
      if (k == "GATEWAY_TOKEN") return std::string(kToken);
      return std::nullopt;
    });
    server_ = Server::New(std::make_shared<db::Pool>("host=127.0.0.1 port=1 connect_timeout=1", 1),
                          std::make_shared<log::Logger>([this](std::string_view line) {
                            std::lock_guard lock(logMu_);
                            log_ += line;
                          }),
                          cfg);
  }

  std::string logText() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  static http::Request healthRequest() {
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = r.target = "/admin/grafana/api/health";
    r.host = "localhost";
    r.remoteAddr = "192.0.2.1:40000";
    r.headers.add("Authorization", std::string("Bearer ") + kToken);
    r.ctx = ctx::Context::background();
    return r;
  }

  // One GET through the relay, its streamed body read whole on the same loop
  // (the upstream connection belongs to it).
  http::Response relay(const testing::FakeHttpServer& upstream, std::chrono::milliseconds headLimit) {
    Upstream to;
    to.port = static_cast<unsigned short>(upstream.port());
    to.answerHeadLimit = headLimit;
    Handler handler = relayTo(*server_, to);
    http::Request r = healthRequest();
    http::Response w;
    auto exchange = [&]() -> async::Task<void> {
      co_await handler(w, r);
      if (w.stream) {
        testsupport::CollectedBody body;
        co_await w.stream(body);
        w.body = body.text();
        w.stream = nullptr;
      }
    };
    async::runBlocking(exchange());
    return w;
  }

  std::shared_ptr<Server> server_;
  std::mutex logMu_;
  std::string log_;
};

TEST_F(GrafanaRelay, AnUpstreamWithoutAnAnswerHeadInTimeGetsA502WithoutABody) {
  testing::FakeAnswer silent = testing::FakeAnswer::standard(200, "late");
  silent.delay = 60s;  // cut short when the stand-in stops
  testing::FakeHttpServer upstream([silent](const testing::ReceivedRequest&) { return silent; });
  const http::Response w = relay(upstream, 300ms);
  EXPECT_EQ(w.status, 502);
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(w.headers.all().empty());
  EXPECT_EQ(upstream.requests().size(), 1u);
}

// The limit is for the head alone: a body that ends after it still flows.
TEST_F(GrafanaRelay, ABodySlowerThanTheHeadLimitStillArrives) {
  testing::FakeAnswer slow = testing::FakeAnswer::standard(200, "", "text/plain");
  slow.chunkCount = 2;
  // The rest leaves later after the head than the limit runs from the
  // relay's start.
  slow.chunk = [](std::size_t i) -> std::string {
    if (i == 1) std::this_thread::sleep_for(3500ms);
    return i == 0 ? "first\n" : "rest\n";
  };
  testing::FakeHttpServer upstream([slow](const testing::ReceivedRequest&) { return slow; });
  const http::Response w = relay(upstream, 3s);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "first\nrest\n");
}

// A streamed answer's writes, with a step the test takes right after the
// first one.
class WatchedBody : public http::BodyWriter {
 public:
  async::Task<void> write(std::string_view bytes) override {
    text.append(bytes);
    if (auto step = std::exchange(afterFirst, nullptr)) step();
    co_return;
  }
  std::function<void()> afterFirst;
  std::string text;
};

// With the head out, the relay streams on under the answer's context: the
// end of the request's own (a moment before the write limit) does not cut
// it. The end of the answer's context (the write limit itself) does, and
// the record blames the time, never the upstream.
TEST_F(GrafanaRelay, AnAnswerUnderWayRunsToTheWriteLimitAndItsCutBlamesTheTime) {
  for (const bool writeLimitPasses : {false, true}) {
    SCOPED_TRACE(writeLimitPasses ? "the write limit passes mid-answer" : "only the request's time runs out");
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    testing::FakeAnswer events = testing::FakeAnswer::standard(200, "", "text/event-stream");
    events.chunkCount = 2;
    events.chunk = [released](std::size_t i) -> std::string {
      if (i == 1) released.wait_for(20s);
      return i == 0 ? "data: 33\n\n" : "data: 34\n\n";
    };
    testing::FakeHttpServer upstream([events](const testing::ReceivedRequest&) { return events; });
    Upstream to;
    to.port = static_cast<unsigned short>(upstream.port());
    Handler handler = relayTo(*server_, to);

    http::Request r = healthRequest();
    r.ctx = ctx::Context::withCancel(ctx::Context::background());
    r.answerCtx = ctx::Context::withCancel(ctx::Context::background());
    http::Response w;
    w.headers.set("X-Request-Id", "req-under-way");
    WatchedBody body;
    // The upstream holds its next event back until the test lets it go:
    // at once when the answer may go on, else only once the relay has cut
    // it, so that only the end of the answer's time can end the wait.
    body.afterFirst = [&] {
      if (writeLimitPasses) {
        r.answerCtx->cancel(ctx::kDeadlineExceeded);
      } else {
        release->set_value();
      }
    };
    std::string thrown = "none";
    auto exchange = [&]() -> async::Task<void> {
      co_await handler(w, r);
      if (!w.stream) co_return;
      // The request's own time runs out once the head is out.
      r.ctx->cancel(ctx::kDeadlineExceeded);
      try {
        co_await w.stream(body);
      } catch (const http::AnswerCut& e) {
        thrown = std::string("cut: ") + e.what();
      }
    };
    async::runBlocking(exchange());
    if (writeLimitPasses) release->set_value();
    ASSERT_EQ(w.status, 200);
    const std::string log = logText();
    if (!writeLimitPasses) {
      EXPECT_EQ(thrown, "none");
      EXPECT_EQ(body.text, "data: 33\n\ndata: 34\n\n");
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(thrown, std::string("cut: ") + kCutByTimeLimit);
    EXPECT_EQ(body.text, "data: 33\n\n");
    EXPECT_NE(log.find(R"("msg":"grafana proxy")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("err":"request time limit reached")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("req_id":"req-under-way")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("path":"/admin/grafana/api/health")"), std::string::npos) << log;
    EXPECT_EQ(log.find("read answer body"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace quorvel::api::telemetry::grafana
