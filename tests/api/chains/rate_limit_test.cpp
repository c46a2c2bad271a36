// Token buckets per client address, on a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/api/chains/rate_limit.h"
#include "internal/http/message.h"
#include "internal/ctx/context.h"

namespace quorvel::api::chains {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  MonotonicClock::time_point now = MonotonicClock::time_point{} + 1000h;
  RateLimiter::Clock fn() {
    return [this] { return now; };
  }
};

// How many of n immediate requests pass.
int admitted(RateLimiter& rl, const std::string& client, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += rl.allow(client) ? 1 : 0;
  return ok;
}

TEST(RateLimit, BurstThenSteadyRefill) {
  FakeClock clock;
  RateLimiter rl(6, 0.5, clock.fn());
  EXPECT_EQ(admitted(rl, "10.0.0.1", 6), 6);
  EXPECT_FALSE(rl.allow("10.0.0.1"));

  // One token every two seconds; 1.9 s earn only 0.95 of one.
  clock.now += 1900ms;
  EXPECT_FALSE(rl.allow("10.0.0.1"));
  clock.now += 100ms;
  EXPECT_TRUE(rl.allow("10.0.0.1"));
  EXPECT_FALSE(rl.allow("10.0.0.1"));

  // Twelve idle seconds fill the bucket, and it never holds more than six.
  clock.now += 12s;
  EXPECT_EQ(admitted(rl, "10.0.0.1", 7), 6);
  clock.now += 1h;
  EXPECT_EQ(admitted(rl, "10.0.0.1", 7), 6);
}

TEST(RateLimit, RefusedRetriesNeitherConsumeNorDelay) {
  FakeClock clock;
  RateLimiter rl(1, 0.5, clock.fn());
  ASSERT_TRUE(rl.allow("c"));
  // Hammering every 100 ms while empty: the request at 2 s passes exactly as
  // if the client had waited quietly.
  for (int i = 1; i < 20; ++i) {
    clock.now += 100ms;
    EXPECT_FALSE(rl.allow("c")) << "at " << i * 100 << " ms";
  }
  clock.now += 100ms;
  EXPECT_TRUE(rl.allow("c"));
}

TEST(RateLimit, ClientsAndLimitersAreIndependent) {
  FakeClock clock;
  RateLimiter signup(2, 0.5, clock.fn());
  RateLimiter login(2, 0.5, clock.fn());
  EXPECT_EQ(admitted(signup, "a", 3), 2);
  EXPECT_EQ(admitted(signup, "b", 3), 2);
  EXPECT_EQ(admitted(login, "a", 3), 2);
}

TEST(RateLimit, WrapperAnswers429WithoutCallingTheHandler) {
  FakeClock clock;
  RateLimiter rl(1, 1, clock.fn());
  int calls = 0;
  http::HandlerFunc h = rl.wrap([&](http::Response& w, http::Request&) -> async::Task<void> {
    ++calls;
    w.status = 204;
    co_return;
  });
  auto request = [](const std::string& remote, const std::string& forwarded) {
    http::Request r;
    r.method = "POST";
    r.remoteAddr = remote;
    r.ctx = ctx::Context::background();
    if (!forwarded.empty()) r.headers.set("X-Forwarded-For", forwarded);
    return r;
  };
  http::Response first, second;
  http::Request r1 = request("192.0.2.7:40001", "");
  http::Request r2 = request("192.0.2.7:40002", "198.51.100.9");  // another port, a forwarding header: same client
  async::runBlocking(h(first, r1));
  async::runBlocking(h(second, r2));
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, "{\"error\":\"rate limit exceeded\"}\n");
  EXPECT_EQ(second.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(second.headers.has("Retry-After"));
  EXPECT_EQ(calls, 1);
}

TEST(RateLimit, ClientIPIsThePeerHost) {
  struct Case {
    std::string remote, want;
  };
  const std::vector<Case> cases = {
      {"192.0.2.7:5000", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::1]:0", "::1"},
      {"192.0.2.7", "192.0.2.7"},      // no port: the whole text
      {"2001:db8::1", "2001:db8::1"},  // bare IPv6, too many colons
      {"[::1]", "[::1]"},              // brackets without a port
      {"[::1]:80:90", "[::1]:80:90"},  // a colon after the port
      {"[::1]x:80", "[::1]x:80"},      // text between ']' and the port
      {"[a[b]:80", "[a[b]:80"},        // a second '['
      {"[::1]:8]0", "[::1]:8]0"},      // a ']' in the port
      {"a]b:80", "a]b:80"},            // a stray ']' without brackets
      {"host.example:80", "host.example"},
      {"192.0.2.7:", "192.0.2.7"},  // an empty port still splits
      {"", ""},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.remoteAddr = c.remote;
    EXPECT_EQ(clientIP(r), c.want) << c.remote;
  }
}

TEST(RateLimit, FullBucketsAreSweptSoTheTableStaysBounded) {
  FakeClock clock;
  RateLimiter rl(2, 1, clock.fn());
  const std::size_t n = RateLimiter::kSweepThreshold;
  for (std::size_t i = 0; i + 1 < n; ++i) ASSERT_TRUE(rl.allow("old-" + std::to_string(i)));
  // A client still draining keeps its bucket through the sweep.
  ASSERT_TRUE(rl.allow("busy"));
  ASSERT_TRUE(rl.allow("busy"));
  EXPECT_EQ(rl.clients(), n);
  clock.now += 1500ms;  // "old-*" are full again (1 + 1.5 > 2); "busy" holds 1.5
  ASSERT_TRUE(rl.allow("new"));
  EXPECT_EQ(rl.clients(), 2u);
  EXPECT_TRUE(rl.allow("busy"));
  EXPECT_FALSE(rl.allow("busy"));
}

}  // namespace
}  // namespace quorvel::api::chains
