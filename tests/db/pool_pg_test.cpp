// The pool and its connections as coroutines see them: statements prepared
// once per connection, waits that never hold the event loop, waiters that
// leave with their context, transactions whose locks do not outlive their
// lease, and a server that never answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "tests/support/pg.h"
#include "tests/support/relay.h"

namespace quorvel::db {
namespace {

using async::runBlocking;
using namespace std::chrono_literals;

ctx::Ctx bg() { return ctx::Context::background(); }

// Event loops standing in for the server's I/O threads, each run by a thread
// of its own that counts as an I/O thread. Declared before the pool, so the
// loops its connections are registered with outlive it.
class IoThreads {
 public:
  explicit IoThreads(int n) {
    for (int i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(loops_.back()->get_executor());
      threads_.emplace_back([loop = loops_.back().get()] {
        async::markIoThread();
        loop->run();
      });
    }
  }
  ~IoThreads() { join(); }
  boost::asio::io_context& loop(std::size_t i) { return *loops_[i % loops_.size()]; }
  // Returns once every loop has run out of work.
  void join() {
    guards_.clear();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Runs one statement of the pool on an I/O thread, as a request handler does.
async::Task<Result> execTask(Pool& pool, ctx::Ctx c, std::string sql, Params params) {
  co_return co_await pool.exec(c, sql, params);
}

Result execOnIoThread(IoThreads& io, Pool& pool, const ctx::Ctx& c, const std::string& sql) {
  std::promise<Result> done;
  boost::asio::co_spawn(io.loop(0), execTask(pool, c, sql, {}), [&](std::exception_ptr e, Result r) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(r));
    }
  });
  return done.get_future().get();
}

long long countPrepared(Conn& conn, const std::string& text) {
  return runBlocking(conn.queryRow(bg(), "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", {text}))
      .i64(0, 0);
}

TEST(Statements, PreparedOncePerConnectionAndBounded) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url());
  Lease conn = runBlocking(pool->acquire(bg()));
  const std::string plusOne = "SELECT $1::int + 1";
  const std::string plusTwo = "SELECT $1::int + 2";

  EXPECT_EQ(runBlocking(conn->queryRow(bg(), plusOne, {1})).i64(0, 0), 2);
  EXPECT_EQ(runBlocking(conn->queryRow(bg(), plusOne, {41})).i64(0, 0), 42);
  EXPECT_EQ(countPrepared(*conn, plusOne), 1);
  EXPECT_EQ(runBlocking(conn->queryRow(bg(), plusTwo, {1})).i64(0, 0), 3);
  EXPECT_EQ(countPrepared(*conn, plusOne), 1);
  EXPECT_EQ(countPrepared(*conn, plusTwo), 1);

  // Many distinct texts: the least recently used ones are deallocated on
  // the server, and still work when they come back.
  for (int i = 0; i < 600; ++i) runBlocking(conn->exec(bg(), "SELECT " + std::to_string(i) + " AS n"));
  long long prepared = runBlocking(conn->queryRow(bg(), "SELECT count(*) FROM pg_prepared_statements")).i64(0, 0);
  EXPECT_GE(prepared, 500);
  EXPECT_LE(prepared, 513);  // the cache, and one evicted by the counting statement itself
  EXPECT_EQ(countPrepared(*conn, plusOne), 0);
  EXPECT_EQ(countPrepared(*conn, "SELECT 599 AS n"), 1);
  EXPECT_EQ(runBlocking(conn->queryRow(bg(), plusOne, {9})).i64(0, 0), 10);
}

// A statement the server no longer runs as it was prepared.
struct StaleCase {
  const char* name;
  const char* change;  // run on the same connection after the first use
  bool inTransaction;
  const char* sqlstate;  // empty: prepared again and run once more
};

TEST(Statements, StaleStatementIsPreparedAgain) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url());
  const std::vector<StaleCase> cases = {
      {"result columns changed", "ALTER TABLE s ADD COLUMN extra int", false, ""},
      {"statement gone from the server", "DEALLOCATE ALL", false, ""},
      {"result columns changed inside a transaction", "ALTER TABLE s ADD COLUMN extra int", true, "0A000"},
      {"statement gone inside a transaction", "DEALLOCATE ALL", true, "26000"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Lease conn = runBlocking(pool->acquire(bg()));
    runBlocking(conn->execSimple(bg(), "DROP TABLE IF EXISTS s; CREATE TABLE s (a int); INSERT INTO s VALUES (1)"));
    const std::string select = "SELECT * FROM s";
    EXPECT_EQ(runBlocking(conn->exec(bg(), select)).columns(), 1);
    std::optional<Tx> tx;
    if (tc.inTransaction) tx.emplace(testsupport::beginBlocking(*pool, bg()));
    Conn& on = tx ? tx->conn() : *conn;
    if (tx) {
      // The transaction has a connection of its own: give it the statement too.
      EXPECT_EQ(runBlocking(on.exec(bg(), select)).columns(), 1);
    }
    runBlocking(on.execSimple(bg(), tc.change));
    try {
      EXPECT_GE(runBlocking(on.exec(bg(), select)).columns(), 1);
      EXPECT_STREQ(tc.sqlstate, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.sqlstate(), tc.sqlstate) << e.what();
    }
    if (tx) runBlocking(tx->rollback());
    // Either way the connection has the current form afterwards.
    EXPECT_GE(runBlocking(on.exec(bg(), select)).columns(), 1);
    EXPECT_EQ(countPrepared(on, select), 1);
  }
}

// Callers waiting for their statement at once, and the most there were.
struct InFlight {
  int now = 0;
  int most = 0;
};

async::Task<void> sleepOnce(Pool& pool, std::set<std::string>& backends, InFlight& waiting) {
  waiting.most = std::max(waiting.most, ++waiting.now);
  Result r = co_await pool.queryRow(bg(), "SELECT pg_backend_pid()::text, pg_sleep(0.05)");
  --waiting.now;
  backends.insert(r.str(0, 0));
}

TEST(Pool, WaitersShareTheConnectionsWithoutHoldingTheLoop) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url() + " pool_max_conns=2");
  boost::asio::io_context loop(1);
  std::set<std::string> backends;
  int finished = 0;
  std::vector<std::string> errors;
  InFlight waiting;
  for (int i = 0; i < 20; ++i) {
    boost::asio::co_spawn(loop, sleepOnce(*pool, backends, waiting), [&](std::exception_ptr e) {
      ++finished;
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        errors.push_back(ex.what());
      }
    });
  }
  loop.run();
  EXPECT_EQ(finished, 20);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_LE(backends.size(), 2u);
  // Every caller got to its wait before any statement came back: a caller
  // that held the loop while its statement ran would have kept the next
  // one from starting.
  EXPECT_EQ(waiting.most, 20);
}

TEST(Pool, WaiterWhoseContextEndsLeavesTheQueue) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url() + " pool_max_conns=1");
  Lease held = runBlocking(pool->acquire(bg()));
  auto start = std::chrono::steady_clock::now();
  try {
    runBlocking(pool->acquire(ctx::Context::withTimeout(bg(), 200ms)));
    FAIL() << "a second connection was handed out";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), ctx::kDeadlineExceeded);
  }
  // Ended by its own deadline, not by some later limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // What comes back goes to the next live waiter, not to the one that left.
  held.release();
  Lease next = runBlocking(pool->acquire(ctx::Context::withTimeout(bg(), 2s)));
  EXPECT_EQ(runBlocking(next->queryRow(bg(), "SELECT 1")).i64(0, 0), 1);
}

// Whether another session can lock the row right now.
bool rowIsFree(Pool& other) {
  try {
    Tx tx = testsupport::beginBlocking(other, bg());
    runBlocking(tx.exec("SELECT id FROM r WHERE id = 1 FOR UPDATE NOWAIT"));
    runBlocking(tx.rollback());
    return true;
  } catch (const Error& e) {
    if (e.sqlstate() != "55P03") throw;
    return false;
  }
}

// The rollback of a dropped transaction runs in the background: give it a
// moment, without touching the pool it belongs to.
bool rowFreedSoon(Pool& other) {
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    if (rowIsFree(other)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

async::Task<void> lockRowAndDrop(Pool& pool) {
  Tx tx = co_await pool.begin(bg());
  co_await tx.exec("SELECT id FROM r WHERE id = 1 FOR UPDATE");
  co_await tx.exec("INSERT INTO r VALUES (2)");
}  // dropped without commit inside the coroutine

TEST(Tx, DroppedTransactionReleasesItsLocksBeforeTheConnectionIsReused) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url() + " pool_max_conns=1");
  auto other = Connect(bg(), tdb.url());
  runBlocking(pool->exec(bg(), "CREATE TABLE r (id int PRIMARY KEY)"));
  runBlocking(pool->exec(bg(), "INSERT INTO r VALUES (1)"));

  struct DropCase {
    const char* name;
    void (*drop)(Pool&);
  };
  const std::vector<DropCase> cases = {
      {"dropped inside a coroutine", [](Pool& pool) { runBlocking(lockRowAndDrop(pool)); }},
      {"dropped on a thread without an event loop",
       [](Pool& pool) {
         Tx tx = testsupport::beginBlocking(pool, bg());
         runBlocking(tx.exec("SELECT id FROM r WHERE id = 1 FOR UPDATE"));
         runBlocking(tx.exec("INSERT INTO r VALUES (2)"));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.drop(*pool);
    // Released while the connection sits in the pool, not when someone
    // takes it next.
    EXPECT_TRUE(rowFreedSoon(*other));
    // The only connection: whoever gets it finds no transaction and none of
    // the dropped rows.
    Lease conn = runBlocking(pool->acquire(ctx::Context::withTimeout(bg(), 6s)));
    EXPECT_TRUE(conn->idleInTransaction());
    EXPECT_EQ(runBlocking(conn->queryRow(bg(), "SELECT count(*) FROM r")).i64(0, 0), 1);
  }

  // A connection its owner keeps rolls back before its next statement.
  Lease kept = runBlocking(pool->acquire(bg()));
  {
    Tx tx = testsupport::beginBlocking(*kept, bg());
    runBlocking(tx.exec("SELECT id FROM r WHERE id = 1 FOR UPDATE"));
  }
  EXPECT_FALSE(rowIsFree(*other));  // nothing has run on it since
  EXPECT_EQ(runBlocking(kept->queryRow(bg(), "SELECT count(*) FROM r")).i64(0, 0), 1);
  EXPECT_TRUE(kept->idleInTransaction());
  EXPECT_TRUE(rowIsFree(*other));
}

TEST(Pool, AcquireFromAServerThatNeverAnswersEndsWithTheContext) {
  testsupport::HungDatabase server;
  Pool pool(server.conninfo(), 2);
  struct Case {
    const char* name;
    std::function<ctx::Ctx()> make;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"deadline", [] { return ctx::Context::withTimeout(bg(), 300ms); }, ctx::kDeadlineExceeded},
      {"cancelled from another thread",
       [] {
         auto c = ctx::Context::withCancel(bg());
         std::thread([c] {
           std::this_thread::sleep_for(300ms);
           c->cancel();
         }).detach();
         return c;
       },
       ctx::kCanceled},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto start = std::chrono::steady_clock::now();
    try {
      runBlocking(pool.acquire(tc.make()));
      FAIL() << "connected to a silent server";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), tc.want);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // Nothing is left leased: close does not wait.
  pool.close();
}

std::string backendPid(Pool& pool, const ctx::Ctx& c) {
  return runBlocking(pool.queryRow(c, "SELECT pg_backend_pid()::text")).str(0, 0);
}

// Whether the session is still running a statement.
bool runningStatement(Pool& other, const std::string& pid) {
  return runBlocking(other.queryRow(bg(), "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int AND state = 'active'",
                                    {pid}))
             .i64(0, 0) > 0;
}

TEST(Pool, AbandonedStatementsConnectionIsNeverHandedOutAgain) {
  testsupport::TestDatabase tdb;
  testsupport::PausableRelay relay(testsupport::portOf(tdb.url()));
  int upstream = 0;
  const std::string url = testsupport::throughRelay(tdb.url(), relay.port(), upstream) + " pool_max_conns=1";
  auto other = Connect(bg(), tdb.url());
  struct Case {
    const char* name;
    bool silent;       // the server stops answering before the statement
    const char* sql;   // abandoned 300 ms in
    bool pipelined;    // run on an I/O thread, where the pool pipelines statements
  };
  const std::vector<Case> cases = {
      {"statement still running on a live server", false, "SELECT pg_sleep(30)", false},
      {"server gone silent", true, "SELECT 1", false},
      {"pipelined statement still running on a live server", false, "SELECT pg_sleep(30)", true},
      {"pipelined statement on a server gone silent", true, "SELECT 1", true},
  };
  IoThreads io(1);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pool = Connect(bg(), url);
    const std::string abandoned = backendPid(*pool, bg());
    if (tc.silent) relay.pause();
    auto start = std::chrono::steady_clock::now();
    try {
      auto c = ctx::Context::withTimeout(bg(), 300ms);
      if (tc.pipelined) {
        execOnIoThread(io, *pool, c, tc.sql);
      } else {
        runBlocking(pool->exec(c, tc.sql));
      }
      FAIL() << "the statement outlived its context";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), ctx::kDeadlineExceeded);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    if (tc.silent) {
      // The only slot is free again, and the abandoned connection is not
      // what fills it: a new one cannot be opened while nothing answers.
      try {
        runBlocking(pool->acquire(ctx::Context::withTimeout(bg(), 300ms)));
        FAIL() << "a connection was handed out while the server is silent";
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), ctx::kDeadlineExceeded);
      }
      relay.resume();
    } else {
      // The best-effort cancel reached the server.
      bool stopped = false;
      for (auto until = std::chrono::steady_clock::now() + 15s; !stopped && std::chrono::steady_clock::now() < until;) {
        stopped = !runningStatement(*other, abandoned);
        if (!stopped) std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(stopped);
    }
    EXPECT_NE(backendPid(*pool, ctx::Context::withTimeout(bg(), 5s)), abandoned);
    pool->close();
  }
}

// One caller of a shared connection: its statement, how long it waits, and
// what it alone should get (a value, a SQLSTATE, or the context's reason).
struct PipedCase {
  const char* name;
  std::string sql;
  Params params;
  std::chrono::milliseconds timeout;  // 0: none
  std::string want;
};

// What a caller got, and the session that answered when its statement
// names it in a second column.
struct PipedOutcome {
  std::string got;
  std::string backend;
};

async::Task<void> pipedCaller(Pool& pool, const PipedCase& tc, PipedOutcome& out) {
  auto c = tc.timeout.count() ? ctx::Context::withTimeout(bg(), tc.timeout) : bg();
  try {
    Result r = co_await pool.queryRow(c, tc.sql, tc.params);
    out.got = r.str(0, 0);
    if (r.columns() > 1) out.backend = r.str(0, 1);
  } catch (const Error& e) {
    out.got = e.sqlstate().empty() ? e.what() : e.sqlstate();
  }
}

TEST(Pool, PipelinedStatementsOfOneLoopGetTheirOwnOutcomes) {
  testsupport::TestDatabase tdb;
  IoThreads io(1);
  // One connection: every caller below shares it, queued in this order.
  auto pool = Connect(bg(), tdb.url() + " pool_max_conns=1");
  const std::vector<PipedCase> cases = {
      {"plain", "SELECT $1::int * 2", {21}, 0ms, "42"},
      {"division by zero", "SELECT 1 / $1::int", {0}, 0ms, "22012"},
      {"its PREPARE fails", "SELEC 1", {}, 0ms, "42601"},
      {"the same text, queued behind that PREPARE", "SELEC 1", {}, 0ms, "42601"},
      {"given up while it runs", "SELECT pg_sleep(0.3)::text", {}, 100ms, ctx::kDeadlineExceeded},
      {"queued behind the one given up", "SELECT $1::text || 'b'", {"a"}, 0ms, "ab"},
      {"NUL in a parameter", "SELECT $1::text", {std::string("a\0b", 3)}, 0ms, "22021"},
      {"plain again", "SELECT $1::int * 2, pg_backend_pid()::text", {4}, 0ms, "8"},
  };
  std::vector<PipedOutcome> got(cases.size());
  std::atomic<int> finished = 0;
  // Started in one turn of the loop, so they find the first one's pipe open
  // unless the loop is held up for longer than a pipe stays open; the
  // callers behind then queue for the connection instead.
  boost::asio::post(io.loop(0), [&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      boost::asio::co_spawn(io.loop(0), pipedCaller(*pool, cases[i], got[i]), [&](std::exception_ptr) { ++finished; });
    }
  });
  io.join();
  ASSERT_EQ(finished, static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i].got, cases[i].want) << cases[i].name;
  // Either way the last caller got its answer, so the connection it ran on
  // was not closed under it: drained when it waited behind the one that
  // gave up, else its own. That session is the one the pool keeps, out of
  // pipeline mode, and it answers in order.
  Lease lease = runBlocking(pool->acquire(ctx::Context::withTimeout(bg(), 5s)));
  EXPECT_TRUE(lease->healthy());
  Result r = runBlocking(lease->queryRow(bg(), "SELECT pg_backend_pid()::text, $1::int", {7}));
  EXPECT_EQ(r.str(0, 0), got.back().backend);
  EXPECT_EQ(r.i64(0, 1), 7);
}

async::Task<void> backendAfter(Pool& pool, std::chrono::milliseconds delay, std::string sql, std::string& pid) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  pid = (co_await pool.queryRow(bg(), sql)).str(0, 0);
}

TEST(Pool, StatementDoesNotQueueBehindOneThatRunsLong) {
  testsupport::TestDatabase tdb;
  IoThreads io(1);
  auto pool = Connect(bg(), tdb.url() + " pool_max_conns=2");
  std::string slow, quick;
  std::atomic<int> finished = 0;
  auto done = [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    ++finished;
  };
  boost::asio::co_spawn(io.loop(0), backendAfter(*pool, 0ms, "SELECT pg_backend_pid()::text FROM pg_sleep(0.5)", slow), done);
  // Well after the slow one went out: its pipe no longer takes statements.
  boost::asio::co_spawn(io.loop(0), backendAfter(*pool, 100ms, "SELECT pg_backend_pid()::text", quick), done);
  io.join();
  ASSERT_EQ(finished, 2);
  EXPECT_NE(slow, quick);
}

TEST(Pool, IdleConnectionTheServerEndedIsNeverHandedOut) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url() + " pool_max_conns=2");
  auto other = Connect(bg(), tdb.url());
  const std::string ended = backendPid(*pool, bg());
  runBlocking(other->exec(bg(), "SELECT pg_terminate_backend($1::int, 5000)", {ended}));
  // Statements, a transaction and a bare lease all find a live connection.
  EXPECT_NE(backendPid(*pool, bg()), ended);
  runBlocking(other->exec(bg(), "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
                          {tdb.name()}));
  Tx tx = testsupport::beginBlocking(*pool, bg());
  EXPECT_EQ(runBlocking(tx.queryRow("SELECT 1")).i64(0, 0), 1);
  runBlocking(tx.commit());
}

// What one caller of the concurrency test did and got.
struct Outcome {
  std::string got;   // the value or the error, in the caller's own terms
  std::string want;  // what that caller alone should get
};

// Caller i runs one of four kinds of work, each of which can only come out
// right with its own results: a plain statement, a failing statement, a
// transaction that commits, and one that fails halfway and is dropped.
async::Task<void> mixedCaller(Pool& pool, int i, Outcome& out) {
  const std::string n = std::to_string(i);
  // Named, not braced inside the co_await (see internal/async/async.h).
  const Params own{i};
  try {
    switch (i % 4) {
      case 0: {
        out.want = std::to_string(2 * i);
        Result r = co_await pool.queryRow(bg(), "SELECT $1::int * 2", own);
        out.got = r.str(0, 0);
        break;
      }
      case 1: {
        out.want = "22P02 " + n + "x";
        co_await pool.exec(bg(), "SELECT ($1::text || 'x')::int", own);
        out.got = "no error";
        break;
      }
      case 2: {
        out.want = "1 committed";
        Tx tx = co_await pool.begin(bg());
        co_await tx.exec("INSERT INTO mixed VALUES ($1)", own);
        // Sees its own uncommitted row: the transaction keeps its connection.
        Result mine = co_await tx.queryRow("SELECT count(*) FROM mixed WHERE id = $1", own);
        co_await tx.commit();
        out.got = mine.str(0, 0) + " committed";
        break;
      }
      default: {
        out.want = "22012 in transaction";
        Tx tx = co_await pool.begin(bg());
        co_await tx.exec("INSERT INTO mixed VALUES ($1)", own);
        co_await tx.exec("SELECT 1 / ($1::int - $1::int)", own);
        out.got = "no error in transaction";
        break;
      }
    }
  } catch (const Error& e) {
    std::string what = e.what();
    if (i % 4 == 1) {
      // The value in the message is the caller's own.
      out.got = e.sqlstate() + " " + (what.find("\"" + n + "x\"") != std::string::npos ? n + "x" : what);
    } else if (i % 4 == 3) {
      out.got = e.sqlstate() + " in transaction";
    } else {
      out.got = what;
    }
  }
}

TEST(Pool, ConcurrentCallersOnSeveralLoopsGetExactlyTheirOwnResults) {
  testsupport::TestDatabase tdb;
  IoThreads io(4);
  constexpr int kConns = 3;
  auto pool = Connect(bg(), tdb.url() + " pool_max_conns=" + std::to_string(kConns));
  runBlocking(pool->exec(bg(), "CREATE TABLE mixed (id int PRIMARY KEY)"));

  constexpr int kCallers = 400;
  std::vector<Outcome> outcomes(kCallers);
  std::atomic<int> finished = 0;
  for (int i = 0; i < kCallers; ++i) {
    boost::asio::co_spawn(io.loop(static_cast<std::size_t>(i)), mixedCaller(*pool, i, outcomes[static_cast<std::size_t>(i)]),
                          [&](std::exception_ptr) { ++finished; });
  }
  io.join();
  ASSERT_EQ(finished, kCallers);
  for (int i = 0; i < kCallers; ++i) {
    const auto& o = outcomes[static_cast<std::size_t>(i)];
    EXPECT_EQ(o.got, o.want) << "caller " << i;
  }
  // Exactly the committed transactions left their rows.
  Result rows = runBlocking(pool->queryRow(bg(), "SELECT count(*), coalesce(sum(id % 4), 0) FROM mixed"));
  EXPECT_EQ(rows.i64(0, 0), kCallers / 4);
  EXPECT_EQ(rows.i64(0, 1), 2 * (kCallers / 4));

  // Every connection came back idle, outside any transaction, and still
  // answers in order.
  std::vector<Lease> all;
  std::set<std::string> backends;
  for (int i = 0; i < kConns; ++i) {
    all.push_back(runBlocking(pool->acquire(ctx::Context::withTimeout(bg(), 5s))));
    EXPECT_TRUE(all.back()->idleInTransaction());
    EXPECT_TRUE(all.back()->healthy());  // out of pipeline mode too
    Result r = runBlocking(all.back()->queryRow(bg(), "SELECT pg_backend_pid()::text, $1::int", {i}));
    EXPECT_EQ(r.i64(0, 1), i);
    backends.insert(r.str(0, 0));
  }
  EXPECT_EQ(backends.size(), static_cast<std::size_t>(kConns));
  all.clear();
  pool.reset();
}

}  // namespace
}  // namespace quorvel::db
