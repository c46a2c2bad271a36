// Start-up and shutdown of the real binary, seen from outside.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/exchange.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

TEST(Startup, ProductionRefusesBadConfigurationBeforeTouchingTheDatabase) {
  // A database address that only notes who calls: nobody may.
  int port = 0;
  const int listener = testsupport::listenLoopback(8, port, "database stand-in");
  ServerProcess proc(std::map<std::string, std::string>{
      {"QUORVEL_ENV", "prod"}, {"DATABASE_URL", "postgres://u:p@127.0.0.1:" + std::to_string(port) + "/none"}});
  auto status = proc.waitExit(testsupport::kServerStartLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  pollfd called{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&called, 1, 0), 0) << "the server dialled its database";
  ::close(listener);
  // The exit can be seen before the reader has taken the last line from the pipe.
  ASSERT_TRUE(proc.waitForRecord("refusing to start", 2s));
  auto lines = proc.stdoutLines();
  ASSERT_EQ(lines.size(), 1u);
  std::regex want(
      R"re(^\{"time":"[^"]+","level":"ERROR","msg":"refusing to start","err":"QUORVEL_ENV=prod requires BOOTSTRAP_API_KEY"\}$)re");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
}

TEST(Startup, UnreachableDatabase) {
  ServerProcess proc(std::map<std::string, std::string>{{"DATABASE_URL", "postgres://u:p@127.0.0.1:1/none?connect_timeout=2"}});
  auto status = proc.waitExit(testsupport::kServerStartLimit);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto rec = proc.waitForRecord("db connect", 1s);
  ASSERT_TRUE(rec) << proc.stderrText();
  EXPECT_EQ(rec->value("err", "").rfind("ping: ", 0), 0u) << rec->dump();
}

TEST(Startup, InterruptWhileWaitingForTheMigrationLock) {
  testsupport::TestDatabase tdb;
  PGconn* holder = PQconnectdb(tdb.url().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  PQclear(PQexec(holder, "SELECT pg_advisory_lock(5330508)"));

  auto env = testsupport::ListenerPorts().env(tdb.url());
  ServerProcess proc(env);
  // The server waits for the lock held here.
  auto waiting = [&] {
    PGresult* res = PQexec(holder,
                           "SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = l.database "
                           "WHERE l.locktype = 'advisory' AND NOT l.granted AND d.datname = current_database()");
    const bool found = PQresultStatus(res) == PGRES_TUPLES_OK && std::string(PQgetvalue(res, 0, 0)) != "0";
    PQclear(res);
    return found;
  };
  ASSERT_TRUE(testsupport::eventually(waiting, 30s)) << proc.stderrText();
  proc.signal(SIGINT);
  auto status = proc.waitExit(10s);
  PQfinish(holder);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto rec = proc.waitForRecord("migrate", 1s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->value("err", "").rfind("advisory lock: ", 0), 0u) << rec->dump();
}

TEST(Startup, MigratesAFreshDatabaseAndStopsCleanlyOnTerminate) {
  testsupport::TestDatabase tdb;
  auto env = testsupport::ListenerPorts().env(tdb.url());
  ServerProcess proc(env);
  ASSERT_TRUE(proc.waitForRecord("control plane listening", testsupport::kServerStartLimit)) << proc.stderrText();
  proc.signal(SIGTERM);
  auto status = proc.waitExit(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << proc.stderrText();

  // A second start applies nothing new.
  PGconn* conn = PQconnectdb(tdb.url().c_str());
  PGresult* before = PQexec(conn, "SELECT count(*), max(applied_at)::text FROM schema_migrations");
  std::string count = PQgetvalue(before, 0, 0), last = PQgetvalue(before, 0, 1);
  PQclear(before);
  EXPECT_NE(count, "0");
  ServerProcess again(env);
  ASSERT_TRUE(again.waitForRecord("control plane listening", testsupport::kServerStartLimit)) << again.stderrText();
  again.signal(SIGINT);
  EXPECT_EQ(again.waitExit(15s), 0);
  PGresult* after = PQexec(conn, "SELECT count(*), max(applied_at)::text FROM schema_migrations");
  EXPECT_EQ(count, PQgetvalue(after, 0, 0));
  EXPECT_EQ(last, PQgetvalue(after, 0, 1));
  PQclear(after);
  PQfinish(conn);
}

}  // namespace
}  // namespace quorvel
