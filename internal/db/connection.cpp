#include "internal/db/db.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/db/conn_impl.h"

namespace quorvel::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Cancel requests: how many threads may ever wait inside libpq's cancel at
// once, how many requests may queue for them, and how long a queued one
// stays worth sending.
constexpr int kCancelThreads = 2;
constexpr std::size_t kCancelQueue = 64;
constexpr auto kCancelStale = 3s;
// Connection attempts without a deadline of their own give up after this.
constexpr auto kConnectTimeout = 10s;
// Statements kept prepared per connection; beyond it the least recently used
// is deallocated, so a caller that builds many distinct texts cannot grow
// the server's memory without bound.
constexpr std::size_t kStatementCacheSize = 512;

bool fieldIs(const PGresult* res, int field, const char* want) {
  const char* v = PQresultErrorField(res, field);
  return v && std::strcmp(v, want) == 0;
}

}  // namespace

CancelSender& CancelSender::instance() {
  static CancelSender* sender = new CancelSender();  // never destroyed: its threads live with the process
  return *sender;
}

void CancelSender::send(PGcancel* cancel) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < kCancelQueue) {
      queue_.push_back({cancel, std::chrono::steady_clock::now()});
      cv_.notify_one();
      return;
    }
  }
  PQfreeCancel(cancel);
}

CancelSender::CancelSender() {
  for (int i = 0; i < kCancelThreads; ++i) std::thread([this] { run(); }).detach();
}

void CancelSender::run() {
  for (;;) {
    Pending p;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return !queue_.empty(); });
      p = queue_.front();
      queue_.pop_front();
    }
    if (std::chrono::steady_clock::now() - p.queued < kCancelStale) {
      char err[256];
      PQcancel(p.cancel, err, sizeof err);  // the outcome changes nothing: the connection is closed already
    }
    PQfreeCancel(p.cancel);
  }
}

Conn::Impl::~Impl() {
  // Deregistered first: PQfinish closes the descriptor, and a number the
  // event loop still knows could come back as another connection's.
  if (wake->socket) {
    wake->socket->release();
    wake->socket.reset();
  }
  if (pg) PQfinish(pg);
}

Conn::Impl::Op::Op(Impl& conn, asio::any_io_executor exec) : conn_(conn), wake_(conn.wake) {
  std::lock_guard lock(wake_->mu);
  id_ = ++wake_->last;
  wake_->current = id_;
  // Still registered with this loop by the previous operation: nothing to do.
  if (wake_->socket && wake_->exec == exec) return;
  unbindLocked();
  wake_->exec = std::move(exec);
  wake_->loop = loopOf(wake_->exec);
  try {
    bindLocked();
  } catch (...) {
    wake_->current = 0;
    wake_->exec = {};
    wake_->loop = nullptr;
    throw;
  }
}

Conn::Impl::Op::~Op() {
  for (std::size_t i = 0; i < nwatched_; ++i) watched_[i].first->removeCallback(watched_[i].second);
  std::lock_guard lock(wake_->mu);
  wake_->current = 0;
  // The loops of the I/O threads live as long as the process, so the socket
  // may stay registered with one between operations: the next statement
  // from the same loop (the usual case) then costs no registration. Any
  // other loop (a runBlocking one) may be gone by the next use.
  if (async::onIoThread()) return;
  unbindLocked();
  wake_->exec = {};
  wake_->loop = nullptr;
}

void Conn::Impl::Op::unbindLocked() {
  if (!wake_->socket) return;
  // release, not close: the descriptor belongs to libpq.
  wake_->socket->release();
  wake_->socket.reset();
}

void Conn::Impl::Op::watch(const ctx::Ctx& c) {
  if (!cancellable(c) || nwatched_ == watched_.size()) return;
  auto id = c->onCancel([wake = wake_, op = id_] {
    std::lock_guard lock(wake->mu);
    if (wake->current != op) return;
    // The socket is touched only on the operation's own executor.
    asio::post(wake->exec, [wake, op] {
      std::lock_guard inner(wake->mu);
      boost::system::error_code ignored;
      if (wake->current == op && wake->socket) wake->socket->cancel(ignored);
    });
  });
  watched_[nwatched_++] = {c, id};
}

void Conn::Impl::Op::interrupt() {
  std::lock_guard lock(wake_->mu);
  boost::system::error_code ignored;
  if (wake_->socket) wake_->socket->cancel(ignored);
}

void Conn::Impl::Op::rebind() {
  std::lock_guard lock(wake_->mu);
  unbindLocked();
  bindLocked();
}

void Conn::Impl::Op::bindLocked() {
  int fd = PQsocket(conn_.pg);
  if (fd < 0) return;
  try {
    wake_->socket.emplace(wake_->exec, fd);
  } catch (const boost::system::system_error& e) {
    throw Error(std::string("watch connection socket: ") + e.what());
  }
}

async::Task<void> Conn::Impl::Op::wait(WaitType w) {
  if (!wake_->socket) {
    conn_.broken = true;
    throw Error(connError(conn_.pg));
  }
  boost::system::error_code ec;
  co_await wake_->socket->async_wait(w, asio::redirect_error(asio::use_awaitable, ec));
  if (ec && ec != asio::error::operation_aborted) {
    conn_.broken = true;
    throw Error("wait for the server: " + ec.message());
  }
}

void Conn::Impl::checkUsable(const ctx::Ctx& c) const {
  if (c && c->done()) throw Error(c->err());
  // A command whose results were never read (its caller went away while it
  // ran) leaves the protocol state unknown.
  if (broken || inFlight) throw Error("conn closed");
}

async::Task<void> Conn::Impl::flush(Op& op, const ctx::Ctx& c) {
  for (;;) {
    int r = PQflush(pg);
    if (r == 0) co_return;
    if (r < 0) {
      broken = true;
      throw Error(connError(pg));
    }
    if (c && c->done()) {
      // Part of a message is out: the connection cannot carry another one.
      broken = true;
      throw Error(c->err());
    }
    co_await op.wait(WaitType::wait_write);
    // The server may be answering already; reading keeps it from blocking.
    if (!PQconsumeInput(pg)) {
      broken = true;
      throw Error(connError(pg));
    }
  }
}

async::Task<OwnedResult> Conn::Impl::collect(Op& op, const ctx::Ctx& c) {
  OwnedResult keep;  // the last result, or the first error
  // Right after sending, the answer cannot be in the socket yet: the first
  // look is at what libpq already holds, which costs no read. (The wait that
  // follows reports a socket that became readable in between.)
  bool first = true;
  for (;;) {
    if (!first && !PQconsumeInput(pg)) {
      broken = true;
      throw Error(connError(pg));
    }
    first = false;
    while (!PQisBusy(pg)) {
      OwnedResult res(PQgetResult(pg));
      if (!res) {
        inFlight = false;
        co_return keep;
      }
      auto status = PQresultStatus(res.get());
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        broken = true;
        throw Error("COPY is not supported");
      }
      if (!keep || PQresultStatus(keep.get()) != PGRES_FATAL_ERROR) keep = std::move(res);
    }
    if (c && c->done()) {
      // The caller gets its error now, whatever the server does next.
      abandon();
      throw Error(c->err());
    }
    co_await op.wait(WaitType::wait_read);
  }
}

void Conn::Impl::abandon() {
  // Proving the connection idle again would mean waiting for a server that
  // may never answer; closing it frees its slot at once.
  broken = true;
  if (PGcancel* cancel = PQgetCancel(pg)) CancelSender::instance().send(cancel);
}

void Conn::Impl::onNotice(void* impl, const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (!severity) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  if (severity && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
    static_cast<Impl*>(impl)->terminated = true;
  }
  // Anything else ("... does not exist, skipping") is no error; it stays
  // out of the process's output.
}

async::Task<OwnedResult> Conn::Impl::simple(Op& op, const ctx::Ctx& c, const char* sql) {
  if (!PQsendQuery(pg, sql)) throw Error(connError(pg));
  inFlight = true;
  co_await flush(op, c);
  co_return co_await collect(op, c);
}

Result Conn::Impl::finish(const ctx::Ctx& c, OwnedResult res) {
  if (!res) throw Error(connError(pg));
  return resultOf(c, std::move(res));
}

async::Task<void> Conn::Impl::settle(Op& op, const ctx::Ctx& c) {
  if (needsRollback) {
    if (PQtransactionStatus(pg) != PQTRANS_IDLE) finish(c, co_await simple(op, c, "ROLLBACK"));
    needsRollback = false;
  }
  if (!unneeded.empty() && PQtransactionStatus(pg) == PQTRANS_IDLE) {
    std::string text;
    for (const auto& name : unneeded) text += "DEALLOCATE " + name + ";";
    unneeded.clear();
    OwnedResult res = co_await simple(op, c, text.c_str());
    // A statement the server no longer has is no loss; anything else that
    // went wrong with the connection shows on the next command.
    (void)res;
  }
}

const std::string* Conn::Impl::cached(std::string_view sql) {
  auto it = byText.find(sql);
  if (it == byText.end()) return nullptr;
  statements.splice(statements.begin(), statements, it->second);
  return &it->second->name;
}

async::Task<const char*> Conn::Impl::statementFor(Op& op, const ctx::Ctx& c, std::string_view sql) {
  if (const std::string* name = cached(sql)) co_return name->c_str();
  Statement st{std::string(sql), "q" + std::to_string(nextStatement++)};
  if (!PQsendPrepare(pg, st.name.c_str(), st.sql.c_str(), 0, nullptr)) throw Error(connError(pg));
  inFlight = true;
  co_await flush(op, c);
  finish(c, co_await collect(op, c));
  // Remembered only once the server has it.
  co_return remember(std::move(st)).c_str();
}

const std::string& Conn::Impl::remember(Statement st) {
  statements.push_front(std::move(st));
  byText.emplace(statements.front().sql, statements.begin());
  while (statements.size() > kStatementCacheSize) {
    byText.erase(statements.back().sql);
    unneeded.push_back(std::move(statements.back().name));
    statements.pop_back();
  }
  return statements.front().name;
}

bool Conn::Impl::dropIfStale(const PGresult* res, std::string_view sql, const std::string* name) {
  if (!res || !isError(res)) return false;
  // 26000: the server lost the statement (DISCARD, DEALLOCATE ALL). 0A000
  // from the plan cache: a table changed under a statement whose result
  // columns were fixed when it was prepared; it has to be prepared again.
  bool gone = fieldIs(res, PG_DIAG_SQLSTATE, "26000");
  bool changed = fieldIs(res, PG_DIAG_SQLSTATE, "0A000") &&
                 (fieldIs(res, PG_DIAG_SOURCE_FUNCTION, "RevalidateCachedQuery") ||
                  fieldIs(res, PG_DIAG_MESSAGE_PRIMARY, "cached plan must not change result type"));
  if (!gone && !changed) return false;
  auto it = byText.find(sql);
  // Already prepared again under another name (pipelined callers): only
  // the caller has to go again.
  if (name && (it == byText.end() || it->second->name != *name)) return true;
  if (it == byText.end()) return false;
  auto entry = it->second;
  byText.erase(it);
  if (changed) unneeded.push_back(std::move(entry->name));
  statements.erase(entry);
  return true;
}

const std::string* Conn::Impl::queueStatement(std::string_view sql, bool& prepares) {
  prepares = false;
  if (const std::string* name = cached(sql)) return name;
  Statement st{std::string(sql), "q" + std::to_string(nextStatement++)};
  if (!PQsendPrepare(pg, st.name.c_str(), st.sql.c_str(), 0, nullptr)) return nullptr;
  prepares = true;
  return &remember(std::move(st));
}

void Conn::Impl::forgetFailedPrepare(std::string_view sql, const std::string& name) {
  auto it = byText.find(sql);
  if (it == byText.end() || it->second->name != name) return;
  auto entry = it->second;
  byText.erase(it);
  statements.erase(entry);
}

bool Conn::Impl::stillUsable() {
  // A server that ends a connection first says why (an error, taken as a
  // notice while no command runs) and then closes its end. Reading both
  // costs no round trip; libpq notices the end of the stream only on a
  // read after the data before it, hence the loop and the peek.
  for (int round = 0; round < 3; ++round) {
    if (broken || inFlight || terminated) return false;
    if (!PQconsumeInput(pg) || PQstatus(pg) != CONNECTION_OK) return false;
    if (PQisBusy(pg) || terminated || PQtransactionStatus(pg) != PQTRANS_IDLE) return false;
    char byte;
    ssize_t n = ::recv(PQsocket(pg), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return false;  // the server's end is closed
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    // More came in meanwhile: read it too.
  }
  return false;
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() = default;

async::Task<std::unique_ptr<Conn>> Conn::open(const ctx::Ctx& context, const std::string& conninfoRef) {
  ctx::Ctx c = context;
  std::string conninfo = conninfoRef;
  if (c && c->done()) throw Error(c->err());
  // An attempt without a deadline of its own still ends.
  ctx::Ctx limit = c && c->deadline() ? c : ctx::Context::withTimeout(c ? c : ctx::Context::background(), kConnectTimeout);
  auto exec = co_await asio::this_coro::executor;
  // libpq resolves the first host name inside PQconnectStart with a blocking
  // call.
  // The wait for it ends with the context all the same (a busy blocking
  // pool, a slow resolver); a connection that starts too late is closed.
  auto start = [conninfo] { return PQconnectStart(conninfo.c_str()); };
  auto discard = [](PGconn* late) {
    if (late) PQfinish(late);
  };
  std::optional<PGconn*> started = co_await async::offloadUntil(limit, start, discard);
  if (!started) throw Error(c && c->done() ? c->err() : "connect: timeout");
  PGconn* raw = *started;
  if (!raw) throw Error("out of memory");
  auto impl = std::make_unique<Impl>();
  impl->pg = raw;
  std::unique_ptr<Conn> conn(new Conn(std::move(impl)));
  Impl& d = *conn->impl_;
  if (PQstatus(raw) == CONNECTION_BAD) throw Error(connError(raw));
  PQsetNoticeReceiver(raw, &Impl::onNotice, &d);
  {
    Impl::Op op(d, exec);
    op.watch(limit);
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
      if (state == PGRES_POLLING_FAILED) throw Error(connError(raw));
      // Trying the next address or host replaces the socket.
      op.rebind();
      co_await op.wait(state == PGRES_POLLING_READING ? WaitType::wait_read : WaitType::wait_write);
      // Checked before polling: a wait that a context ended says nothing
      // about the socket, and libpq must only be polled once it is ready.
      if (limit->done()) throw Error(c && c->done() ? c->err() : "connect: timeout");
      state = PQconnectPoll(raw);
    }
    if (PQsetnonblocking(raw, 1) != 0) throw Error(connError(raw));
    if (!PQparameterStatus(raw, "in_hot_standby")) {
      op.rebind();
      Result r = d.finish(limit, co_await d.simple(op, limit, "SELECT pg_is_in_recovery()"));
      d.primaryAtConnect = r.rows() == 1 && !r.isNull(0, 0) && !r.boolean(0, 0);
    }
  }
  co_return conn;
}

async::Task<Result> Conn::exec(const ctx::Ctx& context, std::string_view sql, const Params& params) {
  ctx::Ctx c = context;
  Impl& d = *impl_;
  d.checkUsable(c);
  std::vector<const char*> values = paramValues(params);
  auto exec = co_await asio::this_coro::executor;
  Impl::Op op(d, exec);
  op.watch(c);
  co_await d.settle(op, c);
  d.checkUsable(c);
  for (int attempt = 0;; ++attempt) {
    const char* name = co_await d.statementFor(op, c, sql);
    d.effectsSent = true;
    if (!PQsendQueryPrepared(d.pg, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0)) {
      throw Error(connError(d.pg));
    }
    d.inFlight = true;
    co_await d.flush(op, c);
    OwnedResult res = co_await d.collect(op, c);
    // Prepared again and run once more, unless a transaction is open: the
    // error has aborted it and the caller must see that.
    if (d.dropIfStale(res.get(), sql) && attempt == 0 && PQtransactionStatus(d.pg) == PQTRANS_IDLE &&
        !(c && c->done())) {
      continue;
    }
    co_return d.finish(c, std::move(res));
  }
}

async::Task<void> Conn::execSimple(const ctx::Ctx& c, std::string_view sql) { co_await command(c, sql, true); }

async::Task<void> Conn::command(const ctx::Ctx& context, std::string_view sql, bool effects) {
  ctx::Ctx c = context;
  Impl& d = *impl_;
  d.checkUsable(c);
  std::string text(sql);
  auto exec = co_await asio::this_coro::executor;
  Impl::Op op(d, exec);
  op.watch(c);
  co_await d.settle(op, c);
  d.checkUsable(c);
  if (effects) d.effectsSent = true;
  OwnedResult res = co_await d.simple(op, c, text.c_str());
  // Only comments: the server answers with an empty query (or, from some
  // servers, nothing at all).
  if (!res || PQresultStatus(res.get()) == PGRES_EMPTY_QUERY) co_return;
  d.finish(c, std::move(res));
}

async::Task<Result> Conn::queryRow(const ctx::Ctx& c, std::string_view sql, const Params& params) {
  Result r = co_await exec(c, sql, params);
  if (r.rows() == 0) throw NoRows();
  co_return r;
}

bool Conn::healthy() const {
  return !impl_->broken && !impl_->inFlight && !impl_->terminated && PQstatus(impl_->pg) == CONNECTION_OK &&
         PQpipelineStatus(impl_->pg) == PQ_PIPELINE_OFF;
}

bool Conn::idleInTransaction() const { return PQtransactionStatus(impl_->pg) == PQTRANS_IDLE; }

bool Conn::isPrimary() const {
  const char* standby = PQparameterStatus(impl_->pg, "in_hot_standby");
  return standby ? std::strcmp(standby, "off") == 0 : impl_->primaryAtConnect;
}

}  // namespace quorvel::db
