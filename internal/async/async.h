#pragma once
// Coroutine plumbing shared by the transport, the database layer and the
// handlers.
//
// Every request runs as a coroutine on one I/O thread from start to end.
// Three rules keep those threads free:
//   - blocking or CPU-heavy work (bcrypt, large file copies, libpq's
//     cancel, blocking outbound HTTP) is awaited through offload(), which
//     runs it on one bounded pool and resumes the caller on its own thread;
//     child programs are not such work: internal/proc awaits them on the
//     loop itself;
//   - waits are timers bound to a context (sleepFor), so shutdown and a
//     client that went away end them;
//   - runBlocking, the bridge for start-up and tests, refuses to run on an
//     I/O thread.
//
// A compiler fault to keep in mind: g++ 12 destroys some temporaries of a
// co_await expression twice: a lambda that captures by value (a string, a
// shared_ptr) and an aggregate built with braces (`Request{...}`); a braced
// list for a parameter (`{a, b}`) does not even compile. Name such values
// first and pass the named object (or capture by reference, [&], which is
// safe because the frame waits).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/async/task.h"
#include "internal/ctx/context.h"

namespace quorvel::async {

namespace detail {

// The pool for blocking work: a fixed number of threads (enough for the
// cores plus waits on outside programs), so a burst of logins or dumps
// queues instead of growing threads without bound. Its threads run at a
// lower scheduling priority than the I/O threads, so CPU-heavy work (bcrypt)
// takes what the event loops leave instead of delaying every connection.
boost::asio::io_context& blockingPool();

// Delivers a cancel from any thread to the coroutine's own thread, and never
// after the waiting scope has ended.
struct CancelHook {
  std::mutex mu;
  bool live = true;
  boost::asio::any_io_executor exec;
  boost::asio::cancellation_signal signal;
};

class CancelScope {
 public:
  CancelScope(const ctx::Ctx& c, boost::asio::any_io_executor exec);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  boost::asio::cancellation_slot slot() { return hook_->signal.slot(); }

 private:
  std::shared_ptr<CancelHook> hook_;
  ctx::Ctx ctx_;
  ctx::Context::CallbackId id_ = 0;
};

}  // namespace detail

// Runs fn() on the pool for blocking work and resumes the caller on its own
// executor with fn's result, or rethrows what fn threw. fn must not refer to
// anything that the caller's frame does not keep alive across the await (it
// does: the caller is suspended until fn returns).
template <class F>
Task<std::invoke_result_t<F>> offload(F fn) {
  using R = std::invoke_result_t<F>;
  auto exec = co_await boost::asio::this_coro::executor;
  // The caller waits on a timer of its own loop that the worker cancels when
  // done. The pending wait keeps a runBlocking loop alive while the work is
  // away, and everything the worker touches lives in this suspended frame.
  // (Handing a capturing lambda through async_initiate instead is miscompiled
  // by g++ 12: the lambda is destroyed twice.)
  boost::asio::steady_timer done(exec, boost::asio::steady_timer::time_point::max());
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
  boost::asio::post(detail::blockingPool(), [&] {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        result.emplace(fn());
      }
    } catch (...) {
      error = std::current_exception();
    }
    boost::asio::post(exec, [&done] { done.cancel(); });
  });
  boost::system::error_code ignored;
  co_await done.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Like offload, for a caller that must stop waiting when c ends: it then
// gets std::nullopt at once, while fn runs on to its end on the pool and
// hands what it made to discard (there, on the pool's thread) instead.
// fn and discard are copied for the worker; they must not refer to the
// caller's frame, which may be gone by the time they run. (Taken by
// reference: pass named objects, never temporaries, see above.)
template <class F, class D>
Task<std::optional<std::invoke_result_t<F&>>> offloadUntil(const ctx::Ctx& c, F& fn, D& discard) {
  using R = std::invoke_result_t<F&>;
  // What the worker and the caller share. `waiting` says whether the
  // caller still waits on `done`, a timer of its frame; the worker touches
  // the timer only while it does, on the caller's own executor.
  struct Handoff {
    std::mutex mu;
    bool waiting = true;
    std::optional<R> result;
    std::exception_ptr error;
    boost::asio::steady_timer* done = nullptr;
    boost::asio::any_io_executor exec;
  };
  auto exec = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer done(exec, boost::asio::steady_timer::time_point::max());
  auto handoff = std::make_shared<Handoff>();
  handoff->done = &done;
  handoff->exec = exec;
  boost::asio::post(detail::blockingPool(), [h = handoff, fn = fn, discard = discard]() mutable {
    std::optional<R> made;
    std::exception_ptr error;
    try {
      made.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(h->mu);
    if (!h->waiting) {
      if (made) discard(std::move(*made));
      return;
    }
    h->result = std::move(made);
    h->error = error;
    // Queued while the caller still waits, so a runBlocking loop is still
    // running when this arrives.
    boost::asio::post(h->exec, [h] {
      std::lock_guard inner(h->mu);
      if (h->waiting) h->done->cancel();
    });
  });
  {
    boost::system::error_code ignored;
    detail::CancelScope scope(c, exec);
    co_await done.async_wait(boost::asio::bind_cancellation_slot(
        scope.slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ignored)));
  }
  std::optional<R> result;
  std::exception_ptr error;
  {
    std::lock_guard lock(handoff->mu);
    handoff->waiting = false;
    result = std::move(handoff->result);
    error = handoff->error;
  }
  if (error) std::rethrow_exception(error);
  co_return result;
}

// Waits for the duration on a timer of the caller's executor. Returns true
// when the time passed, false when c ended first (at once if it already had).
Task<bool> sleepFor(const ctx::Ctx& c, std::chrono::steady_clock::duration d);

// Marks the calling thread as an I/O thread (the transport's threads do
// this at start), so that runBlocking refuses to stall it.
void markIoThread();
// Makes loop fire the deadlines of the contexts the calling thread makes,
// with timers of its own, instead of the process-wide timer thread. For a
// thread that runs that loop for the life of the process (the transport's
// I/O threads).
void fireDeadlinesOn(boost::asio::io_context& loop);
bool onIoThread();

// Runs every task at once on the caller's executor (one thread, as every
// loop of ours) and completes when all have ended, with their values in the
// tasks' order; then rethrows the first failure in that order, if any. The tasks own what they use: should the
// caller's frame go away first, they still end safely.
template <class T>
Task<std::vector<T>> all(std::vector<Task<T>> tasks) {
  static_assert(std::is_default_constructible_v<T>, "a task's value must be default-constructible");
  const boost::asio::any_io_executor exec = co_await boost::asio::this_coro::executor;
  struct Join {
    explicit Join(const boost::asio::any_io_executor& e, std::size_t n)
        : values(n), errors(n), running(n), joined(e, boost::asio::steady_timer::time_point::max()) {}
    std::vector<T> values;
    std::vector<std::exception_ptr> errors;
    std::size_t running;
    boost::asio::steady_timer joined;  // cancelled when the last task ends
  };
  auto join = std::make_shared<Join>(exec, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(exec, std::move(tasks[i]), [join, i](std::exception_ptr e, T value) {
      if (e) {
        join->errors[i] = e;
      } else {
        join->values[i] = std::move(value);
      }
      if (--join->running == 0) join->joined.cancel();
    });
  }
  while (join->running > 0) {
    boost::system::error_code ignored;
    co_await join->joined.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  for (const std::exception_ptr& e : join->errors) {
    if (e) std::rethrow_exception(e);
  }
  co_return std::move(join->values);
}

// Runs a task to completion on the calling thread, on an event loop of its
// own, and returns its result or rethrows its exception. For start-up
// (migrations, the first ping) and tests; throws std::logic_error when
// called on an I/O thread.
template <class T>
T runBlocking(Task<T> task) {
  if (onIoThread()) throw std::logic_error("runBlocking called on an I/O thread");
  boost::asio::io_context loop(1);
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { error = e; });
    loop.run();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) {
        error = e;
      } else {
        result.emplace(std::move(value));
      }
    });
    loop.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

}  // namespace quorvel::async
