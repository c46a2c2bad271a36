// The server under many connections and under requests that wait on the
// database, seen from outside: neither costs it a thread, and requests held
// up by a stalled database are all answered once it moves again.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "tests/support/exchange.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/relay.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Exchange;
using testsupport::outcomes;
using testsupport::pump;
using testsupport::ServerProcess;
using testsupport::startMany;
using testsupport::threadCount;

// Few connections, so that requests queue for them as they would in a busy
// production server, and the pool is full after a short warm-up.
constexpr int kPoolConns = 8;

// The test database's connection string, sent through the relay instead.
std::string throughRelay(const std::string& url, int relayPort) {
  int upstream = 0;
  return testsupport::throughRelay(url, relayPort, upstream) + " pool_max_conns=" + std::to_string(kPoolConns);
}

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    // A thousand client sockets here and as many accepted ones in the
    // server (which inherits the limit) exceed the usual soft limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    tdb_ = std::make_unique<testsupport::TestDatabase>(testsupport::TestDatabase::Schema::Migrated);
    relay_ = std::make_unique<testsupport::PausableRelay>(testsupport::portOf(tdb_->url()));
    const std::string proxied = throughRelay(tdb_->url(), relay_->port());
    testsupport::ListenerPorts ports;
    port_ = ports.pub;
    // Production: no cache of API keys, so every GET /v1/me reads the
    // database.
    auto env = ports.productionEnv(proxied);
    proc_ = std::make_unique<ServerProcess>(env);
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports));
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Threads once a few requests have started whatever the server starts
  // lazily (its database pool among them), so later growth is the load's.
  long settledThreads() { return testsupport::settledThreadCount(proc_->pid()); }

  std::unique_ptr<testsupport::TestDatabase> tdb_;
  std::unique_ptr<testsupport::PausableRelay> relay_;
  std::unique_ptr<ServerProcess> proc_;
  int port_ = 0;
};

TEST_F(Load, IdleKeepAliveConnectionsCostNoThreads) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(testsupport::httpRequest("GET", url("/version")).status, 200);
  const long before = settledThreads();

  auto idle = startMany(1000, port_, "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  pump(idle, Clock::now() + 60s);
  const auto answered = std::count_if(idle.begin(), idle.end(), [](const Exchange& x) {
    return x.done && x.error.empty() && x.status == 200;
  });
  ASSERT_EQ(answered, 1000) << outcomes(idle);
  // Every connection is now open and idle.
  EXPECT_LE(settledThreads(), before) << "threads before the connections: " << before;

  // The server still takes new work beside them.
  EXPECT_EQ(testsupport::httpRequest("GET", url("/version")).status, 200);
}

TEST_F(Load, RequestsWaitingOnAStalledDatabaseHoldNoThreadsAndAreAnsweredAfter) {
  auto signup = testsupport::httpRequest(
      "POST", url("/v1/signup"), {{"Content-Type", "application/json"}},
      R"({"name":"Load","email":"load@example.com","password":"correct horse battery"})");
  ASSERT_EQ(signup.status, 201) << signup.body;
  const std::string tenantID = signup.json().value("id", "");
  const std::string request = "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              signup.json().value("api_key", "") + "\r\n\r\n";

  // Twice the pool at once, so every pooled connection is open before the
  // count is taken.
  auto warm = startMany(2 * kPoolConns, port_, request);
  pump(warm, Clock::now() + 30s);
  for (const auto& x : warm) ASSERT_EQ(x.status, 200) << outcomes(warm);
  const long before = settledThreads();

  relay_->pause();
  const auto paused = Clock::now();
  auto waiting = startMany(400, port_, request);
  pump(waiting, paused + 2s);
  EXPECT_LE(threadCount(proc_->pid()), before)
      << "threads before the stall: " << before << "; answers so far: " << outcomes(waiting);

  // A stall of 3 s is well inside any request deadline: nothing may fail.
  pump(waiting, paused + 3s);
  relay_->resume();
  pump(waiting, Clock::now() + 60s);
  const auto ok = std::count_if(waiting.begin(), waiting.end(), [&](const Exchange& x) {
    return x.done && x.error.empty() && x.status == 200 &&
           nlohmann::json::parse(x.body, nullptr, false).value("id", "") == tenantID;
  });
  EXPECT_EQ(ok, 400) << outcomes(waiting);

  // Served as before: new connections, and the waiting ones kept alive.
  auto after = startMany(2 * kPoolConns, port_, request);
  pump(after, Clock::now() + 30s);
  for (const auto& x : after) EXPECT_EQ(x.status, 200) << outcomes(after);
  waiting.resize(10);
  for (auto& x : waiting) ASSERT_TRUE(x.again(request));
  pump(waiting, Clock::now() + 30s);
  for (const auto& x : waiting) EXPECT_EQ(x.status, 200) << outcomes(waiting);
}

}  // namespace
}  // namespace quorvel
