#include "internal/db/db.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "internal/db/conn_impl.h"
#include "internal/db/pipe.h"
#include "internal/db/pool_state.h"
#include "internal/db/pq_result.h"

namespace quorvel::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A pipe takes at most this many outstanding statements, and none once the
// statement at its head has been running this long.
constexpr std::size_t kPipelineDepth = 8;
constexpr auto kPipelineStall = 1ms;

}  // namespace

Pool::Pipe::Pipe(std::shared_ptr<State> st, Lease lease, asio::any_io_executor exec)
    : st(std::move(st)), lease(std::move(lease)), d(*this->lease->impl_), loop(std::move(exec)), home(loopOf(loop)) {}

std::vector<std::shared_ptr<Pool::Pipe>>& Pool::Pipe::onThisThread() {
  thread_local std::vector<std::shared_ptr<Pipe>> pipes;
  return pipes;
}

async::Task<Result> Pool::Pipe::run(Pool& pool, ctx::Ctx c, std::string_view sql, const Params& params) {
  std::vector<const char*> values = paramValues(params);
  auto exec = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    if (c && c->done()) throw Error(c->err());
    std::shared_ptr<Pipe> p = pool.joinable(loopOf(exec));
    if (!p) p = co_await start(pool, c, exec);
    std::shared_ptr<Entry> e = p->send(sql, values);
    co_await p->await(c, e);
    if (e->abandoned) throw Error(c->err());
    if (e->failed) throw *e->failed;
    // The statement was prepared again elsewhere, or must be: once more,
    // as an exclusive connection does.
    if (e->stale && attempt == 0) continue;
    co_return resultOf(c, std::move(e->keep));
  }
}

async::Task<std::shared_ptr<Pool::Pipe>> Pool::Pipe::start(Pool& pool, const ctx::Ctx& c, asio::any_io_executor exec) {
  Lease lease = co_await pool.acquire(c);
  auto p = std::make_shared<Pipe>(pool.state_, std::move(lease), exec);
  Conn::Impl& d = p->d;
  p->op.emplace(d, exec);
  // Leftovers of exclusive use (statements to deallocate) go first.
  if (d.needsRollback || !d.unneeded.empty()) co_await d.settle(*p->op, c);
  if (!PQenterPipelineMode(d.pg)) {
    d.broken = true;
    throw Error(connError(d.pg));
  }
  onThisThread().push_back(p);
  co_return p;
}

bool Pool::Pipe::open(std::chrono::steady_clock::time_point now) const {
  return !closing && !tainted && queue.size() < kPipelineDepth && now - progress < kPipelineStall;
}

std::shared_ptr<Pool::Pipe::Entry> Pool::Pipe::send(std::string_view sql, const std::vector<const char*>& values) {
  auto e = std::make_shared<Entry>();
  e->sql = sql;
  const std::string* name = d.queueStatement(sql, e->prepares);
  if (name) e->name = *name;
  bool sent = name && PQsendQueryPrepared(d.pg, e->name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                  nullptr, 0) &&
              PQpipelineSync(d.pg);
  // PQpipelineSync pushes what it can; what the socket would not take yet
  // is the reader's to send.
  int flushed = sent ? PQflush(d.pg) : -1;
  if (flushed < 0) {
    // Part of a message may be out: nothing else can go on this connection.
    Error err(connError(d.pg));
    fail(err);
    if (!reading) retire();
    throw err;
  }
  if (queue.empty()) progress = std::chrono::steady_clock::now();
  queue.push_back(e);
  ++live;
  if (flushed == 1) {
    flushPending = true;
    if (reading) op->interrupt();
  }
  if (!reading) {
    reading = true;
    asio::co_spawn(loop, read(shared_from_this()), asio::detached);
  }
  return e;
}

async::Task<void> Pool::Pipe::await(const ctx::Ctx& c, const std::shared_ptr<Entry>& e) {
  if (e->done) co_return;
  ctx::CancelGuard leave(cancellable(c) ? c : nullptr,
                         [weak = weak_from_this(), entry = std::weak_ptr<Entry>(e), loop = loop] {
                           asio::post(loop, [weak, entry] {
                             auto p = weak.lock();
                             auto en = entry.lock();
                             if (p && en && !en->done) p->abandon(*en);
                           });
                         });
  // A plain pointer (see internal/async/async.h); the caller keeps e alive.
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [en = e.get()](auto handler) {
        if (en->done) {
          asio::post(std::move(handler));
          return;
        }
        en->resume = std::make_unique<asio::any_completion_handler<void()>>(std::move(handler));
      },
      asio::use_awaitable);
}

void Pool::Pipe::complete(Entry& e) {
  e.done = true;
  if (e.resume) {
    asio::post(loop, [resume = std::move(e.resume)]() mutable { std::move(*resume)(); });
  }
}

void Pool::Pipe::abandon(Entry& e) {
  e.abandoned = true;
  --live;
  tainted = true;  // what it waited for may never come: nothing joins behind it
  complete(e);
  if (live == 0) {
    // Nobody waits for what is outstanding: the connection is given up,
    // as an exclusive one whose statement was abandoned.
    closing = true;
    d.abandon();
    op->interrupt();
  }
}

void Pool::Pipe::fail(const Error& err) {
  d.broken = true;
  closing = true;
  for (auto& e : queue) {
    if (e->done) continue;
    if (!e->abandoned) {
      e->failed = err;
      --live;
    }
    complete(*e);
  }
  queue.clear();
  if (reading) op->interrupt();
}

void Pool::Pipe::dispatch() {
  int nulls = 0;
  while (!queue.empty() && !PQisBusy(d.pg)) {
    OwnedResult res(PQgetResult(d.pg));
    Entry& e = *queue.front();
    if (!res) {
      // The end of one query's results; twice in a row means libpq waits
      // for input it has not read yet.
      ++e.query;
      if (++nulls > 1) return;
      continue;
    }
    nulls = 0;
    auto status = PQresultStatus(res.get());
    if (status == PGRES_PIPELINE_SYNC) {
      finishEntry(e);
      queue.pop_front();
      progress = std::chrono::steady_clock::now();
      continue;
    }
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      throw Error("COPY is not supported");
    }
    bool error = isError(res.get());
    if (e.prepares && e.query == 0) {
      // The PREPARE's own answer: kept only when it failed (the statement
      // is then reported as aborted, and the PREPARE's error is the cause).
      if (error) {
        e.keep = std::move(res);
        if (!e.abandoned) d.forgetFailedPrepare(e.sql, e.name);
      }
      continue;
    }
    if (!e.keep || !isError(e.keep.get())) e.keep = std::move(res);
  }
}

void Pool::Pipe::finishEntry(Entry& e) {
  if (e.abandoned) {
    e.done = true;
    return;
  }
  if (!e.keep) {
    e.failed = Error("no result from the server");
  } else if (d.dropIfStale(e.keep.get(), e.sql, &e.name)) {
    e.stale = true;
  }
  --live;
  complete(e);
}

async::Task<void> Pool::Pipe::read(std::shared_ptr<Pipe> p) {
  Conn::Impl& d = p->d;
  try {
    while (!p->closing) {
      if (p->flushPending) {
        int r = PQflush(d.pg);
        if (r < 0) throw Error(connError(d.pg));
        if (r == 1) {
          co_await p->op->wait(WaitType::wait_write);
          // The server may be answering already; reading keeps it from blocking.
          if (!PQconsumeInput(d.pg)) throw Error(connError(d.pg));
          continue;
        }
        p->flushPending = false;
      }
      p->dispatch();
      if (p->queue.empty()) break;
      co_await p->op->wait(WaitType::wait_read);
      if (p->closing) break;
      if (!PQconsumeInput(d.pg)) throw Error(connError(d.pg));
    }
  } catch (const Error& err) {
    p->fail(err);
  } catch (const std::exception& err) {
    p->fail(Error(err.what()));
  }
  p->retire();
}

void Pool::Pipe::retire() {
  // Whoever still waits (the pipe was closed under them) gets an error.
  if (live > 0) fail(Error("connection closed"));
  auto& pipes = onThisThread();
  pipes.erase(std::remove(pipes.begin(), pipes.end(), shared_from_this()), pipes.end());
  // Still in pipeline mode, the connection counts as unhealthy and is closed.
  if (closing || !queue.empty() || d.broken || !PQexitPipelineMode(d.pg)) d.broken = true;
  reading = false;
  op.reset();
  lease.release();
}

std::shared_ptr<Pool::Pipe> Pool::joinable(const void* loop) {
  auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Pipe> best;
  for (const auto& p : Pipe::onThisThread()) {
    if (p->st != state_ || p->home != loop || !p->open(now)) continue;
    if (!best || p->queue.size() < best->queue.size()) best = p;
  }
  // Joining beats a connection of its own even when one is free: the
  // statements of a loop then share one server process that stays busy,
  // and one wake-up of the loop reads several results.
  if (!best || state_->waiting.load(std::memory_order_relaxed) == 0) return best;
  // An acquire that has waited for a while gets the next connection that
  // comes back: pipes take no more statements (and so drain) until it has.
  std::lock_guard lock(state_->mu);
  bool starving = !state_->waiters.empty() && now - state_->waiters.front()->since >= kHandOverPatience;
  return starving ? nullptr : best;
}

}  // namespace quorvel::db
