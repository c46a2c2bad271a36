#pragma once
// What a pool and its pipes share (internal to internal/db): the pool's
// state, as db.h describes it.
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"

namespace quorvel::db {

// How long the longest waiting acquire may be passed over in favour of one
// on the loop that a returned connection is registered with.
constexpr std::chrono::milliseconds kHandOverPatience{5};

struct Pool::State : std::enable_shared_from_this<Pool::State> {
  // An acquire waiting for a connection. Whoever gives one back hands it
  // over directly (first come, first served) and resumes the waiter on its
  // own executor.
  struct Waiter {
    bool done = false;  // handed something, or told to stop; no longer queued
    std::unique_ptr<Conn> conn;
    bool slot = false;  // handed room for a new connection instead
    boost::asio::any_io_executor exec;  // the waiting coroutine's
    const void* loop = nullptr;  // its event loop (loopOf(exec))
    std::chrono::steady_clock::time_point since;  // when it began to wait
    // Only ever moved as a pointer: Boost 1.81's any_completion_handler
    // move-assigns through its converting constructor, which wraps the
    // handler in itself without end.
    std::unique_ptr<boost::asio::any_completion_handler<void()>> resume;
  };

  State(std::string conninfo, int maxConns) : conninfo(std::move(conninfo)), maxConns(maxConns) {}

  // Called with mu held.
  void wakeLocked(Waiter& w);

  // Called with mu held: gives what just became free (a connection, or room
  // for one when conn is null) to the longest waiting acquire.
  bool handOverLocked(std::unique_ptr<Conn>& conn);

  void drainedLocked();

  // Room for one connection that was not (or no longer is) used.
  void releaseSlot();

  // A leased connection comes back.
  void put(std::unique_ptr<Conn> conn);

  static async::Task<void> rollBack(std::shared_ptr<State> st, std::unique_ptr<Conn> conn);

  // The pool's own event loop, for rollbacks of connections given back:
  // whatever loop last used such a connection may already be gone (a
  // runBlocking loop) or stopped (shutdown), and there is no safe way to
  // tell from here.
  void startLoopLocked();

  // Lets the loop end once its rollbacks are done, and waits for that.
  void stopLoop();

  // Parks the acquire until it is handed something, the pool closes, or c
  // ends (then it leaves the queue).
  static async::Task<void> waitTurn(std::shared_ptr<State> st, ctx::Ctx c, std::shared_ptr<Waiter> w);

  const std::string conninfo;
  const int maxConns;

  std::mutex mu;
  std::condition_variable drained;  // close() waits here for leased == 0
  std::vector<std::unique_ptr<Conn>> idle;
  std::deque<std::shared_ptr<Waiter>> waiters;
  // waiters.size(), for a look without the lock.
  std::atomic<std::size_t> waiting = 0;
  int open = 0;    // connections that exist or are being opened
  int leased = 0;  // handed out, being opened, or being rolled back
  bool closed = false;

  std::unique_ptr<boost::asio::io_context> loop;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepLoop;
  std::thread loopThread;
};

}  // namespace quorvel::db
