#pragma once
// A pool's pipes (internal to internal/db): connections in libpq's pipeline
// mode, shared by the statements of one event loop.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/db/conn_impl.h"
#include "internal/db/db.h"
#include "internal/db/pq_result.h"

namespace quorvel::db {

// A leased connection in pipeline mode, shared by the statements of one
// event loop (see the pool's comment in db.h). Everything here runs on that
// loop: the callers queue their statements and wait, one reader coroutine
// reads the results in order and hands each to its caller.
struct Pool::Pipe : std::enable_shared_from_this<Pool::Pipe> {
  // One statement with its sync point.
  struct Entry {
    OwnedResult keep;              // the first error, else the statement's result
    std::optional<Error> failed;   // the connection failed before its results came
    std::string name;              // the prepared statement it runs
    std::string_view sql;          // the caller's text, valid while it waits
    bool prepares = false;         // its PREPARE goes first, in the same sync
    int query = 0;                 // which of its queries the next results belong to
    bool done = false;
    bool abandoned = false;        // its caller left; the results are dropped
    bool stale = false;            // the statement has to be prepared again
    std::unique_ptr<boost::asio::any_completion_handler<void()>> resume;
  };

  Pipe(std::shared_ptr<State> st, Lease lease, boost::asio::any_io_executor exec);

  // The pipes with statements outstanding, of every pool, on this thread.
  static std::vector<std::shared_ptr<Pipe>>& onThisThread();

  // Runs one autocommit statement of pool on the caller's loop.
  static async::Task<Result> run(Pool& pool, ctx::Ctx c, std::string_view sql, const Params& params);

  // A new pipe on a connection of the pool's, registered with exec's loop.
  static async::Task<std::shared_ptr<Pipe>> start(Pool& pool, const ctx::Ctx& c, boost::asio::any_io_executor exec);

  // Whether another statement may join: not closing, not too long, and the
  // statement at its head has not been running for long (a slow one would
  // hold up everything queued behind it).
  bool open(std::chrono::steady_clock::time_point now) const;

  // Queues the statement and its sync point; the reader collects them.
  std::shared_ptr<Entry> send(std::string_view sql, const std::vector<const char*>& values);

  // Until e is done, or c ends (then e is given up).
  async::Task<void> await(const ctx::Ctx& c, const std::shared_ptr<Entry>& e);

  void complete(Entry& e);

  // The caller of e left.
  void abandon(Entry& e);

  // The connection failed: every waiting caller gets err.
  void fail(const Error& err);

  // Hands out the results that libpq has, in order.
  void dispatch();

  void finishEntry(Entry& e);

  // Reads results until nothing is outstanding, then gives the connection back.
  static async::Task<void> read(std::shared_ptr<Pipe> p);

  // Nothing outstanding (or the pipe given up): off this thread's list, and
  // the connection back to the pool, out of pipeline mode when it is sound.
  void retire();

  std::shared_ptr<State> st;
  Lease lease;
  Conn::Impl& d;
  boost::asio::any_io_executor loop;  // the event loop it belongs to
  const void* home;            // loopOf(loop)
  std::optional<Conn::Impl::Op> op;  // the socket, registered with that loop
  std::deque<std::shared_ptr<Entry>> queue;  // in the order they were sent
  std::size_t live = 0;       // queued entries whose caller still waits
  bool closing = false;       // failed or given up: reads nothing more
  bool tainted = false;       // a caller gave up on it: takes no more statements
  bool reading = false;
  bool flushPending = false;  // output the socket did not take yet
  std::chrono::steady_clock::time_point progress;  // the last result, or the first send
};

}  // namespace quorvel::db
