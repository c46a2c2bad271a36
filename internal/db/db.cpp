#include "internal/db/db.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <regex>
#include <thread>
#include <unordered_map>

#include "internal/text/ascii.h"

namespace quorvel::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using WaitType = asio::posix::descriptor_base::wait_type;

// Cancel requests: how many threads may ever wait inside libpq's cancel at
// once, how many requests may queue for them, and how long a queued one
// stays worth sending.
constexpr int kCancelThreads = 2;
constexpr std::size_t kCancelQueue = 64;
constexpr auto kCancelStale = 3s;
// Connection attempts without a deadline of their own give up after this.
constexpr auto kConnectTimeout = 10s;
// How long the pool gives a transaction left open by a dropped lease to roll
// back before it closes the connection instead.
constexpr auto kRollbackTimeout = 5s;
// How long the longest waiting acquire may be passed over in favour of one
// on the loop that a returned connection is registered with.
constexpr auto kHandOverPatience = 5ms;
// A pipe takes at most this many outstanding statements, and none once the
// statement at its head has been running this long.
constexpr std::size_t kPipelineDepth = 8;
constexpr auto kPipelineStall = 1ms;
// Pause before another connection is tried when the server is a standby.
constexpr auto kStandbyRetry = 250ms;
// Statements kept prepared per connection; beyond it the least recently used
// is deallocated, so a caller that builds many distinct texts cannot grow
// the server's memory without bound.
constexpr std::size_t kStatementCacheSize = 512;

struct ResultFree {
  void operator()(PGresult* res) const { PQclear(res); }
};
using OwnedResult = std::unique_ptr<PGresult, ResultFree>;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string connError(PGconn* conn) {
  std::string msg = conn ? trimmed(PQerrorMessage(conn)) : "out of memory";
  return msg.empty() ? "connection failed" : msg;
}

Error resultError(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
  std::string text;
  if (primary) {
    text = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) text += std::string(" (SQLSTATE ") + state + ")";
  } else {
    text = trimmed(PQresultErrorMessage(res));
  }
  return Error(text, state ? state : "", constraint ? constraint : "");
}

bool fieldIs(const PGresult* res, int field, const char* want) {
  const char* v = PQresultErrorField(res, field);
  return v && std::strcmp(v, want) == 0;
}

bool isError(const PGresult* res) {
  auto status = PQresultStatus(res);
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
}

// A statement's outcome: its rows, or its error as the caller sees it.
Result resultOf(const ctx::Ctx& c, OwnedResult res) {
  if (isError(res.get())) {
    // A statement stopped by our own cancel reports the context's reason.
    if (c && c->done()) throw Error(c->err());
    throw resultError(res.get());
  }
  return Result(res.release());
}

// The parameters as libpq takes them. Text parameters travel as C strings:
// a NUL would silently cut the value short, so it is refused the way the
// server refuses NUL in text.
std::vector<const char*> paramValues(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (p.value() && p.value()->find('\0') != std::string::npos) {
      throw Error("ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)", "22021");
    }
    values.push_back(p.value() ? p.value()->c_str() : nullptr);
  }
  return values;
}

// The event loop an executor runs on, as a key to compare.
const void* loopOf(const asio::any_io_executor& exec) {
  return exec ? &asio::query(exec, asio::execution::context) : nullptr;
}

// The contexts that are never cancelled need no callback.
bool cancellable(const ctx::Ctx& c) { return c && c != ctx::Context::background(); }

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
  static CancelSender& instance() {
    static CancelSender* sender = new CancelSender();  // never destroyed: its threads live with the process
    return *sender;
  }

  // Takes ownership of cancel.
  void send(PGcancel* cancel) {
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

 private:
  struct Pending {
    PGcancel* cancel;
    std::chrono::steady_clock::time_point queued;
  };

  CancelSender() {
    for (int i = 0; i < kCancelThreads; ++i) std::thread([this] { run(); }).detach();
  }

  void run() {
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

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending> queue_;
};

}  // namespace

Param::Param(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  value_ = buf;
}

Param bytea(std::string_view raw) {
  return Param("\\x" + text::hexEncode(raw));
}

long long Result::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  return (n && *n) ? std::atoll(n) : 0;
}

int Result::column(std::string_view name) const {
  int col = res_ ? PQfnumber(res_.get(), std::string(name).c_str()) : -1;
  if (col < 0) throw Error("no column " + std::string(name) + " in result");
  return col;
}

std::string Result::str(int row, int col) const {
  return std::string(PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
}

std::optional<std::string> Result::opt(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return str(row, col);
}

long long Result::i64(int row, int col) const {
  return isNull(row, col) ? 0 : std::atoll(PQgetvalue(res_.get(), row, col));
}

double Result::f64(int row, int col) const {
  return isNull(row, col) ? 0 : std::strtod(PQgetvalue(res_.get(), row, col), nullptr);
}

bool Result::boolean(int row, int col) const {
  return !isNull(row, col) && PQgetvalue(res_.get(), row, col)[0] == 't';
}

std::string Result::bytes(int row, int col) const {
  if (isNull(row, col)) return {};
  size_t len = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(res_.get(), row, col)), &len);
  if (!raw) return {};
  std::string out(reinterpret_cast<char*>(raw), len);
  PQfreemem(raw);
  return out;
}

std::optional<std::chrono::system_clock::time_point> parseTimestamp(std::string_view text) {
  // "YYYY-MM-DD HH:MM:SS[.frac][+HH[:MM[:SS]]]" as the server writes ISO dates.
  std::tm tm{};
  int consumed = 0;
  std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  size_t pos = static_cast<size_t>(consumed);
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-' || s[pos] == 'Z')) {
    if (s[pos] != 'Z') {
      int sign = s[pos] == '-' ? -1 : 1;
      int h = 0, m = 0, sec = 0;
      std::sscanf(s.c_str() + pos + 1, "%2d:%2d:%2d", &h, &m, &sec);
      offset = sign * (h * 3600L + m * 60L + sec);
    }
  }
  std::time_t t = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t) + std::chrono::nanoseconds(nanos);
}

// ---- Conn -----------------------------------------------------------------

struct Conn::Impl {
  // What lets a context's cancel callback, on any thread, interrupt the
  // socket wait of the operation in progress. Callbacks may outlive the
  // operation that registered them, so they hold this by shared pointer and
  // act only while `current` is still their operation.
  struct Wake {
    std::mutex mu;
    std::uint64_t current = 0;  // the running operation; 0: none
    std::uint64_t last = 0;
    asio::any_io_executor exec;
    // exec's event loop, as the pool compares it with the caller's (a
    // pointer compare under the pool's lock); null while exec is empty.
    const void* loop = nullptr;
    // Registered with exec's event loop while an operation runs, and kept
    // there afterwards only when that loop is an I/O thread's (they live as
    // long as the process); a runBlocking loop may be gone by the next use.
    std::optional<asio::posix::stream_descriptor> socket;
  };

  // One operation (a command, or the connection attempt) on the executor of
  // the coroutine that runs it.
  class Op {
   public:
    Op(Impl& conn, asio::any_io_executor exec);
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

  ~Impl() {
    // Deregistered first: PQfinish closes the descriptor, and a number the
    // event loop still knows could come back as another connection's.
    if (wake->socket) {
      wake->socket->release();
      wake->socket.reset();
    }
    if (pg) PQfinish(pg);
  }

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

// ---- Pool -----------------------------------------------------------------

struct Pool::State : std::enable_shared_from_this<Pool::State> {
  // An acquire waiting for a connection. Whoever gives one back hands it
  // over directly (first come, first served) and resumes the waiter on its
  // own executor.
  struct Waiter {
    bool done = false;  // handed something, or told to stop; no longer queued
    std::unique_ptr<Conn> conn;
    bool slot = false;  // handed room for a new connection instead
    asio::any_io_executor exec;  // the waiting coroutine's
    const void* loop = nullptr;  // its event loop (loopOf(exec))
    std::chrono::steady_clock::time_point since;  // when it began to wait
    // Only ever moved as a pointer: Boost 1.81's any_completion_handler
    // move-assigns through its converting constructor, which wraps the
    // handler in itself without end.
    std::unique_ptr<asio::any_completion_handler<void()>> resume;
  };

  State(std::string conninfo, int maxConns) : conninfo(std::move(conninfo)), maxConns(maxConns) {}

  // Called with mu held.
  void wakeLocked(Waiter& w) {
    w.done = true;
    if (w.resume) {
      // Posted, never run here: the waiter takes this lock when it resumes.
      asio::post(w.exec, [resume = std::move(w.resume)]() mutable { std::move(*resume)(); });
    }
  }

  // Called with mu held: gives what just became free (a connection, or room
  // for one when conn is null) to the longest waiting acquire.
  bool handOverLocked(std::unique_ptr<Conn>& conn) {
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

  void drainedLocked() {
    --leased;
    if (leased == 0) drained.notify_all();
  }

  // Room for one connection that was not (or no longer is) used.
  void releaseSlot() {
    std::lock_guard lock(mu);
    std::unique_ptr<Conn> none;
    if (closed || !handOverLocked(none)) {
      --open;
      drainedLocked();
    }
  }

  // A leased connection comes back.
  void put(std::unique_ptr<Conn> conn) {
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

  static async::Task<void> rollBack(std::shared_ptr<State> st, std::unique_ptr<Conn> conn) {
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

  // The pool's own event loop, for rollbacks of connections given back:
  // whatever loop last used such a connection may already be gone (a
  // runBlocking loop) or stopped (shutdown), and there is no safe way to
  // tell from here.
  void startLoopLocked() {
    if (loopThread.joinable()) return;
    loop = std::make_unique<asio::io_context>(1);
    keepLoop.emplace(loop->get_executor());
    loopThread = std::thread([l = loop.get()] {
      async::markIoThread();
      l->run();
    });
  }

  // Lets the loop end once its rollbacks are done, and waits for that.
  void stopLoop() {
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

  // Parks the acquire until it is handed something, the pool closes, or c
  // ends (then it leaves the queue).
  static async::Task<void> waitTurn(std::shared_ptr<State> st, ctx::Ctx c, std::shared_ptr<Waiter> w) {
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

  std::unique_ptr<asio::io_context> loop;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepLoop;
  std::thread loopThread;
};

// ---- Pipes ----------------------------------------------------------------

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
    std::unique_ptr<asio::any_completion_handler<void()>> resume;
  };

  Pipe(std::shared_ptr<State> st, Lease lease, asio::any_io_executor exec)
      : st(std::move(st)), lease(std::move(lease)), d(*this->lease->impl_), loop(std::move(exec)), home(loopOf(loop)) {}

  // The pipes with statements outstanding, of every pool, on this thread.
  static std::vector<std::shared_ptr<Pipe>>& onThisThread() {
    thread_local std::vector<std::shared_ptr<Pipe>> pipes;
    return pipes;
  }

  // Runs one autocommit statement of pool on the caller's loop.
  static async::Task<Result> run(Pool& pool, ctx::Ctx c, std::string_view sql, const Params& params) {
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

  // A new pipe on a connection of the pool's, registered with exec's loop.
  static async::Task<std::shared_ptr<Pipe>> start(Pool& pool, const ctx::Ctx& c, asio::any_io_executor exec) {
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

  // Whether another statement may join: not closing, not too long, and the
  // statement at its head has not been running for long (a slow one would
  // hold up everything queued behind it).
  bool open(std::chrono::steady_clock::time_point now) const {
    return !closing && !tainted && queue.size() < kPipelineDepth && now - progress < kPipelineStall;
  }

  // Queues the statement and its sync point; the reader collects them.
  std::shared_ptr<Entry> send(std::string_view sql, const std::vector<const char*>& values) {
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

  // Until e is done, or c ends (then e is given up).
  async::Task<void> await(const ctx::Ctx& c, const std::shared_ptr<Entry>& e) {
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

  void complete(Entry& e) {
    e.done = true;
    if (e.resume) {
      asio::post(loop, [resume = std::move(e.resume)]() mutable { std::move(*resume)(); });
    }
  }

  // The caller of e left.
  void abandon(Entry& e) {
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

  // The connection failed: every waiting caller gets err.
  void fail(const Error& err) {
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

  // Hands out the results that libpq has, in order.
  void dispatch() {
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

  void finishEntry(Entry& e) {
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

  // Reads results until nothing is outstanding, then gives the connection back.
  static async::Task<void> read(std::shared_ptr<Pipe> p) {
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

  // Nothing outstanding (or the pipe given up): off this thread's list, and
  // the connection back to the pool, out of pipeline mode when it is sound.
  void retire() {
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

  std::shared_ptr<State> st;
  Lease lease;
  Conn::Impl& d;
  asio::any_io_executor loop;  // the event loop it belongs to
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

// ---- Connect --------------------------------------------------------------

ParsedURL parseURL(const std::string& url) {
  ParsedURL out;
  std::string rest = url;
  // The pool's own parameters are not libpq's: take them out before parsing.
  static const std::regex kPoolParam(R"((^|[?&\s])pool_([a-z_]+)=('(?:[^'\\]|\\.)*'|[^&\s]*))");
  std::smatch m;
  std::string cleaned;
  auto begin = rest.cbegin();
  while (std::regex_search(begin, rest.cend(), m, kPoolParam)) {
    cleaned.append(begin, m[0].first);
    cleaned += m[1].str() == "?" ? "?" : (m[1].str() == "&" ? "" : m[1].str());
    if (m[2].str() == "max_conns") {
      std::string v = m[3].str();
      if (!v.empty() && v.front() == '\'') v = v.substr(1, v.size() - 2);
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1) throw Error("cannot parse pool_max_conns: invalid value \"" + v + "\"");
      out.maxConns = static_cast<int>(n);
    }
    begin = m[0].second;
  }
  cleaned.append(begin, rest.cend());
  // Tidy what the removal left behind in a URL query ("?&a=b", trailing "?").
  for (std::string bad : {"?&", "&&"}) {
    for (auto p = cleaned.find(bad); p != std::string::npos; p = cleaned.find(bad)) cleaned.erase(p + 1, 1);
  }
  if (!cleaned.empty() && (cleaned.back() == '?' || cleaned.back() == '&')) cleaned.pop_back();
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cleaned.c_str(), &err);
  if (!opts) {
    std::string msg = err ? trimmed(err) : "invalid connection string";
    if (err) PQfreemem(err);
    throw Error(msg);
  }
  PQconninfoFree(opts);
  out.conninfo = cleaned;
  return out;
}

namespace {

async::Task<void> ping(PoolPtr pool, ctx::Ctx c) {
  Lease lease = co_await pool->acquire(c);
  co_await lease->execSimple(c, "-- ping");
}

}  // namespace

PoolPtr Connect(const ctx::Ctx& c, const std::string& url) {
  ParsedURL parsed;
  try {
    parsed = parseURL(url);
  } catch (const Error& e) {
    throw e.wrap("parse PostgreSQL URL: ");
  }
  auto pool = std::make_shared<Pool>(parsed.conninfo, parsed.maxConns > 0 ? parsed.maxConns : Pool::defaultMaxConns());
  try {
    async::runBlocking(ping(pool, c));
  } catch (const Error& e) {
    pool->close();
    throw e.wrap("ping: ");
  }
  return pool;
}

}  // namespace quorvel::db
