#include "internal/async/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Gates the tasks open for each other, so the order they end in is set by
// the test, not by timing: a task waits for its gate (if any), records that
// it ended, opens the next gate, then yields n or fails. A gate left shut
// gives way after 10 s and is recorded as such: tasks run one after another
// would leave one shut.
struct Gates {
  std::vector<std::unique_ptr<asio::steady_timer>> gate;
  std::vector<int> ended;
  int timedOut = 0;
};

Task<int> gated(std::shared_ptr<Gates> g, int n, int waitFor, int opens, bool fail) {
  if (waitFor >= 0) {
    boost::system::error_code ec;
    co_await g->gate[waitFor]->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) ++g->timedOut;
  }
  g->ended.push_back(n);
  if (opens >= 0) g->gate[opens]->cancel();
  if (fail) throw std::runtime_error("task " + std::to_string(n) + " failed");
  co_return n;
}

struct Step {
  int waitFor, opens;
  bool fail;
};

// Runs the steps through all() on a loop of its own; the values or the
// failure's text, and the gates as they were left.
std::pair<std::vector<int>, std::string> runSteps(const std::vector<Step>& steps, std::shared_ptr<Gates> g) {
  auto run = [&]() -> Task<std::vector<int>> {
    auto exec = co_await asio::this_coro::executor;
    for (std::size_t i = 0; i < steps.size(); ++i) g->gate.push_back(std::make_unique<asio::steady_timer>(exec, 10s));
    std::vector<Task<int>> tasks;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      tasks.push_back(gated(g, static_cast<int>(i) + 1, steps[i].waitFor, steps[i].opens, steps[i].fail));
    }
    co_return co_await all(std::move(tasks));
  };
  try {
    return {runBlocking(run()), ""};
  } catch (const std::exception& e) {
    return {{}, e.what()};
  }
}

TEST(All, RunsTogetherAndAnswersInTheirOrder) {
  // Task 3 opens task 2's gate, which opens task 1's: they end 3, 2, 1,
  // which only tasks running at once can do; the values keep the order the
  // tasks were given in.
  auto g = std::make_shared<Gates>();
  auto [values, failure] = runSteps({{0, -1, false}, {1, 0, false}, {-1, 1, false}}, g);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(g->ended, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(g->timedOut, 0);

  EXPECT_TRUE(runBlocking(all(std::vector<Task<int>>{})).empty());
}

TEST(All, AFailureWaitsForTheRestAndTheFirstInOrderIsRethrown) {
  // Task 3 fails first, then task 2; task 4 ends last. The failure is task
  // 2's, given only once every task has ended.
  auto g = std::make_shared<Gates>();
  auto [values, failure] = runSteps({{-1, -1, false}, {2, 3, true}, {-1, 2, true}, {3, -1, false}}, g);
  EXPECT_EQ(failure, "task 2 failed");
  EXPECT_EQ(g->ended, (std::vector<int>{1, 3, 2, 4}));
  EXPECT_EQ(g->timedOut, 0);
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
