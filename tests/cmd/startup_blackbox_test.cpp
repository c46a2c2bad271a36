// Start-up and shutdown of the real binary, seen from outside.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

TEST(Startup, ProductionRefusesBadConfigurationBeforeTouchingTheDatabase) {
  // The database is a socket that only listens: a connection attempt would
  // wait in its queue, so an empty queue after the exit shows that the
  // refusal came first.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "postgres://u:p@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/none";
  ServerProcess proc(std::map<std::string, std::string>{{"QUORVEL_ENV", "prod"}, {"DATABASE_URL", url}});
  auto status = proc.waitExit(5s);
  const int attempt = ::accept(listener, nullptr, nullptr);
  if (attempt >= 0) ::close(attempt);
  ::close(listener);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_LT(attempt, 0) << "the database was reached before the refusal";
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
  auto status = proc.waitExit(15s);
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
  // Still waiting after a while: the lock is held elsewhere.
  EXPECT_FALSE(proc.waitExit(1s));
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
  ASSERT_TRUE(proc.waitForRecord("control plane listening", 20s)) << proc.stderrText();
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
  ASSERT_TRUE(again.waitForRecord("control plane listening", 20s)) << again.stderrText();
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
