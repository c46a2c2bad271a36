// The names of backups: time stamps, restored slugs, and which file of a
// directory counts as a service's newest backup; the queue jobs wait in and
// how tenants share its slots.
#include "internal/api/services/backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/async/async.h"
#include "internal/log/logger.h"

namespace quorvel::api::services {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

TEST(BackupNames, TimeStampsAndRestoredNames) {
  const auto at = system_clock::time_point(std::chrono::seconds(1767323045)) + std::chrono::nanoseconds(7);
  EXPECT_EQ(backupTimeStamp(at), "20260102-030405.000000007");
  EXPECT_EQ(backupTimeStamp(system_clock::time_point(std::chrono::seconds(0))), "19700101-000000.000000000");
  EXPECT_EQ(restoredName("orders", system_clock::time_point(std::chrono::seconds(1700000123))), "orders-restore-123");
  EXPECT_EQ(restoredName("orders", system_clock::time_point(std::chrono::seconds(1700000000))), "orders-restore-0");
  EXPECT_EQ(restoredName("orders", system_clock::time_point(std::chrono::seconds(1700099999))),
            "orders-restore-99999");
}

class NewestBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quorvel-newest-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void file(const std::string& name, long mtime, const std::string& content = "x") {
    std::ofstream(dir_ / name) << content;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0);
  }
  fs::path dir_;
};

constexpr const char* kID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

TEST_F(NewestBackup, OnlyFinishedFilesOfTheIdCount) {
  const std::string id = kID;
  EXPECT_EQ(latestBackupFile(dir_.string(), id), "");
  EXPECT_EQ(latestBackupFile((dir_ / "missing").string(), id), "");
  file(id + "-20260101-000000.000000009.dump.partial", 3000);
  file(std::string(kOther) + "-20260101-000000.000000000.dump", 3000);
  fs::create_directories(dir_ / (id + "-x.dump"));
  EXPECT_EQ(latestBackupFile(dir_.string(), id), "");
  file(id + "-20260101-000000.000000002.dump", 1000);
  file(id + "-20260101-000000.000000001.dump", 2000);
  EXPECT_EQ(latestBackupFile(dir_.string(), id), (dir_ / (id + "-20260101-000000.000000001.dump")).string());
  // Equal times: the first by name.
  file(id + "-20260101-000000.000000000.dump", 2000);
  EXPECT_EQ(latestBackupFile(dir_.string(), id), (dir_ / (id + "-20260101-000000.000000000.dump")).string());
  // Empty files still count: only the name and the time choose.
  file(id + "-20260102-000000.000000000.dump", 5000, "");
  EXPECT_EQ(latestBackupFile(dir_.string(), id), (dir_ / (id + "-20260102-000000.000000000.dump")).string());
}

TEST_F(NewestBackup, CacheSnapshotsAnswerTheNameAlone) {
  const std::string id = kID;
  file(id + "-20260101-000000.000000000.rdb.partial", 9000);
  file(id + "-20260101-000000.000000000.dump", 9000);
  EXPECT_EQ(latestCacheBackup(dir_.string(), id), "");
  file(id + "-20260101-000000.000000001.rdb", 1000);
  file(id + "-20260101-000000.000000002.rdb", 1500);
  EXPECT_EQ(latestCacheBackup(dir_.string(), id), id + "-20260101-000000.000000002.rdb");
}

// A burst of jobs runs at most `limit` at a time, in the order they came,
// and every one of them runs.
TEST(JobQueue, RunsAFixedNumberAtOnceInArrivalOrder) {
  JobQueue queue;
  std::vector<std::string> logged;
  auto logger = std::make_shared<log::Logger>([&](std::string_view line) { logged.emplace_back(line); });
  std::vector<int> started;
  int running = 0, most = 0, finished = 0;
  // Each job holds its slot across a turn of the loop, so the others are
  // started while it runs.
  auto job = [&](int n) -> async::Task<void> {
    started.push_back(n);
    most = std::max(most, ++running);
    co_await async::sleepFor(ctx::Context::background(), std::chrono::milliseconds(1));
    --running;
    if (n == 3) throw std::runtime_error("a failed job frees its slot too");
    ++finished;
  };
  auto burst = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    for (int n = 0; n < 12; ++n) {
      // Each of its own tenant: arrival order is the tenants' turns.
      const std::string tag = std::to_string(n);
      queue.start(2, exec, logger, JobKey{"tenant " + tag, "service " + tag}, job(n));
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

  // Jobs still waiting when the process ends never start.
  started.clear();
  auto dropped = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    for (int n = 0; n < 5; ++n) queue.start(1, exec, logger, JobKey{"tenant", "service " + std::to_string(n)}, job(n));
    queue.dropWaiting();
  };
  async::runBlocking(dropped());
  EXPECT_EQ(started, std::vector<int>{0});
}

// Jobs that run until the test lets each go by name.
class GatedJobs {
 public:
  async::Task<void> job(std::string name) {
    started.push_back(name);
    const ctx::Ctx gate = gateOf(name);
    // Bounded, so a job the test never lets go still ends the test.
    co_await async::sleepFor(gate, std::chrono::seconds(30));
  }
  void letGo(const std::string& name) { gateOf(name)->cancel(); }
  std::vector<std::string> started;

 private:
  ctx::Ctx gateOf(const std::string& name) {
    ctx::Ctx& gate = gates_[name];
    if (!gate) gate = ctx::Context::withCancel(ctx::Context::background());
    return gate;
  }
  std::map<std::string, ctx::Ctx> gates_;
};

// Turns of the loop until done() holds, at most a few seconds' worth. done
// captures by reference only: nothing of it needs destroying.
template <class Done>
async::Task<bool> settle(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) co_await async::sleepFor(ctx::Context::background(), std::chrono::milliseconds(1));
  co_return done();
}

// Four slots, two for any one tenant. A tenant whose jobs hang holds only
// its share; a service waits once however often it is asked for, the
// newest request's job in the oldest one's place; and a free slot goes to
// the tenants in turn, skipping one that already holds its share.
TEST(JobQueue, TenantsShareTheSlotsAndServicesWaitOnce) {
  JobQueue queue;
  auto logger = std::make_shared<log::Logger>([](std::string_view) {});
  GatedJobs jobs;
  std::vector<bool> queued;
  auto scenario = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    auto start = [&](const std::string& tenant, const std::string& service, const std::string& name) {
      queued.push_back(queue.start(4, exec, logger, JobKey{tenant, service}, jobs.job(name)));
    };
    for (const char* s : {"a1", "a2", "a3", "a4", "a5"}) start("A", s, s);
    // Asked for again and again while it waits: still one job, the newest.
    for (int i = 0; i < 100; ++i) start("A", "a3", "a3 again");
    for (const char* s : {"b1", "b2", "b3"}) start("B", s, s);
    start("C", "c1", "c1");
    EXPECT_TRUE(co_await settle([&] { return jobs.started.size() == 4; }));
    EXPECT_EQ(jobs.started, (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
    EXPECT_EQ(queue.running(), 4u);
    EXPECT_EQ(queue.waiting(), 5u);  // a3 a4 a5, b3, c1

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
  EXPECT_EQ(jobs.started.size(), 9u);
  // Queued anew, except the hundred repeats of a waiting service.
  EXPECT_EQ(std::count(queued.begin(), queued.end(), false), 100);
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
}  // namespace quorvel::api::services
