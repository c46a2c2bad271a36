#include "internal/db/db.h"

#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <thread>

#include "internal/text/ascii.h"

namespace quorvel::db {
namespace {

using namespace std::chrono_literals;

// How often a blocked call looks at its context.
constexpr auto kPollSlice = 50ms;
// How long a cancelled statement may take to come back before the connection
// is given up.
constexpr auto kCancelGrace = 2s;
// Connection attempts without a deadline of their own give up after this.
constexpr auto kConnectTimeout = 10s;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string connError(PGconn* conn) {
  std::string msg = conn ? trimmed(PQerrorMessage(conn)) : "out of memory";
  return msg.empty() ? "connection failed" : msg;
}

// Waits until the socket is ready for the direction or the slice passes.
void waitSocket(int fd, bool forWrite) {
  pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
  ::poll(&p, 1, static_cast<int>(kPollSlice.count()));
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

std::unique_ptr<Conn> Conn::open(const ctx::Ctx& c, const std::string& conninfo) {
  PGconn* raw = PQconnectStart(conninfo.c_str());
  if (!raw) throw Error("out of memory");
  std::unique_ptr<Conn> conn(new Conn(raw));
  if (PQstatus(raw) == CONNECTION_BAD) throw Error(connError(raw));
  auto giveUp = ctx::Clock::now() + kConnectTimeout;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) throw Error(connError(raw));
    if (c && c->done()) throw Error(c->err());
    if (ctx::Clock::now() > giveUp && !(c && c->deadline())) throw Error("connect: timeout");
    waitSocket(PQsocket(raw), state == PGRES_POLLING_WRITING);
    state = PQconnectPoll(raw);
  }
  if (PQsetnonblocking(raw, 0) != 0) throw Error(connError(raw));
  // Server notices ("... does not exist, skipping") are not errors; keep them
  // out of the process's output.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  return conn;
}

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

bool Conn::healthy() const { return !broken_ && PQstatus(conn_) == CONNECTION_OK; }

bool Conn::idleInTransaction() const { return PQtransactionStatus(conn_) == PQTRANS_IDLE; }

PGresult* Conn::await(const ctx::Ctx& c) {
  // Collect every result of the query; keep the last one (or the first error).
  bool cancelSent = false;
  ctx::Clock::time_point cancelAt{};
  PGresult* keep = nullptr;
  for (;;) {
    if (PQconsumeInput(conn_) == 0) {
      if (keep) PQclear(keep);
      throw Error(connError(conn_));
    }
    while (!PQisBusy(conn_)) {
      PGresult* res = PQgetResult(conn_);
      if (!res) return keep;
      auto status = PQresultStatus(res);
      if (keep && PQresultStatus(keep) == PGRES_FATAL_ERROR) {
        PQclear(res);  // the first error is the one to report
      } else {
        if (keep) PQclear(keep);
        keep = res;
      }
      if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
        PQclear(keep);
        throw Error("COPY is not supported");
      }
    }
    if (c && c->done()) {
      if (!cancelSent) {
        cancelSent = true;
        cancelAt = ctx::Clock::now();
        if (PGcancel* cancel = PQgetCancel(conn_)) {
          char err[256];
          PQcancel(cancel, err, sizeof err);
          PQfreeCancel(cancel);
        }
      } else if (ctx::Clock::now() - cancelAt > kCancelGrace) {
        // The server did not answer the cancel: drop the connection.
        if (keep) PQclear(keep);
        broken_ = true;  // the pool closes it instead of reusing it
        throw Error(c->err());
      }
    }
    waitSocket(PQsocket(conn_), false);
  }
}

Result Conn::finish(const ctx::Ctx& c, PGresult* res) {
  Result result(res);
  if (!res) throw Error(connError(conn_));
  auto status = PQresultStatus(res);
  if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR) {
    // A statement stopped by our own cancel reports the context's reason.
    if (c && c->done()) throw Error(c->err());
    throw resultError(res);
  }
  return result;
}

Result Conn::exec(const ctx::Ctx& c, std::string_view sql, const Params& params) {
  if (c && c->done()) throw Error(c->err());
  if (broken_) throw Error("conn closed");
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    // Text parameters travel as C strings: a NUL would silently cut the value
    // short. Refuse it the way the server refuses NUL in text.
    if (p.value() && p.value()->find('\0') != std::string::npos) {
      throw Error("ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)", "22021");
    }
    values.push_back(p.value() ? p.value()->c_str() : nullptr);
  }
  std::string text(sql);
  if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                         nullptr, 0)) {
    throw Error(connError(conn_));
  }
  return finish(c, await(c));
}

void Conn::execSimple(const ctx::Ctx& c, std::string_view sql) {
  if (c && c->done()) throw Error(c->err());
  if (broken_) throw Error("conn closed");
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) throw Error(connError(conn_));
  PGresult* res = await(c);
  if (!res) return;  // an empty query text (only comments) sends no result in some servers
  auto status = PQresultStatus(res);
  if (status == PGRES_EMPTY_QUERY) {
    PQclear(res);
    return;
  }
  finish(c, res);
}

Result Conn::queryRow(const ctx::Ctx& c, std::string_view sql, const Params& params) {
  Result r = exec(c, sql, params);
  if (r.rows() == 0) throw NoRows();
  return r;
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

Tx::Tx(Lease lease, ctx::Ctx c) : lease_(std::move(lease)), conn_(&*lease_), ctx_(std::move(c)) {
  conn_->exec(ctx_, "BEGIN");
}

Tx::Tx(Conn& conn, ctx::Ctx c) : conn_(&conn), ctx_(std::move(c)) { conn_->exec(ctx_, "BEGIN"); }

Tx::Tx(Tx&& other) noexcept
    : lease_(std::move(other.lease_)), conn_(other.conn_), ctx_(std::move(other.ctx_)), done_(other.done_) {
  other.done_ = true;
  other.conn_ = nullptr;
}

void Tx::commit() {
  if (done_) return;
  done_ = true;
  try {
    conn_->exec(ctx_, "COMMIT");
  } catch (const Error& e) {
    if (!e.sqlstate().empty()) throw;
    throw Error(std::string("commit in doubt: ") + e.what());
  }
}

Tx::~Tx() {
  if (done_ || !conn_) return;
  try {
    // The request's context may already be over; the rollback must still run.
    conn_->exec(ctx::Context::withTimeout(ctx::Context::background(), 5s), "ROLLBACK");
  } catch (...) {
    // The pool drops a connection left inside a transaction.
  }
}

// ---- Pool -----------------------------------------------------------------

int Pool::defaultMaxConns() {
  int n = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(10, 2 * n);
}

Pool::Pool(std::string conninfo, int maxConns) : conninfo_(std::move(conninfo)), maxConns_(maxConns) {}

Pool::~Pool() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

bool Pool::isPrimary(const ctx::Ctx& c, Conn& conn) {
  auto limited = ctx::Context::withTimeout(c ? c : ctx::Context::background(), 2s);
  try {
    Result r = conn.exec(limited, "SELECT pg_is_in_recovery()");
    return r.rows() == 1 && !r.isNull(0, 0) && !r.boolean(0, 0);
  } catch (const Error&) {
    return false;
  }
}

Lease Pool::acquire(const ctx::Ctx& c) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    bool fresh = false;
    {
      // Registered before the lock is taken: an already-cancelled context runs
      // the callback at once, and it takes the same lock.
      ctx::CancelGuard wake(c, [this] {
        std::lock_guard inner(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) throw Error("closed pool");
        if (c && c->done()) {
          // Pass on a give-back wake-up this waiter may have taken.
          cv_.notify_one();
          throw Error(c->err());
        }
        if (!idle_.empty()) {
          conn = std::move(idle_.back());
          idle_.pop_back();
          break;
        }
        if (open_ < maxConns_) {
          ++open_;
          fresh = true;
          break;
        }
        cv_.wait(lock);
      }
      ++leased_;
    }
    if (fresh) {
      try {
        conn = Conn::open(c, conninfo_);
      } catch (...) {
        std::lock_guard lock(mu_);
        --open_;
        --leased_;
        cv_.notify_all();
        throw;
      }
    }
    if (isPrimary(c, *conn)) return Lease(this, std::move(conn));
    conn.reset();
    {
      std::lock_guard lock(mu_);
      --open_;
      --leased_;
      cv_.notify_all();
    }
    if (c && c->done()) throw Error(c->err());
    // A standby or a failing server: try again shortly with a fresh connection.
    if (c) {
      c->waitFor(250ms);
    } else {
      std::this_thread::sleep_for(250ms);
    }
  }
}

void Pool::giveBack(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  --leased_;
  if (!closed_ && conn->healthy() && conn->idleInTransaction()) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
    conn.reset();
  }
  // One connection (or one free slot) came back: one waiter can use it.
  // close() waits on the same condition, so it is woken as well.
  if (closed_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

Result Pool::exec(const ctx::Ctx& c, std::string_view sql, const Params& params) {
  Lease lease = acquire(c);
  return lease->exec(c, sql, params);
}

Result Pool::queryRow(const ctx::Ctx& c, std::string_view sql, const Params& params) {
  Lease lease = acquire(c);
  return lease->queryRow(c, sql, params);
}

Tx Pool::begin(const ctx::Ctx& c) { return Tx(acquire(c), c); }

void Pool::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return leased_ == 0; });
  open_ -= static_cast<int>(idle_.size());
  idle_.clear();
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

PoolPtr Connect(const ctx::Ctx& c, const std::string& url) {
  ParsedURL parsed;
  try {
    parsed = parseURL(url);
  } catch (const Error& e) {
    throw e.wrap("parse PostgreSQL URL: ");
  }
  auto pool = std::make_shared<Pool>(parsed.conninfo, parsed.maxConns > 0 ? parsed.maxConns : Pool::defaultMaxConns());
  try {
    Lease lease = pool->acquire(c);
    lease->execSimple(c, "-- ping");
  } catch (const Error& e) {
    pool->close();
    throw e.wrap("ping: ");
  }
  return pool;
}

}  // namespace quorvel::db
