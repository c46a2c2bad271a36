#include "internal/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quorvel::async {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(Offload, RunsOffTheLoopAndResumesOnIt) {
  // Blocking work must leave the loop free: a timer on the same one-thread
  // loop keeps firing while the work sleeps.
  asio::io_context loop(1);
  std::thread::id loopThread, workThread, resumedOn;
  std::atomic<int> ticks = 0;
  bool done = false;
  asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        loopThread = std::this_thread::get_id();
        int v = co_await offload([&] {
          workThread = std::this_thread::get_id();
          // Returns once the loop has ticked a few times meanwhile (bounded,
          // so that a loop held by this work fails the test).
          for (auto until = std::chrono::steady_clock::now() + 30s;
               ticks < 5 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
          }
          return 42;
        });
        resumedOn = std::this_thread::get_id();
        EXPECT_EQ(v, 42);
        done = true;
      },
      asio::detached);
  asio::co_spawn(
      loop,
      [&]() -> Task<void> {
        asio::steady_timer t(loop);
        while (!done) {
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      asio::detached);
  loop.run();
  EXPECT_NE(workThread, loopThread);
  EXPECT_EQ(resumedOn, loopThread);
  EXPECT_GE(ticks, 5);
}

TEST(Offload, CarriesExceptionsAndVoid) {
  EXPECT_THROW(runBlocking(offload([]() -> int { throw std::runtime_error("boom"); })), std::runtime_error);
  std::atomic<bool> ran{false};
  runBlocking(offload([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(SleepFor, EndsEarlyWhenTheContextEnds) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> cancelAfter;  // none: never; negative: before the wait
    bool expect;
  };
  const Case cases[] = {{"runs out", std::nullopt, true}, {"cancelled while waiting", 50ms, false},
                        {"cancelled before", -1ms, false}};
  for (const auto& tc : cases) {
    auto c = ctx::Context::withCancel(ctx::Context::background());
    auto wait = tc.expect ? 30ms : 30s;
    if (tc.cancelAfter && *tc.cancelAfter < 0ms) c->cancel();
    std::thread canceller;
    if (tc.cancelAfter && *tc.cancelAfter >= 0ms) canceller = std::thread([c, d = *tc.cancelAfter] {
      std::this_thread::sleep_for(d);
      c->cancel();
    });
    auto started = std::chrono::steady_clock::now();
    bool slept = runBlocking(sleepFor(c, wait));
    auto took = std::chrono::steady_clock::now() - started;
    c->cancel();
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(slept, tc.expect) << tc.name;
    EXPECT_LT(took, 5s) << tc.name;
  }
}

TEST(SleepFor, DeadlineEndsTheWait) {
  auto c = ctx::Context::withTimeout(ctx::Context::background(), 50ms);
  EXPECT_FALSE(runBlocking(sleepFor(c, 30s)));
  EXPECT_EQ(c->err(), ctx::kDeadlineExceeded);
}

TEST(FireDeadlinesOn, TheThreadsLoopEndsItsContextsAtTheirDeadlines) {
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  std::promise<std::pair<std::string, std::thread::id>> fired;
  std::thread::id loopThread;
  ctx::Ctx kept;
  std::thread t([&] {
    loopThread = std::this_thread::get_id();
    fireDeadlinesOn(loop);
    // Dropped long before its deadline: withdrawn.
    ctx::Context::withTimeout(ctx::Context::background(), 10ms);
    kept = ctx::Context::withTimeout(ctx::Context::background(), 50ms);
    kept->onCancel([&, c = kept.get()] { fired.set_value({c->err(), std::this_thread::get_id()}); });
    loop.run_for(2s);
  });
  auto fut = fired.get_future();
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  auto [err, on] = fut.get();
  EXPECT_EQ(err, ctx::kDeadlineExceeded);
  EXPECT_EQ(on, loopThread);
  work.reset();
  loop.stop();
  t.join();
  kept.reset();
}

TEST(RunBlocking, RefusedOnAnIoThread) {
  std::thread t([] {
    markIoThread();
    EXPECT_THROW(runBlocking(sleepFor(nullptr, 1ms)), std::logic_error);
  });
  t.join();
}

}  // namespace
}  // namespace quorvel::async
