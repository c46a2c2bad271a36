#include "internal/db/db.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iterator>
#include <stdexcept>

#include "internal/db/conn_impl.h"
#include "internal/db/pipe.h"
#include "internal/db/pool_state.h"

namespace quorvel::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long the pool gives a transaction left open by a dropped lease to roll
// back before it closes the connection instead.
constexpr auto kRollbackTimeout = 5s;
// Pause before another connection is tried when the server is a standby.
constexpr auto kStandbyRetry = 250ms;

}  // namespace

// ---- Lease and Tx ---------------------------------------------------------

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = other.pool_;
    conn_ = std::move(other.conn_);
    other.pool_ = nullptr;
  }
  return *this;
}

Lease::~Lease() { release(); }

void Lease::release() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
  pool_ = nullptr;
}

async::Task<Tx> Tx::begin(Lease lease, ctx::Ctx c) {
  Conn* conn = &*lease;
  co_await conn->command(c, "BEGIN", false);
  co_return Tx(std::move(lease), conn, std::move(c));
}

async::Task<Tx> Tx::begin(Conn& conn, ctx::Ctx c) {
  co_await conn.execSimple(c, "BEGIN");
  co_return Tx(Lease(), &conn, std::move(c));
}

Tx::Tx(Tx&& other) noexcept
    : lease_(std::move(other.lease_)), conn_(other.conn_), ctx_(std::move(other.ctx_)), done_(other.done_) {
  other.done_ = true;
  other.conn_ = nullptr;
}

async::Task<void> Tx::commit() {
  if (done_) co_return;
  // Not sent at all: nothing is in doubt, and the transaction is still
  // owed its rollback.
  if (ctx_ && ctx_->done()) throw Error(ctx_->err());
  done_ = true;
  try {
    co_await conn_->execSimple(ctx_, "COMMIT");
  } catch (const Error& e) {
    if (!conn_->idleInTransaction()) conn_->impl_->needsRollback = true;
    if (!e.sqlstate().empty()) throw;
    throw Error(std::string("commit in doubt: ") + e.what());
  }
}

async::Task<void> Tx::rollback() {
  if (done_) co_return;
  done_ = true;
  try {
    co_await conn_->execSimple(ctx_, "ROLLBACK");
  } catch (const Error&) {
    if (!conn_->idleInTransaction()) conn_->impl_->needsRollback = true;
    throw;
  }
}

Tx::~Tx() {
  // No command can be awaited here: the pool rolls back when the lease goes
  // back (just after this), a kept connection before its next command.
  if (!done_ && conn_) conn_->impl_->needsRollback = true;
}

// ---- Pool state -----------------------------------------------------------

void Pool::State::wakeLocked(Waiter& w) {
  w.done = true;
  if (w.resume) {
    // Posted, never run here: the waiter takes this lock when it resumes.
    asio::post(w.exec, [resume = std::move(w.resume)]() mutable { std::move(*resume)(); });
  }
}

bool Pool::State::handOverLocked(std::unique_ptr<Conn>& conn) {
  if (waiters.empty()) return false;
  auto pick = waiters.begin();
  // A connection goes preferably to a waiter on the loop its socket is
  // registered with: that waiter resumes without waking another thread,
  // and the socket needs no new registration. The waiters passed over
  // keep their turn, and the longest waiting one is passed over only for
  // a moment.
  if (conn && std::chrono::steady_clock::now() - waiters.front()->since < kHandOverPatience) {
    const void* home = conn->impl_->wake->loop;
    auto same = std::find_if(waiters.begin(), waiters.end(), [&](const auto& w) { return w->loop == home; });
    if (same != waiters.end()) pick = same;
  }
  auto w = std::move(*pick);
  waiters.erase(pick);
  waiting.store(waiters.size(), std::memory_order_relaxed);
  w->slot = !conn;
  w->conn = std::move(conn);
  wakeLocked(*w);
  return true;
}

void Pool::State::drainedLocked() {
  --leased;
  if (leased == 0) drained.notify_all();
}

void Pool::State::releaseSlot() {
  std::lock_guard lock(mu);
  std::unique_ptr<Conn> none;
  if (closed || !handOverLocked(none)) {
    --open;
    drainedLocked();
  }
}

void Pool::State::put(std::unique_ptr<Conn> conn) {
  Conn::Impl& d = *conn->impl_;
  bool reusable = conn->healthy();
  if (reusable && d.needsRollback && PQtransactionStatus(d.pg) == PQTRANS_IDLE) d.needsRollback = false;
  std::unique_ptr<Conn> toClose;  // closed after the lock is let go
  std::unique_lock lock(mu);
  if (reusable && !closed && (d.needsRollback || PQtransactionStatus(d.pg) != PQTRANS_IDLE)) {
    // Its locks must not outlive the lease, and nobody may get it before
    // the transaction is over.
    startLoopLocked();
    asio::io_context& where = *loop;
    lock.unlock();
    asio::co_spawn(where, rollBack(shared_from_this(), std::move(conn)), asio::detached);
    return;
  }
  if (!reusable || closed) toClose = std::move(conn);
  if (closed || !handOverLocked(conn)) {
    if (conn) {
      idle.push_back(std::move(conn));
    } else {
      --open;
    }
    drainedLocked();
  }
}

async::Task<void> Pool::State::rollBack(std::shared_ptr<State> st, std::unique_ptr<Conn> conn) {
  // The connection goes back whatever becomes of this coroutine; closed
  // unless the rollback went through.
  struct GiveBack {
    std::shared_ptr<State>& st;
    std::unique_ptr<Conn>& conn;
    ~GiveBack() {
      if (!conn) return;
      conn->impl_->broken = true;
      st->put(std::move(conn));
    }
  } giveBack{st, conn};
  try {
    auto c = ctx::Context::withTimeout(ctx::Context::background(), kRollbackTimeout);
    auto exec = co_await asio::this_coro::executor;
    Conn::Impl::Op op(*conn->impl_, exec);
    op.watch(c);
    conn->impl_->needsRollback = true;
    co_await conn->impl_->settle(op, c);
  } catch (...) {
    conn->impl_->broken = true;
  }
  st->put(std::move(conn));
}

void Pool::State::startLoopLocked() {
  if (loopThread.joinable()) return;
  loop = std::make_unique<asio::io_context>(1);
  keepLoop.emplace(loop->get_executor());
  loopThread = std::thread([l = loop.get()] {
    async::markIoThread();
    l->run();
  });
}

void Pool::State::stopLoop() {
  std::thread t;
  {
    std::lock_guard lock(mu);
    keepLoop.reset();
    t = std::move(loopThread);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

async::Task<void> Pool::State::waitTurn(std::shared_ptr<State> st, ctx::Ctx c, std::shared_ptr<Waiter> w) {
  ctx::CancelGuard leave(cancellable(c) ? c : nullptr, [st, w] {
    std::lock_guard lock(st->mu);
    if (w->done) return;
    st->waiters.erase(std::find(st->waiters.begin(), st->waiters.end(), w));
    st->waiting.store(st->waiters.size(), std::memory_order_relaxed);
    st->wakeLocked(*w);
  });
  // Plain pointers (g++ 12 destroys a capturing lambda of a co_await
  // expression twice, see internal/async/async.h);
  // st and w are kept alive by this frame.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [stp = st.get(), wp = w.get()](auto handler) {
        std::unique_lock lock(stp->mu);
        if (wp->done) {
          lock.unlock();
          asio::post(std::move(handler));
          return;
        }
        wp->resume = std::make_unique<asio::any_completion_handler<void()>>(std::move(handler));
      },
      asio::use_awaitable);
}

// ---- Pool -----------------------------------------------------------------

int Pool::defaultMaxConns() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(10, 2 * n);
}

Pool::Pool(std::string conninfo, int maxConns)
    : conninfo_(std::move(conninfo)), maxConns_(maxConns), state_(std::make_shared<State>(conninfo_, maxConns_)) {
  // Its threads exist before any statement is abandoned.
  CancelSender::instance();
}

Pool::~Pool() {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    for (auto& w : state_->waiters) state_->wakeLocked(*w);
    state_->waiters.clear();
    state_->waiting.store(0, std::memory_order_relaxed);
    toClose.swap(state_->idle);
    state_->open -= static_cast<int>(toClose.size());
  }
  toClose.clear();
  state_->stopLoop();
}

async::Task<Lease> Pool::acquire(const ctx::Ctx& context) {
  ctx::Ctx c = context;
  auto exec = co_await asio::this_coro::executor;
  const void* here = loopOf(exec);
  std::shared_ptr<State> st = state_;
  for (;;) {
    if (c && c->done()) throw Error(c->err());
    std::unique_ptr<Conn> conn;
    bool slot = false;
    std::shared_ptr<State::Waiter> waiter;
    {
      std::lock_guard lock(st->mu);
      if (st->closed) throw Error("closed pool");
      if (!st->idle.empty()) {
        // Prefer a connection whose socket is still registered with this
        // loop: it is used at once, without moving its socket between
        // threads. (There are at most as many idle ones as the pool's size.)
        auto pick = st->idle.end() - 1;
        for (auto it = st->idle.rbegin(); it != st->idle.rend(); ++it) {
          if ((*it)->impl_->wake->loop == here) {
            pick = std::prev(it.base());
            break;
          }
        }
        conn = std::move(*pick);
        st->idle.erase(pick);
        ++st->leased;
      } else if (st->open < st->maxConns && st->waiters.empty()) {
        ++st->open;
        ++st->leased;
        slot = true;
      } else {
        waiter = std::make_shared<State::Waiter>();
        // Set before it is queued: whoever gives a connection back reads it.
        waiter->exec = exec;
        waiter->loop = here;
        waiter->since = std::chrono::steady_clock::now();
        st->waiters.push_back(waiter);
        st->waiting.store(st->waiters.size(), std::memory_order_relaxed);
      }
    }
    if (waiter) {
      co_await State::waitTurn(st, c, waiter);
      conn = std::move(waiter->conn);
      slot = waiter->slot;
      if (c && c->done()) {
        // Someone else can use what this waiter was handed.
        if (conn) st->put(std::move(conn));
        if (slot) st->releaseSlot();
        throw Error(c->err());
      }
      if (!conn && !slot) throw Error("closed pool");
    }
    if (conn && !(conn->impl_->stillUsable() && conn->isPrimary())) {
      // Closed by the server, or a standby now: its place goes to a new one.
      conn.reset();
      slot = true;
    }
    bool reused = conn != nullptr;
    if (slot) {
      try {
        conn = co_await Conn::open(c, st->conninfo);
      } catch (...) {
        st->releaseSlot();
        throw;
      }
    }
    if (conn->isPrimary()) {
      conn->impl_->reused = reused;
      conn->impl_->effectsSent = false;
      co_return Lease(this, std::move(conn));
    }
    conn.reset();
    st->releaseSlot();
    if (!co_await async::sleepFor(c, kStandbyRetry)) throw Error(c && c->done() ? c->err() : "closed pool");
  }
}

void Pool::giveBack(std::unique_ptr<Conn> conn) { state_->put(std::move(conn)); }

bool Pool::mayGoAgain(Lease& lease, const ctx::Ctx& c, int attempt) const {
  const Conn::Impl& d = *lease->impl_;
  // Bounded: each round closes one dead idle connection, and a connection
  // opened for the lease that fails means the server itself is failing.
  if (attempt >= maxConns_ || (c && c->done())) return false;
  bool dead = d.broken || d.terminated || PQstatus(d.pg) != CONNECTION_OK;
  return dead && d.reused && !d.effectsSent;
}

async::Task<Result> Pool::exec(const ctx::Ctx& context, std::string_view sql, const Params& params) {
  ctx::Ctx c = context;
  if (async::onIoThread()) co_return co_await Pipe::run(*this, c, sql, params);
  for (int attempt = 0;; ++attempt) {
    Lease lease = co_await acquire(c);
    try {
      co_return co_await lease->exec(c, sql, params);
    } catch (const Error&) {
      if (!mayGoAgain(lease, c, attempt)) throw;
    }
  }
}

async::Task<Result> Pool::queryRow(const ctx::Ctx& context, std::string_view sql, const Params& params) {
  ctx::Ctx c = context;
  Result r = co_await exec(c, sql, params);
  if (r.rows() == 0) throw NoRows();
  co_return r;
}

async::Task<Tx> Pool::begin(const ctx::Ctx& context) {
  ctx::Ctx c = context;
  for (int attempt = 0;; ++attempt) {
    Lease lease = co_await acquire(c);
    Conn* conn = &*lease;
    try {
      co_await conn->command(c, "BEGIN", false);
    } catch (const Error&) {
      if (!mayGoAgain(lease, c, attempt)) throw;
      continue;
    }
    co_return Tx(std::move(lease), conn, std::move(c));
  }
}

void Pool::close() {
  if (async::onIoThread()) throw std::logic_error("Pool::close called on an I/O thread");
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    for (auto& w : state_->waiters) state_->wakeLocked(*w);
    state_->waiters.clear();
    state_->waiting.store(0, std::memory_order_relaxed);
    state_->drained.wait(lock, [this] { return state_->leased == 0; });
    toClose.swap(state_->idle);
    state_->open -= static_cast<int>(toClose.size());
  }
  toClose.clear();
  state_->stopLoop();
}

}  // namespace quorvel::db
