// Per-client token buckets.
#include "internal/api/chains/rate_limit.h"

#include <algorithm>
#include <memory>

#include "internal/api/respond.h"
#include "internal/http/message.h"

namespace quorvel::api::chains {

void tokenBucket::refill(double rate, double burst) { refill(rate, burst, MonotonicClock::now()); }

void tokenBucket::refill(double rate, double burst, MonotonicClock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
  double seconds = static_cast<double>(elapsed / 1000000000) + static_cast<double>(elapsed % 1000000000) / 1e9;
  tokens = std::min(tokens + seconds * rate, burst);
  last = now;
}

RateLimiter::RateLimiter(double burst, double rate, Clock clock)
    : burst_(burst), rate_(rate), clock_(std::move(clock)) {}

bool RateLimiter::allow(const std::string& client) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = clock_();
  auto it = buckets_.find(client);
  if (it == buckets_.end()) {
    if (buckets_.size() >= nextSweep_) sweepLocked(now);
    it = buckets_.emplace(client, tokenBucket{burst_, now}).first;
  }
  tokenBucket& b = it->second;
  b.refill(rate_, burst_, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::sweepLocked(MonotonicClock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    tokenBucket probe = it->second;
    probe.refill(rate_, burst_, now);
    if (probe.tokens >= burst_) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
  // Doubling keeps the sweeps' cost proportional to the insertions between
  // them even when most clients are still draining.
  nextSweep_ = std::max(kSweepThreshold, buckets_.size() * 2);
}

http::HandlerFunc RateLimiter::wrap(http::HandlerFunc next) {
  // The wrapper is stored for as long as the limiter, so the coroutine may
  // use its captures.
  return [this, next = std::move(next)](http::Response& w, http::Request& r) -> async::Task<void> {
    if (!allow(clientIP(r))) co_return writeErr(w, 429, "rate limit exceeded");
    co_await next(w, r);
  };
}

std::size_t RateLimiter::clients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buckets_.size();
}

std::string clientIP(const http::Request& r) {
  const std::string& addr = r.remoteAddr;
  if (!addr.empty() && addr.front() == '[') {
    // "[host]:port": the port starts after the first ']' and the last ':',
    // which must be next to each other.
    auto close = addr.find(']');
    if (close == std::string::npos || addr.rfind(':') != close + 1) return addr;
    if (addr.find(']', close + 1) != std::string::npos || addr.find('[', 1) != std::string::npos) return addr;
    return addr.substr(1, close - 1);
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return addr;
  std::string host = addr.substr(0, colon);
  // More than one colon outside brackets (a bare IPv6 address) is ambiguous.
  if (host.find_first_of(":[]") != std::string::npos) return addr;
  if (addr.find_first_of("[]", colon) != std::string::npos) return addr;
  return host;
}

std::function<Handler(Handler)> rateLimit(double burst, double rate) {
  // One limiter per call: it lives as long as any handler it wrapped.
  auto limiter = std::make_shared<RateLimiter>(burst, rate);
  return [limiter](Handler next) -> Handler {
    return [limiter, inner = limiter->wrap(std::move(next))](Response& w, Request& r) { return inner(w, r); };
  };
}

}  // namespace quorvel::api::chains
