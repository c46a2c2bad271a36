#pragma once
// Cancellation and deadlines shared by start-up, requests and background work.
//
// A Context is cancelled by its owner, by its deadline, or when its parent is
// cancelled. Code that blocks (a libpq query, a long poll, a sleep) either
// waits on the context directly or registers a callback that interrupts the
// blocking call; callbacks run once, on the thread that cancels.
//
// Every request has one, so a context costs one allocation and no lock
// shared with other threads. Deadlines (withDeadline, withTimeout) are fired
// by the event loop of the thread that made the context when that thread
// has installed a DeadlineScheduler (the I/O threads do), else by one
// process-wide timer thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::ctx {

using Clock = std::chrono::steady_clock;

inline constexpr const char* kCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

class Context;
using Ctx = std::shared_ptr<Context>;

// Fires deadlines for the contexts made on one thread.
class DeadlineScheduler {
 public:
  virtual ~DeadlineScheduler() = default;
  // Cancels target with kDeadlineExceeded at `at`. Dropping the returned
  // handle (on any thread) withdraws the deadline.
  virtual std::shared_ptr<void> schedule(std::chrono::steady_clock::time_point at, std::weak_ptr<Context> target) = 0;
};
// Installs the calling thread's scheduler (null: the process-wide one). It
// must live as long as the thread makes contexts.
void setThreadDeadlineScheduler(DeadlineScheduler* scheduler);

class Context : public std::enable_shared_from_this<Context> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A context that is never cancelled.
  static Ctx background();
  // A child that is cancelled by cancel() or with its parent.
  static Ctx withCancel(const Ctx& parent);
  // A child that is also cancelled with kDeadlineExceeded at the deadline.
  static Ctx withDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx withTimeout(const Ctx& parent, Clock::duration timeout);
  // A root context whose deadline its owner keeps: the owner cancels it with
  // kDeadlineExceeded when the deadline passes (the transport does, with the
  // timer it already runs for the connection). The deadline bounds the
  // contexts derived from it, as any other would; no process-wide timer is
  // involved.
  static Ctx withOwnedDeadline(Clock::time_point deadline);

  // Moves the deadline of a context made by withOwnedDeadline (its owner
  // alone calls this, and then cancels it at the new time instead). Contexts
  // derived from now on are bounded by the new deadline; those derived
  // before keep the one they were given.
  void moveOwnedDeadline(Clock::time_point deadline);

  explicit Context(Key) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and its children; the first reason wins.
  void cancel(std::string_view reason = kCanceled);

  bool done() const { return done_.load(std::memory_order_acquire); }
  // Empty while not done, else kCanceled or kDeadlineExceeded.
  std::string err() const;
  std::optional<Clock::time_point> deadline() const {
    const Clock::rep ticks = deadlineTicks_.load(std::memory_order_acquire);
    if (ticks == kNoDeadline) return std::nullopt;
    return Clock::time_point(Clock::duration(ticks));
  }

  // Blocks until done or the timeout passes; returns done().
  bool waitFor(Clock::duration timeout);
  void wait();

  // Runs fn once when the context is cancelled (at once if it already is).
  // The returned id removes it; removal waits for nothing, so fn must be safe
  // to run concurrently with the remover.
  using CallbackId = std::uint64_t;
  CallbackId onCancel(std::function<void()> fn);
  void removeCallback(CallbackId id);

 private:
  static Ctx make();
  void attach(const Ctx& parent);

  mutable std::mutex mu_;
  std::atomic<bool> done_{false};
  // The reason: one of the two constants, or a text of the caller's.
  const char* reason_ = nullptr;
  std::string otherReason_;
  // The deadline as ticks of Clock, kNoDeadline for none: an owned deadline
  // may move while other threads derive contexts from it.
  static constexpr Clock::rep kNoDeadline = Clock::duration::min().count();
  std::atomic<Clock::rep> deadlineTicks_{kNoDeadline};
  void setDeadline(Clock::time_point at) {
    deadlineTicks_.store(at.time_since_epoch().count(), std::memory_order_release);
  }
  // Few at a time (the statement or wait in progress, a child or two).
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  CallbackId nextId_ = 1;
  std::weak_ptr<Context> parent_;
  CallbackId parentCallback_ = 0;
  std::uint64_t timerId_ = 0;
  std::shared_ptr<void> loopTimer_;  // from the making thread's scheduler
};

// Keeps a cancel callback registered for a scope.
class CancelGuard {
 public:
  CancelGuard(const Ctx& c, std::function<void()> fn) : ctx_(c) {
    if (ctx_) id_ = ctx_->onCancel(std::move(fn));
  }
  ~CancelGuard() {
    if (ctx_) ctx_->removeCallback(id_);
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  Ctx ctx_;
  Context::CallbackId id_ = 0;
};

}  // namespace quorvel::ctx
