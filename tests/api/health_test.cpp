// The health probe against a database that accepts connections and never
// answers: every probe gives up on its own two-second limit, whatever the
// others are doing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/async/async.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/http/mux.h"
#include "internal/log/logger.h"
#include "tests/support/pg.h"

namespace quorvel::api {
namespace {

TEST(Healthz, ConcurrentProbesOfAHungDatabaseEachGiveUpInTime) {
  testsupport::HungDatabase hung;
  std::mutex mu;
  std::vector<std::string> records;
  auto logger = std::make_shared<log::Logger>([&](std::string_view line) {
    std::lock_guard lock(mu);
    records.emplace_back(line);
  });
  config::Config cfg = config::FromEnv([](const std::string&) { return std::optional<std::string>(); });
  auto server = Server::New(std::make_shared<db::Pool>(hung.conninfo(), 2), logger, cfg);
  http::ServeMux pub, internal;
  server->Routes(pub, internal);

  constexpr int kProbes = 5;
  struct Probe {
    http::Request r;
    http::Response w;
    std::chrono::steady_clock::duration took{};
    bool done = false;
  };
  std::vector<Probe> probes(kProbes);
  boost::asio::io_context loop(1);
  for (Probe& p : probes) {
    p.r.method = "GET";
    p.r.path = p.r.rawPath = p.r.target = "/healthz";
    p.r.host = "localhost";
    p.r.remoteAddr = "192.0.2.1:40000";
    p.r.ctx = ctx::Context::background();
    auto probe = [](http::ServeMux& mux, Probe& p) -> async::Task<void> {
      auto started = std::chrono::steady_clock::now();
      co_await mux.serve(p.w, p.r);
      p.took = std::chrono::steady_clock::now() - started;
      p.done = true;
    };
    boost::asio::co_spawn(loop, probe(pub, p), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a probe threw";
    });
  }
  loop.run();

  // Each ends at its own limit, bounded on both sides from it: the database
  // never answers, so nothing ends a probe sooner, and one that waited for
  // the others' connections would take twice as long.
  constexpr auto kPingLimit = std::chrono::seconds(2);
  for (const Probe& p : probes) {
    ASSERT_TRUE(p.done);
    EXPECT_EQ(p.w.status, 503);
    EXPECT_EQ(p.w.body, "db down");
    EXPECT_GE(p.took, kPingLimit - std::chrono::milliseconds(50));
    EXPECT_LT(p.took, kPingLimit + std::chrono::milliseconds(1500));
  }
  int failures = 0;
  for (const std::string& line : records) {
    if (line.find(R"("msg":"healthz: db ping failed")") != std::string::npos) ++failures;
  }
  EXPECT_EQ(failures, kProbes);
}

}  // namespace
}  // namespace quorvel::api
