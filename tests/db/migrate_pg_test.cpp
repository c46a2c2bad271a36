/*
 * Runs against a real PostgreSQL test database. It covers Connect's error texts and URL parsing,
 * the pool's parameters, NULLs, bytea, server errors and transactions, and cancellation of a
 * running statement. It then covers Migrate: which embedded files it applies and in what order,
 * that a failing file leaves nothing behind, that concurrent runs apply each file once, and
 * cancellation while waiting for its lock. Most checks read schema_migrations through the applied
 * helper. The last test checks that migrated test databases are independent copies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "tests/support/pg.h"

namespace quorvel::db {
namespace {

using async::runBlocking;

using namespace std::chrono_literals;
using embed::File;

ctx::Ctx bg() { return ctx::Context::background(); }

// Returns the recorded migration names in name order; the table must already exist, so this is not
// used on an empty database.
std::vector<std::string> applied(Pool& pool) {
  auto r = runBlocking(pool.exec(bg(), "SELECT name FROM schema_migrations ORDER BY name"));
  std::vector<std::string> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(r.str(i, 0));
  return out;
}

TEST(Connect, ErrorTexts) {
  try {
    // An unknown keyword makes the parse fail before any connection attempt, with the prefix
    // "parse PostgreSQL URL: ".
    Connect(bg(), "host=127.0.0.1 bogus_option=1");
    FAIL() << "expected a parse error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("parse PostgreSQL URL: ", 0), 0u) << e.what();
  }
  try {
    // Nothing listens on port 1.
    Connect(ctx::Context::withTimeout(bg(), 5s), "postgres://u:p@127.0.0.1:1/db?connect_timeout=2");
    FAIL() << "expected a ping error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ping: ", 0), 0u) << e.what();
  }
}

TEST(Connect, PoolParametersAreTakenOut) {
  // pool_max_conns is read into maxConns and removed from conninfo, and other parameters stay.
  // "?sslmode=disable&pool_max_conns=7" keeps "?sslmode=disable", and a lone pool_max_conns drops
  // the "?" as well. The keyword form is parsed the same way, and a non-numeric count throws
  // Error.
  auto p = parseURL("postgres://u:p@localhost:5432/db?sslmode=disable&pool_max_conns=7");
  EXPECT_EQ(p.maxConns, 7);
  EXPECT_EQ(p.conninfo, "postgres://u:p@localhost:5432/db?sslmode=disable");
  p = parseURL("postgres://u:p@localhost/db?pool_max_conns=3");
  EXPECT_EQ(p.conninfo, "postgres://u:p@localhost/db");
  p = parseURL("host=localhost pool_max_conns=5 dbname=x");
  EXPECT_EQ(p.maxConns, 5);
  EXPECT_THROW(parseURL("postgres://h/db?pool_max_conns=zero"), Error);
}

TEST(Pool, ParametersNullsErrorsAndTransactions) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url());
  runBlocking(pool->exec(bg(), "CREATE TABLE t (id int PRIMARY KEY, note text, raw bytea)"));
  // The three parameters are an int, std::nullopt bound as NULL, and bytea holding a NUL and a
  // 0xff byte.
  runBlocking(pool->exec(bg(), "INSERT INTO t VALUES ($1, $2, $3)", {1, std::nullopt, bytea(std::string("\0\xff", 2))}));
  auto r = runBlocking(pool->queryRow(bg(), "SELECT id, note, raw FROM t WHERE id = $1", {1}));
  EXPECT_EQ(r.i64(0, "id"), 1);
  EXPECT_FALSE(r.opt(0, "note"));
  EXPECT_EQ(r.bytes(0, "raw"), std::string("\0\xff", 2));
  // A SQL injection attempt stays a value.
  runBlocking(pool->exec(bg(), "INSERT INTO t VALUES ($1, $2)", {2, "x'); DROP TABLE t; --"}));
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT note FROM t WHERE id = 2")).str(0, 0), "x'); DROP TABLE t; --");

  try {
    // Inserting id 1 again surfaces the server's SQLSTATE 23505 and the constraint name through
    // Error.
    runBlocking(pool->exec(bg(), "INSERT INTO t VALUES ($1)", {1}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate(), "23505");
    EXPECT_EQ(e.constraint(), "t_pkey");
    EXPECT_TRUE(e.isUniqueViolation());
  }
  // queryRow on an empty result throws NoRows and does not return an empty Result.
  EXPECT_THROW(runBlocking(pool->queryRow(bg(), "SELECT 1 FROM t WHERE id = 99")), NoRows);
  // A NUL inside a text value is refused, never silently cut short.
  try {
    // The NUL is refused with 22021, and the count that follows shows no row was written.
    runBlocking(pool->exec(bg(), "INSERT INTO t VALUES ($1, $2)", {5, std::string("Acme\0 Evil", 10)}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.sqlstate(), "22021");
  }
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM t WHERE id = 5")).i64(0, 0), 0);

  {
    // The Tx is destroyed without a commit, so row 3 is rolled back; only row 4 is counted below.
    Tx tx = testsupport::beginBlocking(*pool, bg());
    runBlocking(tx.exec("INSERT INTO t VALUES (3)"));
  }  // rolled back
  {
    Tx tx = testsupport::beginBlocking(*pool, bg());
    runBlocking(tx.exec("INSERT INTO t VALUES (4)"));
    runBlocking(tx.commit());
  }
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM t WHERE id IN (3, 4)")).i64(0, 0), 1);
}

TEST(Pool, CancellationStopsABlockedStatement) {
  testsupport::TestDatabase tdb;
  // One connection: what serves afterwards is the cancelled one or its
  // replacement.
  auto pool = Connect(bg(), tdb.url() + " pool_max_conns=1");
  auto c = ctx::Context::withTimeout(bg(), 200ms);
  auto start = std::chrono::steady_clock::now();
  try {
    // The 200 ms deadline ends the 30 s sleep, and the error text is exactly kDeadlineExceeded.
    runBlocking(pool->exec(c, "SELECT pg_sleep(30)"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), ctx::kDeadlineExceeded);
  }
  // The deadline, the cancel request and at most the grace for its answer:
  // far from the statement's own 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The pool still serves afterwards, and the server stopped the statement:
  // the cancel request goes out in the background after the caller got its
  // error, so it may take a moment.
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT 41 + 1")).i64(0, 0), 42);
  // Counts server sessions still actively running that exact sleep. The loop polls every 20 ms for
  // up to 15 s, because the server-side cancel arrives asynchronously.
  auto running = [&] {
    return runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)' "
                                            "AND state = 'active'"))
        .i64(0, 0);
  };
  long long still = running();
  for (auto until = std::chrono::steady_clock::now() + 15s; still != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    still = running();
  }
  EXPECT_EQ(still, 0);
}

TEST(Migrate, AppliesOnceInNameOrder) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url());
  // The files are listed out of order. The expectation below shows that only .sql files directly
  // under migrations/ are applied: sub/, .txt and other/ are skipped. Empty and comment-only files
  // are still recorded as applied.
  std::vector<File> files = {
      {"migrations/0002_two.sql", "INSERT INTO log VALUES ('two'); -- trailing comment\nINSERT INTO log VALUES ('two-b');\n"},
      {"migrations/0001_one.sql", "-- creates the log\nCREATE TABLE log (what text);\nINSERT INTO log VALUES ('one')"},
      {"migrations/0003_empty.sql", "\n\n"},
      {"migrations/0004_comments.sql", "-- nothing here\n-- at all\n"},
      {"migrations/sub/0000_nested.sql", "SELECT broken syntax here;"},
      {"migrations/0005_readme.txt", "not sql;"},
      {"other/0000_x.sql", "SELECT broken syntax here;"},
  };
  Migrate(bg(), *pool, files);
  EXPECT_EQ(applied(*pool), (std::vector<std::string>{"0001_one.sql", "0002_two.sql", "0003_empty.sql", "0004_comments.sql"}));
  auto r = runBlocking(pool->exec(bg(), "SELECT what FROM log ORDER BY what"));
  // Three rows: 'one', 'two' and 'two-b', so both statements of 0002 ran.
  ASSERT_EQ(r.rows(), 3);
  // Kept as text to show later that the second run did not re-record the earlier files.
  auto before = runBlocking(pool->queryRow(bg(), "SELECT max(applied_at)::text FROM schema_migrations")).str(0, 0);

  // A second run applies nothing; a late file that sorts first is applied.
  files.push_back({"migrations/0000_late.sql", "INSERT INTO log VALUES ('late');"});
  runBlocking(pool->exec(bg(), "CREATE TABLE IF NOT EXISTS log (what text)"));
  Migrate(bg(), *pool, files);
  // 3 + 1: the late file that sorts before 0001 was applied, and no earlier file ran again.
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM log")).i64(0, 0), 4);
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT max(applied_at)::text FROM schema_migrations WHERE name <> '0000_late.sql'")).str(0, 0),
            before);
}

TEST(Migrate, FailingFileLeavesNothingAndRunsAgainWhole) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url());
  std::vector<File> files = {
      {"migrations/0001_ok.sql", "CREATE TABLE a (x int);"},
      {"migrations/0002_bad.sql", "CREATE TABLE b (x int);\nINSERT INTO missing VALUES (1);\nCREATE TABLE c (x int);"},
  };
  try {
    Migrate(bg(), *pool, files);
    FAIL();
  } catch (const Error& e) {
    // The error names the file, gives the server message with its SQLSTATE, and quotes only the
    // failing statement.
    EXPECT_EQ(std::string(e.what()),
              "migration 0002_bad.sql: ERROR: relation \"missing\" does not exist (SQLSTATE 42P01)\nstatement:\n"
              "INSERT INTO missing VALUES (1);");
    EXPECT_EQ(e.sqlstate(), "42P01");
  }
  // 0001 stays recorded while 0002 is neither recorded nor half applied: table b, created before
  // the failing statement, is gone.
  EXPECT_EQ(applied(*pool), std::vector<std::string>{"0001_ok.sql"});
  // Nothing of the failed file stayed behind.
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM pg_tables WHERE tablename = 'b'")).i64(0, 0), 0);
  runBlocking(pool->exec(bg(), "CREATE TABLE missing (x int)"));
  // With the missing table in place, the rerun applies 0002 from its first statement.
  Migrate(bg(), *pool, files);
  EXPECT_EQ(applied(*pool), (std::vector<std::string>{"0001_ok.sql", "0002_bad.sql"}));
}

TEST(Migrate, ConcurrentRunsApplyEachFileOnce) {
  testsupport::TestDatabase tdb;
  std::vector<File> files = {
      {"migrations/0001_t.sql", "CREATE TABLE t (x int);\nSELECT pg_sleep(0.3);"},
      {"migrations/0002_i.sql", "INSERT INTO t VALUES (1);"},
  };
  // Each run uses its own pool, so the two runs share nothing but the server.
  auto run = [&] {
    auto pool = Connect(bg(), tdb.url());
    Migrate(bg(), *pool, files);
    pool->close();
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  a.get();
  b.get();
  auto pool = Connect(bg(), tdb.url());
  // One row means 0002's insert ran once, though both runs called Migrate.
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM t")).i64(0, 0), 1);
  EXPECT_EQ(applied(*pool).size(), 2u);
}

TEST(Migrate, CancelWhileWaitingForTheLock) {
  testsupport::TestDatabase tdb;
  auto holder = Connect(bg(), tdb.url());
  Lease held = runBlocking(holder->acquire(bg()));
  // A second pool holds an advisory lock on a leased connection, so the Migrate below waits for
  // it.
  runBlocking(held->exec(bg(), "SELECT pg_advisory_lock(5330508)"));

  auto pool = Connect(bg(), tdb.url());
  auto c = ctx::Context::withCancel(bg());
  // Cancelled once the migration waits for the lock, not before.
  std::thread canceller([&] {
    // True once any advisory lock in this database waits ungranted; polled every 10 ms for up to
    // 30 s, then the cancel is sent regardless.
    auto waits = [&] {
      return runBlocking(holder->queryRow(bg(), "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                                                  "WHERE l.locktype = 'advisory' AND NOT l.granted "
                                                  "AND d.datname = current_database()"))
                 .i64(0, 0) > 0;
    };
    for (auto until = std::chrono::steady_clock::now() + 30s; !waits() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    c->cancel();
  });
  try {
    // Even with no files, Migrate waits for its lock, and the cancel ends that wait with the text
    // shown.
    Migrate(c, *pool, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "advisory lock: context canceled");
  }
  canceller.join();
}

// A migrated test database is a copy of a template built once: it must carry
// every migration of this build (a template left from other migration files
// would pass tests against a schema the server never has) and nothing another
// copy wrote.
TEST(TestDatabase, MigratedCopiesHoldTheCurrentSchemaEachOnItsOwn) {
  std::vector<std::string> want;
  // The expected names are every embedded migration with the "migrations/" prefix removed, sorted
  // as applied returns them.
  for (const File& f : embed::migrationFiles()) want.push_back(f.name.substr(std::string("migrations/").size()));
  std::sort(want.begin(), want.end());

  testsupport::TestDatabase first{testsupport::TestDatabase::Schema::Migrated};
  testsupport::TestDatabase second{testsupport::TestDatabase::Schema::Migrated};
  auto a = Connect(bg(), first.url());
  auto b = Connect(bg(), second.url());
  EXPECT_EQ(applied(*a), want);
  // The row is written only into the first copy, and the count below proves the second copy never
  // sees it.
  runBlocking(a->exec(bg(), "INSERT INTO clusters (id, datacenter_id, slug, name, status) "
                            "SELECT gen_random_uuid(), id, 'only-here', 'only-here', 'active' FROM datacenters LIMIT 1"));
  EXPECT_EQ(runBlocking(b->queryRow(bg(), "SELECT count(*) FROM clusters WHERE slug = 'only-here'")).i64(0, 0), 0);
  EXPECT_EQ(applied(*b), want);

  // An empty one is still empty.
  testsupport::TestDatabase empty;
  auto e = Connect(bg(), empty.url());
  // A database made without the Migrated schema has no schema_migrations table at all.
  EXPECT_TRUE(runBlocking(e->queryRow(bg(), "SELECT to_regclass('schema_migrations') IS NULL")).boolean(0, 0));
}

}  // namespace
}  // namespace quorvel::db
