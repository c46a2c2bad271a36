#pragma once
// A fresh database of its own on the throwaway cluster that `make test`
// starts (its admin connection string is in QUORVEL_TEST_PG); dropped at the
// end. Empty, or with the whole schema: a migrated one is a copy of a template
// migrated once per cluster and migration set, so a test does not pay for
// every migration before its first assertion.
#include <optional>
#include <string>

#include "internal/async/async.h"
#include "internal/db/db.h"

namespace quorvel::testsupport {

class TestDatabase {
 public:
  enum class Schema { Empty, Migrated };
  explicit TestDatabase(Schema schema = Schema::Empty);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // libpq key/value connection string of the new database.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // Runs SQL on the cluster's admin database (e.g. to look at sessions).
  static void adminExec(const std::string& sql);

 private:
  std::string name_;
  std::string url_;
};

// A TCP port on 127.0.0.1 whose connections complete (the kernel accepts
// them into the backlog) and then hear nothing: a database that hangs.
class HungDatabase {
 public:
  HungDatabase();
  ~HungDatabase();
  HungDatabase(const HungDatabase&) = delete;
  HungDatabase& operator=(const HungDatabase&) = delete;

  int port() const { return port_; }
  // libpq key/value connection string that points at it.
  std::string conninfo() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Pool::begin run to completion on the calling thread, for a test that holds
// a transaction across blocking steps: async::runBlocking cannot hand back a
// Tx itself, as it needs a result type it can construct empty.
inline db::Tx beginBlocking(db::Pool& pool, const ctx::Ctx& c) {
  auto begin = [](db::Pool& pool, ctx::Ctx c) -> async::Task<std::optional<db::Tx>> { co_return co_await pool.begin(c); };
  return std::move(*async::runBlocking(begin(pool, c)));
}
// The same on a connection the test keeps.
inline db::Tx beginBlocking(db::Conn& conn, const ctx::Ctx& c) {
  auto begin = [](db::Conn& conn, ctx::Ctx c) -> async::Task<std::optional<db::Tx>> {
    co_return co_await db::Tx::begin(conn, std::move(c));
  };
  return std::move(*async::runBlocking(begin(conn, c)));
}

}  // namespace quorvel::testsupport
