#pragma once
// A thin RAII layer over libpq for coroutines: a pool of primary-only
// connections, leases, transactions that roll back unless committed,
// numbered text parameters with NULLs, statements prepared once per
// connection, and errors that carry their SQLSTATE. Every call that talks
// to the server is awaited; nothing here blocks an event loop.
#include <libpq-fe.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctx/context.h"

namespace quorvel::db {

// A database error. `sqlstate()` is empty for errors that did not come from
// the server (a lost connection, a cancelled context). Wrapping keeps the
// SQLSTATE and constraint so callers can still recognise the cause.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::string sqlstate = {}, std::string constraint = {})
      : std::runtime_error(message), sqlstate_(std::move(sqlstate)), constraint_(std::move(constraint)) {}
  const std::string& sqlstate() const { return sqlstate_; }
  const std::string& constraint() const { return constraint_; }
  // A new error whose text is prefix + this text, keeping the cause's codes.
  Error wrap(const std::string& prefix) const { return Error(prefix + what(), sqlstate_, constraint_); }
  bool isUniqueViolation() const { return sqlstate_ == "23505"; }
  // A unique violation of that constraint or unique index, by name: the
  // one way a caller tells which of a table's keys a clash was on.
  bool isUniqueViolation(std::string_view constraint) const {
    return isUniqueViolation() && constraint_ == constraint;
  }

 private:
  std::string sqlstate_;
  std::string constraint_;
};

// A query expected to return a row returned none.
class NoRows : public Error {
 public:
  NoRows() : Error("no rows in result set") {}
};

// One statement parameter in text form; std::nullopt is SQL NULL.
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(const char* v) : value_(std::string(v)) {}
  Param(std::string v) : value_(std::move(v)) {}
  Param(std::string_view v) : value_(std::string(v)) {}
  Param(bool v) : value_(v ? "true" : "false") {}
  Param(int v) : value_(std::to_string(v)) {}
  Param(long v) : value_(std::to_string(v)) {}
  Param(long long v) : value_(std::to_string(v)) {}
  Param(unsigned v) : value_(std::to_string(v)) {}
  Param(unsigned long v) : value_(std::to_string(v)) {}
  Param(double v);
  template <typename T>
  Param(const std::optional<T>& v) {
    if (v) value_ = Param(*v).value_;
  }
  const std::optional<std::string>& value() const { return value_; }

 private:
  std::optional<std::string> value_;
};
using Params = std::vector<Param>;

// Binary data as a bytea parameter ("\x" followed by hex).
Param bytea(std::string_view raw);

// The rows of one statement, in text form.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* res) : res_(res, PQclear) {}

  int rows() const { return res_ ? PQntuples(res_.get()) : 0; }
  int columns() const { return res_ ? PQnfields(res_.get()) : 0; }
  bool empty() const { return rows() == 0; }
  // Rows changed by INSERT/UPDATE/DELETE.
  long long affected() const;
  int column(std::string_view name) const;  // throws when absent
  std::string columnName(int col) const { return PQfname(res_.get(), col); }
  // The column numbers of a reader's table of n names, looked up once and
  // remembered for as long as the result lives, so a list of many rows looks
  // each name up once: table is the address of the reader's constant table
  // (it keys the memory) and name(table, i) its i-th name. Throws like
  // column() for a name the result lacks. A result is read by one thread at
  // a time, and copies made before the first lookup keep their own memory.
  using NameAt = std::string_view (*)(const void* table, std::size_t i);
  const int* columns(const void* table, std::size_t n, NameAt name) const;

  bool isNull(int row, int col) const { return PQgetisnull(res_.get(), row, col) != 0; }
  std::string str(int row, int col) const;
  // The text of the value without a copy ("" for NULL), valid while the
  // Result lives.
  std::string_view view(int row, int col) const {
    return {PQgetvalue(res_.get(), row, col), static_cast<std::size_t>(PQgetlength(res_.get(), row, col))};
  }
  std::optional<std::string> opt(int row, int col) const;
  long long i64(int row, int col) const;
  double f64(int row, int col) const;
  bool boolean(int row, int col) const;
  // Decoded bytea.
  std::string bytes(int row, int col) const;

  // Column access by name.
  std::string str(int row, std::string_view col) const { return str(row, column(col)); }
  std::optional<std::string> opt(int row, std::string_view col) const { return opt(row, column(col)); }
  long long i64(int row, std::string_view col) const { return i64(row, column(col)); }
  double f64(int row, std::string_view col) const { return f64(row, column(col)); }
  bool boolean(int row, std::string_view col) const { return boolean(row, column(col)); }
  bool isNull(int row, std::string_view col) const { return isNull(row, column(col)); }
  std::string bytes(int row, std::string_view col) const { return bytes(row, column(col)); }

 private:
  struct Lookup {
    const void* table;
    std::size_t n;
    std::vector<int> columns;
  };
  std::shared_ptr<PGresult> res_;
  mutable std::shared_ptr<std::vector<Lookup>> lookups_;
};

// Parses PostgreSQL timestamptz text ("2026-12-14 15:02:29.123+00").
std::optional<std::chrono::system_clock::time_point> parseTimestamp(std::string_view text);

// One open connection to the server, driven without blocking: libpq in
// non-blocking mode, its socket watched by the event loop of the coroutine
// that holds the connection. Not safe for concurrent use.
class Conn {
 public:
  // Opens a connection (PQconnectStart/PQconnectPoll on the caller's event
  // loop); the context bounds the attempt, and an attempt without a
  // deadline of its own gives up after 10 seconds.
  static async::Task<std::unique_ptr<Conn>> open(const ctx::Ctx& c, const std::string& conninfo);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with numbered parameters ($1...). Each distinct text is
  // prepared once on this connection and executed by name afterwards. A
  // context that ends while the statement runs ends the wait at once: the
  // error carries the context's reason, whatever the server does next. The
  // statement is then abandoned: a cancel request for it goes out in the
  // background (best-effort), and the connection is never used again (the
  // pool closes it, freeing its slot). A text parameter holding NUL is
  // refused with SQLSTATE 22021 before anything is sent.
  async::Task<Result> exec(const ctx::Ctx& c, std::string_view sql, const Params& params = {});
  // A text without parameters as one simple query (may hold several
  // commands; migrations, BEGIN/COMMIT).
  async::Task<void> execSimple(const ctx::Ctx& c, std::string_view sql);
  // Runs exec and returns the result when it has a row, or throws NoRows.
  async::Task<Result> queryRow(const ctx::Ctx& c, std::string_view sql, const Params& params = {});

  // Usable for another command: not broken, no command abandoned on it, out
  // of pipeline mode, and the connection open as far as libpq knows.
  bool healthy() const;
  // True when no transaction is open on the connection.
  bool idleInTransaction() const;
  // What the server last reported of itself: false for a hot standby. Costs
  // no round trip (in_hot_standby is reported by the server whenever it
  // changes).
  bool isPrimary() const;

 private:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  // A simple query; `effects` false marks one that may safely go again on
  // another connection when this one turns out dead (BEGIN: what it starts
  // dies with the connection).
  async::Task<void> command(const ctx::Ctx& c, std::string_view sql, bool effects);
  std::unique_ptr<Impl> impl_;
  friend class Pool;
  friend class Lease;
  friend class Tx;
};

class Pool;

// A connection taken from the pool; given back when destroyed. A connection
// given back inside a transaction (a Tx that was never committed) is rolled
// back by the pool before anyone else gets it, or closed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  Conn& operator*() { return *conn_; }
  Conn* operator->() { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void release();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// A transaction; rolled back unless commit() ran (by the pool when the lease
// goes back, or before the next statement on a connection the caller keeps).
// A connection lost during COMMIT leaves the outcome unknown: the error says
// so ("commit in doubt"), and callers must not blindly retry.
class Tx {
 public:
  // BEGIN on a leased connection; the transaction owns the lease.
  static async::Task<Tx> begin(Lease lease, ctx::Ctx c);
  // BEGIN on a connection the caller keeps (e.g. one holding a lock).
  static async::Task<Tx> begin(Conn& conn, ctx::Ctx c);
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  async::Task<Result> exec(std::string_view sql, const Params& params = {}) { return conn_->exec(ctx_, sql, params); }
  async::Task<Result> queryRow(std::string_view sql, const Params& params = {}) {
    return conn_->queryRow(ctx_, sql, params);
  }
  async::Task<void> commit();
  // Rolls back now (optional: destruction does it too).
  async::Task<void> rollback();
  Conn& conn() { return *conn_; }
  const ctx::Ctx& context() const { return ctx_; }

 private:
  friend class Pool;
  Tx(Lease lease, Conn* conn, ctx::Ctx c) : lease_(std::move(lease)), conn_(conn), ctx_(std::move(c)) {}
  Lease lease_;
  Conn* conn_ = nullptr;
  ctx::Ctx ctx_;
  bool done_ = false;
};

// The pool, as it stands:
//   - `State` (pool_state.h) holds everything shared, under one mutex: the idle
//     connections (a stack; acquire prefers one registered with the
//     caller's event loop), the FIFO of waiting acquires, and two counts:
//     `open` (connections that exist or are being opened, at most
//     maxConns) and `leased` (handed out, being opened, or being rolled
//     back; close() waits for it to reach 0).
//   - A connection leaves the idle list only through acquire, which checks
//     it without a round trip (Conn::Impl::stillUsable). It comes back only
//     through put(): healthy and idle goes to a waiter (one on the loop the
//     connection's socket is registered with, unless the longest waiter
//     has waited more than a moment) or the idle list; inside a transaction it is rolled back first on the pool's
//     own loop; anything else (broken, abandoned mid-statement, lost) is
//     closed there and then, and its slot goes to a waiter or is freed.
//   - One command runs at a time per connection, waited for on the event
//     loop of the coroutine holding the lease. A wait whose context ends
//     abandons the connection (see Conn::exec).
//   - Pool::exec on an I/O thread runs its statement through a `Pipe`: a
//     leased connection in libpq's pipeline mode, owned by that thread's
//     event loop while statements are outstanding on it. A statement joins
//     a pipe of its own loop when one is short and moving (its head has not
//     been running long), and takes a connection of its own otherwise; no
//     pipe takes statements while an acquire has waited more than a moment.
//     Each statement is followed by its own sync point, so it runs as its
//     own implicit transaction and its error touches no other statement. A
//     caller whose context ends leaves at once; its result is read and
//     dropped when it comes. A pipe on which every outstanding statement
//     was given up is closed (as an abandoned exclusive connection is). A
//     pipe goes back to the pool as soon as nothing is outstanding on it.
class Pool {
 public:
  // The largest number of open connections when the connection string sets none.
  static int defaultMaxConns();

  // `conninfo` has already been stripped of the pool's own parameters.
  Pool(std::string conninfo, int maxConns);
  ~Pool();

  // Hands out a connection to a primary: an idle one that still looks open
  // and last reported itself primary, or a new one that passes the check;
  // rejected ones are closed and another is tried (every 250 ms) until the
  // context ends. Waiting for a free connection ends with the context too.
  //
  // The check of an idle connection costs no round trip: it reads what the
  // socket holds (a termination notice the server sent before closing, a
  // changed in_hot_standby, the end of the stream). A connection that goes
  // silent without closing passes it; the statement's context then bounds
  // the wait.
  async::Task<Lease> acquire(const ctx::Ctx& c);

  // One statement, or BEGIN, on a connection of the pool. When the
  // connection taken from the idle list turns out dead before anything
  // the server could act on went out on it (the statement's own message
  // was never sent; only its PREPARE or BEGIN), the pool closes it and
  // goes again on another. A statement that may have reached the server is
  // never sent twice: its error goes to the caller. On an I/O thread the
  // statement runs through a pipe (above), where PREPARE and the statement
  // go out together: a connection that dies under it fails it.
  async::Task<Result> exec(const ctx::Ctx& c, std::string_view sql, const Params& params = {});
  async::Task<Result> queryRow(const ctx::Ctx& c, std::string_view sql, const Params& params = {});
  async::Task<Tx> begin(const ctx::Ctx& c);

  // Blocks until every lease is given back, then closes all connections.
  // Called once at shutdown, never on an I/O thread.
  void close();
  int maxConns() const { return maxConns_; }

 private:
  friend class Lease;
  struct State;
  struct Pipe;
  void giveBack(std::unique_ptr<Conn> conn);
  // Whether the first command on a lease failed in a way that allows it to
  // go again on another connection (see exec).
  bool mayGoAgain(Lease& lease, const ctx::Ctx& c, int attempt) const;
  // A pipe of this pool on the caller's loop that a statement should join
  // rather than take a connection of its own; null when there is none.
  std::shared_ptr<Pipe> joinable(const void* loop);

  std::string conninfo_;
  int maxConns_;
  std::shared_ptr<State> state_;
};

using PoolPtr = std::shared_ptr<Pool>;

// Opens the pool from a URL or key/value connection string and proves that
// one primary connection can be had ("ping: ..." otherwise). Blocking: for
// start-up and tests, not for an I/O thread. The pool size
// comes from a `pool_max_conns` parameter when the string has one.
PoolPtr Connect(const ctx::Ctx& c, const std::string& url);

// Splits a connection string's pool parameters from the libpq ones.
struct ParsedURL {
  std::string conninfo;
  int maxConns = 0;  // 0: not given
};
ParsedURL parseURL(const std::string& url);

}  // namespace quorvel::db
