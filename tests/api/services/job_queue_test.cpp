// The queue backup and restore jobs share: how many programs run at once,
// how tenants share the slots and in which order they are served, that a
// job waiting for something else holds no slot, and how a shutdown ends
// the jobs and bounds their last writes.
#include "internal/api/services/job_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/async/async.h"
#include "internal/log/logger.h"

namespace quorvel::api::services {
namespace {

using namespace std::chrono_literals;

// Turns of the loop until done() holds, at most a few seconds' worth. done
// captures by reference only: nothing of it needs destroying.
template <class Done>
async::Task<bool> settle(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) co_await async::sleepFor(ctx::Context::background(), 1ms);
  co_return done();
}

// A burst of jobs runs at most `limit` programs at a time, in the order the
// jobs came, and every one of them runs.
TEST(JobQueue, RunsAFixedNumberAtOnceInArrivalOrder) {
  JobQueue queue;
  std::vector<std::string> logged;
  auto logger = std::make_shared<log::Logger>([&](std::string_view line) { logged.emplace_back(line); });
  std::vector<int> started;
  int running = 0, most = 0, finished = 0;
  // Each job holds its slot across a turn of the loop, so the others ask
  // while it runs.
  auto job = [&](JobTicket ticket, int n) -> async::Task<void> {
    std::optional<JobTicket::Slot> slot = co_await ticket.slot(ticket.budget(30s));
    if (!slot) co_return;
    started.push_back(n);
    most = std::max(most, ++running);
    co_await async::sleepFor(ctx::Context::background(), 1ms);
    --running;
    if (n == 3) throw std::runtime_error("a failed job frees its slot too");
    ++finished;
  };
  auto burst = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    for (int n = 0; n < 12; ++n) {
      // Each of its own tenant: arrival order is the tenants' turns.
      const std::string tag = std::to_string(n);
      JobTicket ticket = queue.enter(2, JobKey{"tenant " + tag, "service " + tag});
      queue.launch(exec, logger, job(ticket, n));
    }
    EXPECT_EQ(queue.running(), 2u);
    EXPECT_EQ(queue.waiting(), 10u);
  };
  async::runBlocking(burst());  // returns once every job has ended
  std::vector<int> order(12);
  for (int n = 0; n < 12; ++n) order[n] = n;
  EXPECT_EQ(started, order);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(finished, 11);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("a failed job frees its slot too"), std::string::npos) << logged[0];
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

// Jobs that run their "program" (hold a slot) until the test lets each go
// by name. A job may first wait for something else (a restore's VM) until
// the test lets "<name> ready" go, holding no slot meanwhile.
class GatedJobs {
 public:
  async::Task<void> job(JobTicket ticket, std::string name, bool waitsFirst = false) {
    if (waitsFirst) co_await async::sleepFor(gateOf(name + " ready"), 30s);
    std::optional<JobTicket::Slot> slot = co_await ticket.slot(ticket.budget(60s));
    if (!slot) {
      if (ticket.superseded()) ++superseded;
      if (ticket.interrupted()) interrupted.push_back(name);
      co_return;
    }
    started.push_back(name);
    // Bounded, so a job the test never lets go still ends the test.
    co_await async::sleepFor(gateOf(name), 30s);
    if (ticket.interrupted()) interrupted.push_back(name);
  }
  void letGo(const std::string& name) { gateOf(name)->cancel(); }
  std::vector<std::string> started;
  std::vector<std::string> interrupted;
  int superseded = 0;

 private:
  ctx::Ctx gateOf(const std::string& name) {
    ctx::Ctx& gate = gates_[name];
    if (!gate) gate = ctx::Context::withCancel(ctx::Context::background());
    return gate;
  }
  std::map<std::string, ctx::Ctx> gates_;
};

// Four slots, two for any one tenant. A tenant whose jobs hang holds only
// its share; a service waits once however often it is asked for, the
// newest request's job in the oldest one's place; and a free slot goes to
// the tenants in turn, skipping one that already holds its share.
TEST(JobQueue, TenantsShareTheSlotsAndServicesWaitOnce) {
  JobQueue queue;
  auto logger = std::make_shared<log::Logger>([](std::string_view) {});
  GatedJobs jobs;
  std::vector<bool> joined;
  auto scenario = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    auto start = [&](const std::string& tenant, const std::string& service, const std::string& name) {
      JobTicket ticket = queue.enter(4, JobKey{tenant, service});
      joined.push_back(ticket.joined());
      queue.launch(exec, logger, jobs.job(ticket, name));
    };
    for (const char* s : {"a1", "a2", "a3", "a4", "a5"}) start("A", s, s);
    // Asked for again and again while it waits: still one job, the newest.
    for (int i = 0; i < 100; ++i) start("A", "a3", "a3 again");
    for (const char* s : {"b1", "b2", "b3"}) start("B", s, s);
    start("C", "c1", "c1");
    EXPECT_TRUE(co_await settle([&] { return jobs.started.size() == 4 && jobs.superseded == 100; }));
    EXPECT_EQ(jobs.started, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
    EXPECT_EQ(queue.running(), 4u);
    EXPECT_EQ(queue.waiting(), 5u);  // a3 again, a4, a5, b3, c1

    struct Step {
      const char* letGo;
      std::vector<std::string> thenStarted;
    } steps[] = {
        // A holds its share: B's own next job takes B's slot.
        {"b1", {"b3"}},
        // A's turn, then C's before A's again.
        {"a1", {"a3 again"}},
        {"a2", {"c1"}},
        {"b2", {"a4"}},
        // A holds its share again and nobody else waits: the slot stays free.
        {"b3", {}},
        {"a3 again", {"a5"}},
    };
    std::size_t seen = jobs.started.size();
    for (const Step& step : steps) {
      SCOPED_TRACE(step.letGo);
      const std::size_t runningBefore = queue.running();
      jobs.letGo(step.letGo);
      const std::size_t want = seen + step.thenStarted.size();
      EXPECT_TRUE(co_await settle([&] {
        return jobs.started.size() == want && queue.running() == runningBefore - 1 + step.thenStarted.size();
      }));
      EXPECT_EQ(std::vector<std::string>(jobs.started.begin() + static_cast<std::ptrdiff_t>(seen), jobs.started.end()),
                step.thenStarted);
      seen = jobs.started.size();
    }
    EXPECT_EQ(queue.waiting(), 0u);
    for (const char* name : {"a4", "a5", "c1"}) jobs.letGo(name);
  };
  async::runBlocking(scenario());
  EXPECT_EQ(std::count(jobs.started.begin(), jobs.started.end(), "a3"), 0) << "the replaced job ran";
  EXPECT_EQ(std::count(jobs.started.begin(), jobs.started.end(), "a3 again"), 1);
  EXPECT_EQ(jobs.started.size(), 9u);
  // Queued anew, except the hundred repeats of a waiting service.
  EXPECT_EQ(std::count(joined.begin(), joined.end(), true), 100);
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

// A slot is held only while a program runs. One slot: tenant A's restore
// waits for its VM without one, so tenant B's backup runs at once; when
// A's VM comes, A asks and waits for B's run. And a job that asks again
// keeps the place it came with: A's job that came first is served before
// A's job that came later but asked first.
TEST(JobQueue, WaitsHoldNoSlotAndKeepTheirPlace) {
  JobQueue queue;
  auto logger = std::make_shared<log::Logger>([](std::string_view) {});
  GatedJobs jobs;
  auto scenario = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    auto start = [&](const std::string& tenant, const std::string& name, bool waitsFirst) {
      queue.launch(exec, logger, jobs.job(queue.enter(1, JobKey{tenant, name}), name, waitsFirst));
    };
    start("A", "a restore", true);
    start("B", "b backup", false);
    EXPECT_EQ(jobs.started, std::vector<std::string>{"b backup"});
    EXPECT_EQ(queue.running(), 1u);
    EXPECT_EQ(queue.waiting(), 0u);

    // The VM is there: A's pg_restore waits for B's pg_dump, and runs after it.
    jobs.letGo("a restore ready");
    EXPECT_TRUE(co_await settle([&] { return queue.waiting() == 1; }));
    EXPECT_EQ(jobs.started.size(), 1u);
    jobs.letGo("b backup");
    EXPECT_TRUE(co_await settle([&] { return jobs.started.size() == 2; }));
    EXPECT_EQ(jobs.started.back(), "a restore");

    // A's later job asks while A's restore runs; A's earlier one (waiting
    // for its VM) asks after it, and is served first all the same.
    start("A", "a early", true);
    start("A", "a late", false);
    jobs.letGo("a early ready");
    EXPECT_TRUE(co_await settle([&] { return queue.waiting() == 2; }));
    jobs.letGo("a restore");
    EXPECT_TRUE(co_await settle([&] { return jobs.started.size() == 3; }));
    EXPECT_EQ(jobs.started.back(), "a early");
    jobs.letGo("a early");
    EXPECT_TRUE(co_await settle([&] { return jobs.started.size() == 4; }));
    EXPECT_EQ(jobs.started.back(), "a late");
    jobs.letGo("a late");
  };
  async::runBlocking(scenario());
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

// A shutdown ends every wait and program at once, slots or not, and so for
// jobs that come later; awaitJobs waits for the jobs to end, no longer than
// the grace, after which their statements end too.
TEST(JobQueue, ShutdownInterruptsTheJobsAndBoundsTheirLastWrites) {
  struct Case {
    const char* name;
    bool stubborn;  // one job does not end when interrupted
    std::chrono::milliseconds grace;
  };
  // The grace is long where the jobs must end within it, short where one
  // is to outlive it.
  for (const Case& c : {Case{"every job ends", false, 20s}, Case{"a job outlives the grace", true, 300ms}}) {
    SCOPED_TRACE(c.name);
    JobQueue queue;
    auto logger = std::make_shared<log::Logger>([](std::string_view) {});
    boost::asio::io_context loop;
    auto work = boost::asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    const ctx::Ctx stubbornGate = ctx::Context::withCancel(ctx::Context::background());
    std::atomic<int> ran{0}, interrupted{0}, ended{0};
    // Asks for one slot and holds it "running a program" within its budget.
    auto job = [&](JobTicket ticket, bool waitsFirst) -> async::Task<void> {
      const ctx::Ctx budget = ticket.budget(60s);
      if (waitsFirst) co_await async::sleepFor(budget, 60s);
      std::optional<JobTicket::Slot> slot = co_await ticket.slot(budget);
      if (slot) {
        ++ran;
        co_await async::sleepFor(budget, 60s);
      }
      if (ticket.interrupted()) ++interrupted;
      ++ended;
    };
    auto stubborn = [&](JobTicket) -> async::Task<void> {
      co_await async::sleepFor(stubbornGate, 60s);
      ++ended;
    };
    auto start = [&](const std::string& tenant, const std::string& service, bool waitsFirst) {
      JobTicket ticket = queue.enter(2, JobKey{tenant, service});
      queue.launch(loop.get_executor(), logger, job(ticket, waitsFirst));
    };
    // Two programs running, one job in line, one waiting for its VM.
    start("A", "a1", false);
    start("B", "b1", false);
    start("A", "a2", false);
    start("A", "a3", true);
    JobTicket stubbornTicket = queue.enter(2, JobKey{"C", "c1"});
    if (c.stubborn) queue.launch(loop.get_executor(), logger, stubborn(stubbornTicket));
    for (int i = 0; i < 5000 && (ran < 2 || queue.waiting() < 1); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ran, 2);
    ASSERT_EQ(queue.waiting(), 1u);

    const auto interruptedAt = std::chrono::steady_clock::now();
    queue.interrupt(c.grace);
    // A job that comes after the signal ends the same way.
    start("D", "d1", false);
    const bool all = queue.awaitJobs();
    const auto waited = std::chrono::steady_clock::now() - interruptedAt;
    EXPECT_EQ(all, !c.stubborn);
    EXPECT_EQ(stubbornTicket.statements()->done(), c.stubborn);
    if (c.stubborn) {
      EXPECT_GE(waited, c.grace);
      EXPECT_LT(waited, c.grace + 10s);
    }
    stubbornGate->cancel();
    work.reset();
    runner.join();
    EXPECT_EQ(ran, 2) << "no program starts once the process is told to stop";
    EXPECT_EQ(interrupted, 5);
    EXPECT_EQ(ended, c.stubborn ? 6 : 5);
    EXPECT_EQ(queue.running(), 0u);
    EXPECT_EQ(queue.waiting(), 0u);
  }
}

}  // namespace
}  // namespace quorvel::api::services
