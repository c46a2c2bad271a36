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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/server.h"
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

// A slot is given by who holds what. Each case is a sequence of steps: "T x"
// starts job x of tenant T (a service of its own), "-x" lets job x's
// program end; after each, the jobs that then start, in order.
TEST(JobQueue, AFreeSlotGoesToTheTenantThatHoldsFewest) {
  struct Step {
    std::string act;
    std::vector<std::string> thenStarted;
  };
  struct Case {
    const char* name;
    std::size_t slots;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"the last free slot goes only to a tenant that holds none",
       4,
       {{"A a1", {"a1"}},
        {"A a2", {"a2"}},
        {"A a3", {}},  // A holds its half
        {"B b1", {"b1"}},
        {"B b2", {}},  // the last free one, and B holds one
        {"D d1", {"d1"}},  // a third tenant starts at once
        {"C c1", {}},  // every slot taken
        {"-a1", {"c1"}},  // C holds none: before A's next
        {"-c1", {}},  // the last free one again: A and B hold one each
        {"-d1", {"a3"}}}},  // then A and B in turn
      {"fewest held first",
       6,
       {{"A a1", {"a1"}},
        {"A a2", {"a2"}},
        {"A a3", {"a3"}},
        {"A a4", {}},
        {"B b1", {"b1"}},
        {"B b2", {"b2"}},
        {"B b3", {}},
        {"C c1", {"c1"}},
        {"C c2", {}},
        {"-a1", {}},  // the last free one: every waiting tenant holds some
        {"-b1", {"b3"}},  // A holds two, B and C one: B, first in turn of the two
        {"-b2", {"c2"}},  // A holds two, C one, though A's turn comes first
        {"-c1", {"a4"}}}},
      {"one slot shared in turn",
       1,
       {{"A a1", {"a1"}},
        {"A a2", {}},
        {"A a3", {}},
        {"B b1", {}},
        {"C c1", {}},
        {"-a1", {"a2"}},
        {"-a2", {"b1"}},
        {"-b1", {"c1"}},
        {"-c1", {"a3"}}}},
      {"at most half of the slots to one tenant",
       4,
       {{"A a1", {"a1"}},
        {"A a2", {"a2"}},
        {"A a3", {}},  // two slots free all the same
        {"B b1", {"b1"}},
        {"-a1", {"a3"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobQueue queue;
    auto logger = std::make_shared<log::Logger>([](std::string_view) {});
    GatedJobs jobs;
    std::vector<std::string> names;
    auto scenario = [&]() -> async::Task<void> {
      auto exec = co_await boost::asio::this_coro::executor;
      for (const Step& step : c.steps) {
        SCOPED_TRACE(step.act);
        const std::size_t seen = jobs.started.size(), running = queue.running(), waiting = queue.waiting();
        // A job asks when it starts and a program's end gives its slot on
        // under the queue's lock: the counts show when the queue decided.
        std::function<bool()> decided;
        if (step.act.starts_with("-")) {
          jobs.letGo(step.act.substr(1));
          decided = [&, running] { return queue.running() == running - 1 + step.thenStarted.size(); };
        } else {
          const std::string tenant = step.act.substr(0, step.act.find(' '));
          const std::string name = step.act.substr(step.act.find(' ') + 1);
          names.push_back(name);
          queue.launch(exec, logger, jobs.job(queue.enter(c.slots, JobKey{tenant, name}), name));
          decided = [&, running, waiting] {
            return queue.running() + queue.waiting() == running + waiting + 1 &&
                   queue.running() == running + step.thenStarted.size();
          };
        }
        const std::size_t want = seen + step.thenStarted.size();
        EXPECT_TRUE(co_await settle([&] { return decided() && jobs.started.size() == want; }))
            << "running " << queue.running() << ", waiting " << queue.waiting();
        EXPECT_EQ(std::vector<std::string>(jobs.started.begin() + static_cast<std::ptrdiff_t>(seen), jobs.started.end()),
                  step.thenStarted);
        if (::testing::Test::HasFailure()) break;
      }
      for (const std::string& name : names) jobs.letGo(name);
    };
    async::runBlocking(scenario());
    EXPECT_EQ(queue.running(), 0u);
    EXPECT_EQ(queue.waiting(), 0u);
  }
}

// A service waits once however often it is asked for: the newest request's
// job in the oldest one's place, ahead of the tenant's later jobs.
TEST(JobQueue, ServicesWaitOnceInTheirFirstPlace) {
  JobQueue queue;
  auto logger = std::make_shared<log::Logger>([](std::string_view) {});
  GatedJobs jobs;
  std::vector<bool> joined;
  auto scenario = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    auto start = [&](const std::string& service, const std::string& name) {
      JobTicket ticket = queue.enter(4, JobKey{"A", service});
      joined.push_back(ticket.joined());
      queue.launch(exec, logger, jobs.job(ticket, name));
    };
    for (const char* s : {"a1", "a2", "a3", "a4", "a5"}) start(s, s);
    for (int i = 0; i < 100; ++i) start("a3", "a3 again");
    EXPECT_TRUE(co_await settle([&] { return jobs.started.size() == 2 && jobs.superseded == 100; }));
    EXPECT_EQ(jobs.started, (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(queue.waiting(), 3u);  // a3 again, a4, a5
    for (const char* name : {"a1", "a2", "a3 again"}) {
      jobs.letGo(name);
      const std::size_t want = jobs.started.size() + 1;
      EXPECT_TRUE(co_await settle([&] { return jobs.started.size() == want; }));
    }
    EXPECT_EQ(jobs.started, (std::vector<std::string>{"a1", "a2", "a3 again", "a4", "a5"}));
    for (const char* name : {"a4", "a5"}) jobs.letGo(name);
  };
  async::runBlocking(scenario());
  EXPECT_EQ(std::count(jobs.started.begin(), jobs.started.end(), "a3"), 0) << "the replaced job ran";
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
// the deadline, at which their statements end too.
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

    const auto deadline = std::chrono::steady_clock::now() + c.grace;
    queue.interrupt(deadline);
    // A job that comes after the signal ends the same way.
    start("D", "d1", false);
    const bool all = queue.awaitJobs();
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ(all, !c.stubborn);
    EXPECT_EQ(stubbornTicket.statements()->done(), c.stubborn);
    if (c.stubborn) {
      EXPECT_GE(returned, deadline);
      EXPECT_LT(returned, deadline + 10s);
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

// One deadline for the whole shutdown, fixed as the signal comes: the jobs'
// statements end at the very deadline the listeners stop by, whenever the
// jobs are told, and awaitJobs waits no longer. A last write still owed
// then is named once, by awaitJobs; one made in time is not.
TEST(JobQueue, StatementsEndAtTheListenersDeadline) {
  JobQueue queue;
  auto logger = std::make_shared<log::Logger>([](std::string_view) {});
  boost::asio::io_context loop;
  auto work = boost::asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  using Clock = std::chrono::steady_clock;
  std::atomic<Clock::rep> statementEnded{0};
  std::atomic<int> cutOff{0}, asked{0};
  std::atomic<bool> hungSettled{true}, quickSettled{false};
  // Owes a write, then makes it: at once when interrupted (quick), or in a
  // statement only the deadline ends (a database that does not answer).
  auto job = [&](JobTicket ticket, bool hangs) -> async::Task<void> {
    ticket.owe([&] { ++cutOff; });
    ++asked;
    co_await async::sleepFor(ticket.stopping(), 60s);
    if (!hangs) {
      quickSettled = ticket.settle();
      co_return;
    }
    co_await async::sleepFor(ticket.statements(), 60s);
    statementEnded = Clock::now().time_since_epoch().count();
    hungSettled = ticket.settle();
  };
  queue.launch(loop.get_executor(), logger, job(queue.enter(2, JobKey{"A", "a1"}), true));
  queue.launch(loop.get_executor(), logger, job(queue.enter(2, JobKey{"B", "b1"}), false));
  for (int i = 0; i < 5000 && asked < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(asked, 2);

  api::ShutdownDeadline shutdown(1s);
  // What ServeContext hands the listeners' shutdown, looked at first.
  const ctx::Ctx listeners = shutdown.context();
  const Clock::time_point deadline = shutdown.at();
  ASSERT_EQ(listeners->deadline(), deadline);
  queue.interrupt(shutdown.at());
  // Whether the hung job has ended by then depends on who comes first at
  // the deadline: awaitJobs or the statement it ends.
  queue.awaitJobs();
  const Clock::time_point returned = Clock::now();
  EXPECT_TRUE(listeners->waitFor(10s));
  work.reset();
  runner.join();

  const Clock::time_point ended{Clock::duration(statementEnded.load())};
  EXPECT_GE(ended, deadline);
  EXPECT_LT(ended, deadline + 10s);
  EXPECT_GE(returned, deadline);
  EXPECT_LT(returned, deadline + 10s);
  EXPECT_EQ(cutOff, 1);
  EXPECT_FALSE(hungSettled) << "awaitJobs had named the write already";
  EXPECT_TRUE(quickSettled);
}

}  // namespace
}  // namespace quorvel::api::services
