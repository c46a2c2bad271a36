/*
 * Turns a PostgreSQL URL or conninfo string into a pool. parseURL strips every pool_ parameter,
 * reads pool_max_conns, repairs the query separators the removal leaves, and validates the rest
 * with libpq's parser. Connect builds a Pool from the result and pings the server once through a
 * lease before returning it.
 */
#include "internal/db/db.h"

#include <cstdlib>
#include <regex>

#include "internal/db/pq_result.h"

namespace quorvel::db {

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
    // A removed "?" is kept so the next parameter still opens the query:
    // "db?pool_max_conns=5&sslmode=require" becomes "db?&sslmode=require", which the tidy loop
    // below turns into "db?sslmode=require".
    cleaned += m[1].str() == "?" ? "?" : (m[1].str() == "&" ? "" : m[1].str());
    if (m[2].str() == "max_conns") {
      std::string v = m[3].str();
      // A quoted value loses its surrounding quotes before it is parsed as a number.
      if (!v.empty() && v.front() == '\'') v = v.substr(1, v.size() - 2);
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      // Empty values, trailing non-digits, zero and negatives are all refused.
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
  // The parsed options only validate the string; the cleaned text itself is what the pool keeps.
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
  // A maxConns of 0 means no pool_max_conns was given.
  auto pool = std::make_shared<Pool>(parsed.conninfo, parsed.maxConns > 0 ? parsed.maxConns : Pool::defaultMaxConns());
  try {
    async::runBlocking(ping(pool, c));
  } catch (const Error& e) {
    // The pool is closed before the error propagates, so its connections do not outlive the failed
    // Connect.
    pool->close();
    throw e.wrap("ping: ");
  }
  return pool;
}

}  // namespace quorvel::db
