#pragma once
// Per-client token buckets for the few routes that take unauthenticated
// attempts (sign-up, login, branding, node registration, operator bootstrap
// and login).
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/api/server.h"

namespace quorvel::api::chains {

using MonotonicClock = std::chrono::steady_clock;

struct tokenBucket {
  double tokens = 0;  // current allowance; fractional values occur
  MonotonicClock::time_point last;

  // Adds the allowance earned since `last`, capped at the burst.
  void refill(double rate, double burst);
  void refill(double rate, double burst, MonotonicClock::time_point now);
};

// The state of one rate-limited registration: its own lock and its own table
// of buckets, so two registrations never draw on each other's allowance.
class RateLimiter {
 public:
  using Clock = std::function<MonotonicClock::time_point()>;

  // Buckets are swept when the table reaches this many clients (then twice
  // the survivors). A bucket that has refilled to its burst answers exactly
  // like an absent one, so dropping it changes nothing a client can see;
  // the table thus holds only clients seen within one refill period.
  static constexpr std::size_t kSweepThreshold = 4096;

  RateLimiter(double burst, double rate, Clock clock = MonotonicClock::now);

  // Judges one request from the client: true when admitted (one token taken).
  bool allow(const std::string& client);

  // Wraps a handler: refused requests get 429 "rate limit exceeded" and never
  // reach it. The handler runs outside the lock.
  http::HandlerFunc wrap(http::HandlerFunc next);

  std::size_t clients() const;

 private:
  void sweepLocked(MonotonicClock::time_point now);

  const double burst_;
  const double rate_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, tokenBucket> buckets_;
  std::size_t nextSweep_ = kSweepThreshold;
};

// The chain element of one registration: a fresh limiter (its own buckets),
// living as long as any handler it wrapped.
std::function<Handler(Handler)> rateLimit(double burst, double rate);

// The client's address, as rate limits key their buckets and sessions record
// it: the host part of the peer address ("[::1]:5000" gives "::1"), or the
// whole address text when it cannot be split. Forwarding headers are never
// consulted: a client could name anyone there.
std::string clientIP(const http::Request& r);

}  // namespace quorvel::api::chains
