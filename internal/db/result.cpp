/*
 * Turns libpq results into this layer's Result and Error values, and reads typed values back out
 * of a Result. resultOf checks a statement's status and, on failure, throws either the context's
 * reason (when the context has ended) or an Error built from the server's diagnostic fields.
 * Otherwise it passes ownership of the PGresult to Result. paramValues prepares parameters as C
 * strings, and the Result accessors map NULL to zero, false or empty. parseTimestamp reads the
 * server's ISO text into a UTC time point.
 */
#include "internal/db/db.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/db/pq_result.h"
#include "internal/text/ascii.h"

namespace quorvel::db {

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string connError(PGconn* conn) {
  // A null connection is worded as out of memory; an empty libpq message falls back to a generic
  // text.
  std::string msg = conn ? trimmed(PQerrorMessage(conn)) : "out of memory";
  return msg.empty() ? "connection failed" : msg;
}

namespace {

Error resultError(const PGresult* res) {
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* constraint = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
  std::string text;
  if (primary) {
    // With severity "ERROR", primary "duplicate key" and state "23505" this yields "ERROR:
    // duplicate key (SQLSTATE 23505)"; without a primary field, libpq's whole message is used
    // instead.
    text = std::string(severity ? severity : "ERROR") + ": " + primary;
    if (state) text += std::string(" (SQLSTATE ") + state + ")";
  } else {
    text = trimmed(PQresultErrorMessage(res));
  }
  return Error(text, state ? state : "", constraint ? constraint : "");
}

}  // namespace

bool isError(const PGresult* res) {
  auto status = PQresultStatus(res);
  // A nonfatal error result is refused as well, not passed on as rows.
  return status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE || status == PGRES_NONFATAL_ERROR;
}

Result resultOf(const ctx::Ctx& c, OwnedResult res) {
  if (isError(res.get())) {
    // A statement stopped by our own cancel reports the context's reason.
    if (c && c->done()) throw Error(c->err());
    throw resultError(res.get());
  }
  // Ownership of the PGresult moves to Result, so the OwnedResult no longer clears it.
  return Result(res.release());
}

std::vector<const char*> paramValues(const Params& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) {
    if (p.value() && p.value()->find('\0') != std::string::npos) {
      throw Error("ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)", "22021");
    }
    // The pointers point into params' own strings, so params must outlive the vector; a null
    // pointer sends SQL NULL.
    values.push_back(p.value() ? p.value()->c_str() : nullptr);
  }
  return values;
}

Param::Param(double v) {
  char buf[64];
  // 17 significant digits let the text convert back to the same double.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  value_ = buf;
}

Param bytea(std::string_view raw) {
  return Param("\\x" + text::hexEncode(raw));
}

long long Result::affected() const {
  if (!res_) return 0;
  const char* n = PQcmdTuples(res_.get());
  // PQcmdTuples gives "" for commands that report no count, which is read as 0.
  return (n && *n) ? std::atoll(n) : 0;
}

int Result::column(std::string_view name) const {
  int col = res_ ? PQfnumber(res_.get(), std::string(name).c_str()) : -1;
  if (col < 0) throw Error("no column " + std::string(name) + " in result");
  return col;
}

const int* Result::columns(const void* table, std::size_t n, NameAt name) const {
  // Lookups are cached per (table, n) pair, so repeated reads with the same name table resolve the
  // names only once.
  if (!lookups_) lookups_ = std::make_shared<std::vector<Lookup>>();
  for (const Lookup& l : *lookups_) {
    if (l.table == table && l.n == n) return l.columns.data();
  }
  std::vector<int> cols(n);
  for (std::size_t i = 0; i < n; ++i) cols[i] = column(name(table, i));
  // A moved vector keeps its buffer: the pointer stays good as more land.
  lookups_->push_back({table, n, std::move(cols)});
  return lookups_->back().columns.data();
}

std::string Result::str(int row, int col) const {
  return std::string(PQgetvalue(res_.get(), row, col), PQgetlength(res_.get(), row, col));
}

std::optional<std::string> Result::opt(int row, int col) const {
  if (isNull(row, col)) return std::nullopt;
  return str(row, col);
}

long long Result::i64(int row, int col) const {
  // NULL reads as 0, and so does text that atoll cannot parse.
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
  // Bytea text that cannot be unescaped yields an empty string, the same as NULL.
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
  // %*1[ T] accepts either a space or 'T' between date and time; %n records where the seconds end.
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
      // Digits past the ninth are skipped, and shorter fractions are padded, so ".5" becomes
      // 500000000 ns.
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
      // "+05:30" gives 19800 seconds; subtracting it from timegm's UTC reading yields the UTC
      // instant.
      offset = sign * (h * 3600L + m * 60L + sec);
    }
  }
  std::time_t t = timegm(&tm) - offset;
  return std::chrono::system_clock::from_time_t(t) + std::chrono::nanoseconds(nanos);
}

}  // namespace quorvel::db
