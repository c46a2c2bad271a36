#pragma once
// A connection's insides, which the pool and its pipes drive too (internal to
// internal/db).
#include <libpq-fe.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/db/pq_result.h"

namespace quorvel::db {

using WaitType = boost::asio::posix::descriptor_base::wait_type;

// The event loop an executor runs on, as a key to compare.
inline const void* loopOf(const boost::asio::any_io_executor& exec) {
  return exec ? &boost::asio::query(exec, boost::asio::execution::context) : nullptr;
}

// The contexts that are never cancelled need no callback.
inline bool cancellable(const ctx::Ctx& c) { return c && c != ctx::Context::background(); }

// Cancel requests for abandoned statements, sent best-effort by a few
// threads of their own. libpq's PQcancel opens a connection of its own and
// then waits, with no time limit, for the server to close it: a host that
// went silent would hold the calling thread for as long as it stays silent.
// So nobody ever waits for a cancel; at most kCancelThreads threads (started
// with the first pool, so the process's thread count never moves) can be
// held that way; and a request that finds no free thread within
// kCancelStale, or no room in the queue, is dropped. The abandoned
// connection is closed either way, which ends its statement on the server
// at the latest when the statement next writes to it.
class CancelSender {
 public:
  static CancelSender& instance();

  // Takes ownership of cancel.
  void send(PGcancel* cancel);

 private:
  struct Pending {
    PGcancel* cancel;
    std::chrono::steady_clock::time_point queued;
  };

  CancelSender();
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
};

struct Conn::Impl {
  // What lets a context's cancel callback, on any thread, interrupt the
  // socket wait of the operation in progress. Callbacks may outlive the
  // operation that registered them, so they hold this by shared pointer and
  // act only while `current` is still their operation.
  struct Wake {
    std::mutex mu;
    std::uint64_t current = 0;  // the running operation; 0: none
    std::uint64_t last = 0;
    boost::asio::any_io_executor exec;
    // exec's event loop, as the pool compares it with the caller's (a
    // pointer compare under the pool's lock); null while exec is empty.
    const void* loop = nullptr;
    // Registered with exec's event loop while an operation runs, and kept
    // there afterwards only when that loop is an I/O thread's (they live as
    // long as the process); a runBlocking loop may be gone by the next use.
    std::optional<boost::asio::posix::stream_descriptor> socket;
  };

  // One operation (a command, or the connection attempt) on the executor of
  // the coroutine that runs it.
  class Op {
   public:
    Op(Impl& conn, boost::asio::any_io_executor exec);
    ~Op();
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    // Ends the waits of this operation when c ends.
    void watch(const ctx::Ctx& c);
    // Registers the socket libpq uses now (it changes while connecting).
    void rebind();
    // Until the socket is ready for w, or a watched context ends (the caller
    // looks at its contexts again either way).
    async::Task<void> wait(WaitType w);
    // Ends a wait in progress now; called on the operation's own executor.
    void interrupt();

   private:
    void bindLocked();
    void unbindLocked();
    Impl& conn_;
    std::shared_ptr<Wake> wake_;
    std::uint64_t id_;
    std::array<std::pair<ctx::Ctx, ctx::Context::CallbackId>, 2> watched_{};
    std::size_t nwatched_ = 0;
  };

  struct Statement {
    std::string sql;
    std::string name;
  };

  ~Impl();

  void checkUsable(const ctx::Ctx& c) const;
  // Gives up the command in flight at once: a cancel request for it goes
  // out in the background and the connection is never used again.
  void abandon();
  // Receives what the server reports outside of a command's results. An
  // error there (FATAL: the server is about to close the connection, as on
  // a shutdown, pg_terminate_backend or an idle timeout) marks the
  // connection dead.
  static void onNotice(void* impl, const PGresult* res);
  async::Task<void> flush(Op& op, const ctx::Ctx& c);
  async::Task<OwnedResult> collect(Op& op, const ctx::Ctx& c);
  async::Task<OwnedResult> simple(Op& op, const ctx::Ctx& c, const char* sql);
  async::Task<void> settle(Op& op, const ctx::Ctx& c);
  async::Task<const char*> statementFor(Op& op, const ctx::Ctx& c, std::string_view sql);
  // Whether res says the statement must be prepared again; if so, forgets
  // it (when the cache still holds it under `name`; any name when null).
  bool dropIfStale(const PGresult* res, std::string_view sql, const std::string* name = nullptr);
  // The text's statement, preparing it first when the cache lacks it: in
  // pipeline mode the PREPARE is only queued, and the statement is
  // remembered from then on (a failed PREPARE is forgotten again by
  // forgetFailedPrepare). Sets `prepares` when it queued one.
  const std::string* queueStatement(std::string_view sql, bool& prepares);
  void forgetFailedPrepare(std::string_view sql, const std::string& name);
  // The name of the text's prepared statement, now the most recently used;
  // null when the cache lacks it.
  const std::string* cached(std::string_view sql);
  // Adds a prepared statement to the cache, evicting the least recently
  // used beyond its size; returns its name.
  const std::string& remember(Statement st);
  Result finish(const ctx::Ctx& c, OwnedResult res);
  // For a connection taken from the idle list: reads what the server sent
  // meanwhile (a closed connection, a changed in_hot_standby) without a
  // round trip.
  bool stillUsable();

  PGconn* pg = nullptr;
  bool broken = false;    // the pool closes it instead of reusing it
  bool inFlight = false;  // a command was sent whose results were not all read
  bool terminated = false;  // the server said it is closing the connection
  // Set by acquire for each lease: the connection came from the idle list
  // (rather than being opened for this lease), and whether a command the
  // server might act on has been sent since.
  bool reused = false;
  bool effectsSent = false;
  // A transaction was left open on a connection its owner keeps: the next
  // command rolls it back first.
  bool needsRollback = false;
  // For servers that do not report in_hot_standby (before 14): asked once.
  bool primaryAtConnect = true;
  std::shared_ptr<Wake> wake = std::make_shared<Wake>();

  // Prepared statements by text, most recently used first. The map's keys
  // view the texts held by the list, so a lookup by the caller's
  // std::string_view copies nothing.
  std::list<Statement> statements;
  std::unordered_map<std::string_view, std::list<Statement>::iterator> byText;
  // Prepared on the server but no longer in the cache: deallocated as soon as
  // no transaction is open (a failing DEALLOCATE would abort one).
  std::vector<std::string> unneeded;
  std::uint64_t nextStatement = 1;
};

}  // namespace quorvel::db
