// The backup and restore jobs inside the process, with scripted stand-ins
// for pg_dump, pg_restore and valkey-cli first on PATH, short waits and a
// fixed clock: retries, published and abandoned files, rows, events and log
// records, and where the password goes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/services/backups.h"
#include "internal/async/async.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "internal/proc/proc.h"
#include "tests/support/pg.h"
#include "tests/support/files.h"
#include "tests/support/sql_worker.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::SqlWorker;
using namespace std::chrono_literals;

// The password handed to every job; the tests check that it reaches the scripted programs only
// through their environment and that it never appears in any captured log line.
constexpr const char* kPassword = "s3cret-Pw-not-for-argv";
// 2026-01-02 03:04:05.000000007 UTC.
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)) + std::chrono::nanoseconds(7);
// kNow formatted as the stamp the jobs put in file names, down to the seven nanoseconds the fixed
// clock adds, so every published or abandoned name is known in advance.
constexpr const char* kStamp = "20260102-030405.000000007";
// The error text a restore that a shutdown ended writes into its row; both shutdown tests compare
// the row's error column with it.
constexpr const char* kInterruptedRestore = "restore failed: interrupted by shutdown";

// Binary mode keeps the script bytes exact; the temporary stream is closed and flushed before the
// permissions change, and executable gives the owner rwx and the group r-x so the shell can exec
// the scripted programs.
void writeFile(const fs::path& p, const std::string& text, bool executable = false) {
  std::ofstream(p, std::ios::binary) << text;
  if (executable) fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Sorted so tests compare against an exact vector whatever order the directory yields; a missing
// directory gives an empty list, so "nothing published" holds whether or not the job created it.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a migrated database, a pool on it, a root named after the process and the test,
// scripted programs first on PATH, a sink that keeps every log line, and one JobQueue shared by
// all its jobs.
class BackupJobsPg : public ::testing::Test {
 protected:
  // The pool connects to the migrated test database; the root is removed before use, so files left
  // by an earlier run of the same test cannot be counted.
  void SetUp() override {
    pool_ = db::Connect(ctx::Context::background(), tdb_.url());
    root_ = fs::temp_directory_path() / ("quorvel-backups-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(bin());
    // Each stand-in counts its runs, keeps its argv and environment per
    // run, then does what the test's script for it says ($n: the run).
    for (const char* program : {"pg_dump", "pg_restore", "valkey-cli"}) {
      // Each script bumps its own .count file, writes one argument per line to argv.n and its
      // environment to env.n, then sources the test's .script, which therefore sees $n and the
      // original positional arguments.
      writeFile(bin() / program,
                std::string("#!/bin/sh\nd=") + bin().string() + "\np=" + program +
                    "\nn=$(cat \"$d/$p.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n >\"$d/$p.count\"\n"
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$d/$p.argv.$n\"\n"
                    "env >\"$d/$p.env.$n\"\n. \"$d/$p.script\"\n",
                true);
    }
    // Saved before prepending, so the real PATH can be put back and the jobs, which run the
    // programs by name, find the scripts first.
    oldPath_ = std::getenv("PATH");
    ::setenv("PATH", (bin().string() + ":" + oldPath_).c_str(), 1);
  }
  // PATH goes back before the root is removed, so later tests never resolve programs into a
  // deleted directory.
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(root_);
  }

  fs::path bin() const { return root_ / "bin"; }
  // The backup directory passed to every job; the tests list it and check the modes of the
  // directory and the files in it.
  fs::path dir() const { return root_ / "backups" / "db"; }
  // Only the next runs see a new body, because each run sources the .script file afresh.
  void script(const std::string& program, const std::string& body) { writeFile(bin() / (program + ".script"), body); }
  // A program that never ran has no .count file and reads as zero runs; stoi ignores the newline
  // that echo wrote.
  int runs(const std::string& program) {
    std::string n = readFile(bin() / (program + ".count"));
    return n.empty() ? 0 : std::stoi(n);
  }

  // A job of its own service in the fixture's queue, unless key names one.
  api::services::JobEnv env(std::size_t slots = 1, std::optional<api::services::JobKey> key = std::nullopt) {
    // Short retry and VM-poll waits keep the retries quick, and the fixed clock makes file names
    // end in kStamp.
    api::services::JobTiming timing;
    timing.retryWait = 10ms;
    timing.vmPoll = 10ms;
    timing.now = [] { return kNow; };
    // Jobs may log from other threads, so the sink appends under mu_, the same lock records() and
    // allLogs() take to read.
    auto sink = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    // By default seq_ makes the key unique per call, for example "job 3" on the third, so no two
    // jobs share a key unless a test names one.
    if (!key) key = api::services::JobKey{"tenant", "job " + std::to_string(++seq_)};
    return api::services::JobEnv{pool_, std::make_shared<log::Logger>(sink), dir().string(), timing,
                                 queue_.enter(slots, std::move(*key))};
  }

  // Each captured line is parsed as JSON and kept when its msg equals msg exactly; a line that is
  // not JSON makes parse throw.
  std::vector<nlohmann::json> records(const std::string& msg) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) {
      auto rec = nlohmann::json::parse(line);
      if (rec["msg"] == msg) out.push_back(rec);
    }
    return out;
  }
  // The raw lines joined together, searched for the password and printed when an expectation
  // fails.
  std::string allLogs() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }

  // Each row gets a fresh tenant and app, named by seq_ so names never repeat; the row starts in
  // status running and its id is returned.
  std::string insertService(const std::string& table) {
    const std::string tenant = sql_.insertTenant("t" + std::to_string(++seq_));
    const std::string app = sql_.insertApp(tenant, "app" + std::to_string(seq_));
    return sql_.insertServiceRow(table, app, std::nullopt, "running");
  }

  // The host here is the value the argv checks expect after -h, and the password is passed as a
  // field of the job.
  api::services::DatabaseBackupJob backupJob(const std::string& id) {
    return api::services::DatabaseBackupJob{id, "orders", "orders_user", kPassword, "orders_db", "127.0.0.9"};
  }

  // Outlives every job of a test.
  api::services::JobQueue queue_;
  // Declared before sql_ because members initialise in declaration order and sql_ reads tdb_.url()
  // in its own initialiser.
  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  SqlWorker sql_{tdb_.url()};
  // Set in SetUp.
  db::PoolPtr pool_;
  fs::path root_;
  std::string oldPath_;
  // Guards lines_, which the sink appends to and records() and allLogs() read.
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Shared by env() keys and insertService() names, so both stay distinct within a test.
  int seq_ = 0;
};

// The partial path is pg_dump's eleventh argument.
constexpr const char* kDumpWrites = "printf 'PGDMP-archive' >\"${11}\"\n";

// pg_dump fails its first three runs after writing partial bytes and succeeds on the fourth, so
// the single published file must hold the fourth run's archive only.
TEST_F(BackupJobsPg, DatabaseBackupRetriesThenPublishesOneFile) {
  const std::string id = insertService("databases");
  // The eleventh argument counts as -Fc, -h, host, -p, port, -U, user, -d, dbname, -f, then the
  // partial path.
  script("pg_dump", std::string("if [ $n -le 3 ]; then printf 'partial' >\"${11}\"; echo \"refused $n\" >&2; exit 1; fi\n") +
                        kDumpWrites);
  async::runBlocking(api::services::runDatabaseBackup(env(), backupJob(id)));

  // Three failures followed by a success take four runs, so the default attempt count allows at
  // least four.
  EXPECT_EQ(runs("pg_dump"), 4);
  const std::string name = id + "-" + kStamp + ".dump";
  EXPECT_EQ(listDir(dir()), std::vector<std::string>{name});
  EXPECT_EQ(readFile(dir() / name), "PGDMP-archive");
  // A tenant's data: the directory and the dump are this user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  ASSERT_EQ(::stat((dir() / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The job gives pg_dump the published name plus .partial; after success only the published name
  // is in the directory.
  const std::string partial = (dir() / name).string() + ".partial";
  const std::string argv = readFile(bin() / "pg_dump.argv.4");
  EXPECT_EQ(argv, "-Fc\n-h\n127.0.0.9\n-p\n5432\n-U\norders_user\n-d\norders_db\n-f\n" + partial +
                      "\n--no-owner\n--no-privileges\n");
  // The first run's environment carries PGPASSWORD, while the argument list checked above holds no
  // password.
  EXPECT_NE(readFile(bin() / "pg_dump.env.1").find(std::string("PGPASSWORD=") + kPassword), std::string::npos);
  // A published dump sets the row's last_backup_at.
  EXPECT_EQ(sql_.value("SELECT last_backup_at IS NOT NULL FROM databases WHERE id = $1", {id}), "t");
  auto done = records("manual backup complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["file"], (dir() / name).string());
  EXPECT_EQ(allLogs().find(kPassword), std::string::npos);
}

// Empty and missing outputs exit 0 but must still fail as an empty dump; the other two cases exit
// non-zero and exercise the 512-byte cut of captured output.
TEST_F(BackupJobsPg, DatabaseBackupFailuresAndEmptyDumps) {
  const std::string marker(proc::kCutMarker);
  struct Case {
    const char* name;
    std::string script;
    const char* msg;
    std::string stderrText;  // expected "stderr" attribute ("" when none)
  };
  // 600 bytes on stdout come back as the first 512 plus the cut marker, so stdout is captured
  // along with stderr; exactly 512 bytes on stderr come back whole, with no marker.
  const std::string six(600, 'e'), five12(512, 'f');
  const std::vector<Case> cases = {
      {"empty", "exit 0\n", "manual backup: empty dump", ""},
      {"missing", "rm -f \"${11}\"; exit 0\n", "manual backup: empty dump", ""},
      {"long output", "printf 'x' >\"${11}\"; printf '%s' '" + six + "'; exit 3\n", "manual backup: pg_dump failed",
       std::string(512, 'e') + marker},
      {"512 bytes", "printf '%s' '" + five12 + "' >&2; exit 1\n", "manual backup: pg_dump failed", five12},
  };
  // Each case clears the logs and the run counter and takes a new row, so records and runs reflect
  // that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    fs::remove(bin() / "pg_dump.count");
    const std::string id = insertService("databases");
    script("pg_dump", c.script);
    api::services::JobEnv e = env();
    // Two attempts, so the failing cases run pg_dump exactly twice.
    e.timing.attempts = 2;
    async::runBlocking(api::services::runDatabaseBackup(e, backupJob(id)));

    // Neither the empty cases nor the failures leave a published file or a .partial.
    EXPECT_TRUE(listDir(dir()).empty()) << "nothing published, no partial left";
    EXPECT_EQ(sql_.value("SELECT last_backup_at IS NULL FROM databases WHERE id = $1", {id}), "t");
    auto recs = records(c.msg);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["database"], id);
    // Only the failing cases carry stderr text, so only they check the run count and the error.
    if (!c.stderrText.empty()) {
      EXPECT_EQ(runs("pg_dump"), 2);
      EXPECT_EQ(recs[0]["stderr"], c.stderrText);
      // err gives the last run's exit status: 3 for long output, 1 for the 512-byte case.
      EXPECT_EQ(recs[0]["err"], c.name == std::string("long output") ? "exit status 3" : "exit status 1");
    }
  }
}

// exec makes sleep replace the shell, so ending the process ends the sleep itself rather than
// leaving an orphan that runs for 30 seconds.
TEST_F(BackupJobsPg, DatabaseBackupBudgetKillsAHangingDump) {
  const std::string id = insertService("databases");
  script("pg_dump", "exec sleep 30\n");
  api::services::JobEnv e = env();
  e.timing.budget = 300ms;
  const auto started = std::chrono::steady_clock::now();
  async::runBlocking(api::services::runDatabaseBackup(e, backupJob(id)));
  // Finishing well under the 30-second sleep shows the 300 ms budget cut the run short.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(runs("pg_dump"), 1) << "no run starts once the budget is spent";
  auto recs = records("manual backup: pg_dump failed");
  ASSERT_EQ(recs.size(), 1u);
  // The record's error is the deadline error, not an exit status.
  EXPECT_EQ(recs[0]["err"], "context deadline exceeded");
}

// The failing case writes 400 bytes on stderr; the row keeps "restore failed: " plus the first 300
// bytes and the cut marker. The case without a VM polls until its 2 s budget ends.
TEST_F(BackupJobsPg, DatabaseRestoreOutcomes) {
  const std::string marker(proc::kCutMarker);
  const std::string four(400, 'r');
  struct Case {
    const char* name;
    std::string script;
    bool vm;  // the row has an address
    std::string error;  // the row's error afterwards ("<null>": none)
    const char* msg;
  };
  const std::vector<Case> cases = {
      {"restored", "exit 0\n", true, "<null>", "database restore complete"},
      {"fails", "printf '%s' '" + four + "' >&2; exit 1\n", true, "restore failed: " + std::string(300, 'r') + marker,
       "database restore: pg_restore failed"},
      {"no VM", "exit 0\n", false, "restore failed: timed out waiting for VM",
       "database restore: timed out waiting for VM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    const std::string id = insertService("databases");
    // Only rows given an address let the restore go ahead; the others wait for the VM.
    if (c.vm) sql_.query("UPDATE databases SET vm_ip = '127.0.0.8' WHERE id = $1", {id});
    script("pg_restore", c.script);
    api::services::JobEnv e = env();
    e.timing.attempts = 2;
    // Bounds the VM wait in the case without an address, so that case ends within 2 s.
    e.timing.budget = 2s;
    const std::string backup = (dir() / "src-x.dump").string();
    async::runBlocking(api::services::runDatabaseRestore(e, api::services::DatabaseRestoreJob{id, "orders-restore-1", "u", kPassword,
                                                                          "orders", backup}));
    // Compared as text; per the Case comment, a NULL error reads as "<null>".
    EXPECT_EQ(sql_.value("SELECT error FROM databases WHERE id = $1", {id}), c.error);
    // The status stays running in every outcome.
    EXPECT_EQ(sql_.value("SELECT status FROM databases WHERE id = $1", {id}), "running");
    ASSERT_EQ(records(c.msg).size(), 1u);
    // The done event counts only with a null tenant and a payload of exactly this database's id
    // and backup path; only the successful case writes one.
    const std::string events = sql_.value(
        "SELECT count(*) FROM events WHERE type = 'database_restore_done' AND tenant_id IS NULL "
        "AND payload = jsonb_build_object('database_id', $1::text, 'backup', $2::text)",
        {id, backup});
    EXPECT_EQ(events, c.msg == std::string("database restore complete") ? "1" : "0");
  }
  // The last run comes from the failing case's second attempt: one run for the restored case plus
  // two for the failing case, while the case without a VM never runs pg_restore.
  const int last = runs("pg_restore");
  EXPECT_EQ(readFile(bin() / ("pg_restore.argv." + std::to_string(last))),
            "-h\n127.0.0.8\n-p\n5432\n-U\nu\n-d\norders\n--no-owner\n--no-privileges\n" +
                (dir() / "src-x.dump").string() + "\n");
  EXPECT_EQ(allLogs().find(kPassword), std::string::npos);
}

// The partial path is valkey-cli's sixth argument.
TEST_F(BackupJobsPg, CacheBackupOutcomes) {
  // Unlike a database backup, a cache backup that fails or comes out empty leaves its .partial
  // file behind, so each case expects exactly one file, either the published name or that name
  // plus .partial.
  struct Case {
    const char* name;
    std::string script;
    const char* msg;
    bool published;
  };
  const std::vector<Case> cases = {
      {"snapshot", "printf 'REDIS0011-data' >\"$6\"\n", "cache backup ok", true},
      {"always fails", "printf 'REDIS' >\"$6\"; exit 1\n", "cache backup failed", false},
      {"empty", ": >\"$6\"\n", "cache backup empty", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    fs::remove(bin() / "valkey-cli.count");
    // The directory is removed between cases, so each listing shows only the current case's file.
    fs::remove_all(dir());
    const std::string id = insertService("caches");
    script("valkey-cli", c.script);
    api::services::JobEnv e = env();
    // Three attempts, so the case that always fails runs valkey-cli three times.
    e.timing.attempts = 3;
    async::runBlocking(api::services::runCacheBackup(e, api::services::CacheBackupJob{id, "sessions", kPassword, "127.0.0.7"}));

    const std::string name = id + "-" + kStamp + ".rdb";
    EXPECT_EQ(listDir(dir()), std::vector<std::string>{c.published ? name : name + ".partial"});
    auto recs = records(c.msg);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["cache"], "sessions");
    EXPECT_EQ(sql_.value("SELECT last_backup_at IS NOT NULL FROM caches WHERE id = $1", {id}),
              c.published ? "t" : "f");
    EXPECT_EQ(sql_.value("SELECT count(*) FROM events WHERE type = 'cache_backup_done' AND tenant_id IS NULL AND "
                         "payload->>'cache_id' = $1",
                         {id}),
              c.published ? "1" : "0");
    if (c.published) {
      EXPECT_EQ(recs[0]["file"], (dir() / name).string());
    }
    // Only the case that always fails checks the run count and the exit status.
    if (!c.published && c.msg == std::string("cache backup failed")) {
      EXPECT_EQ(runs("valkey-cli"), 3);
      EXPECT_EQ(recs[0]["err"], "exit status 1");
    }
    // The partial path is the sixth argument: -h, host, -p, port, --rdb, then the path; the stamp
    // is fixed, so every run uses the same name.
    EXPECT_EQ(readFile(bin() / "valkey-cli.argv.1"),
              "-h\n127.0.0.7\n-p\n6379\n--rdb\n" + (dir() / name).string() + ".partial\n");
    // The password reaches valkey-cli through REDISCLI_AUTH.
    EXPECT_NE(readFile(bin() / "valkey-cli.env.1").find(std::string("REDISCLI_AUTH=") + kPassword), std::string::npos);
  }
  EXPECT_EQ(allLogs().find(kPassword), std::string::npos);
}

// The budget ends during a wait between failed runs: the job stops there
// and says nothing.
TEST_F(BackupJobsPg, CacheBackupBudgetEndsSilently) {
  // Each run fails at once. With a 200 ms wait and a 300 ms budget, the second wait would end near
  // 400 ms, so the budget runs out during it.
  const std::string id = insertService("caches");
  script("valkey-cli", "exit 1\n");
  api::services::JobEnv e = env();
  e.timing.retryWait = 200ms;
  e.timing.budget = 300ms;
  async::runBlocking(api::services::runCacheBackup(e, api::services::CacheBackupJob{id, "sessions", kPassword, "127.0.0.7"}));
  // A loose bound rather than an exact count, so slow process starts cannot fail the test.
  EXPECT_LT(runs("valkey-cli"), 10);
  // Not a single line is logged, not even a failure.
  EXPECT_TRUE(allLogs().empty()) << allLogs();
}

// Turns of the test's loop, where the jobs run, until done() holds or 30 s
// have passed.
template <class Done>
async::Task<bool> settle(Done done) {
  // Sleeping on the async loop between checks lets the jobs on that loop run; the final done()
  // lets the caller's expectation fail after 30 s instead of hanging.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < until) {
    co_await async::sleepFor(ctx::Context::background(), 5ms);
  }
  co_return done();
}

// One slot. Tenant A's restore waits for its new database's VM without it,
// so tenant B's backup runs meanwhile; once A's VM has its address, A's
// pg_restore runs.
TEST_F(BackupJobsPg, ARestoreWaitingForItsVMHoldsNoSlot) {
  // Neither row has an address at first, but only the restore waits for one; the backup takes its
  // host from the job.
  const std::string restored = insertService("databases");
  const std::string backedUp = insertService("databases");
  script("pg_dump", kDumpWrites);
  script("pg_restore", "exit 0\n");
  const std::string backup = (dir() / "src-x.dump").string();
  // Runs on runBlocking's loop, and the jobs are launched onto the same executor, so settle's
  // sleeps are what let them progress.
  auto scenario = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    const api::services::JobEnv a = env(1, api::services::JobKey{"tenant A", "database restore " + restored});
    const api::services::DatabaseRestoreJob restore{restored, "orders-restore-1", "u", kPassword, "orders", backup};
    queue_.launch(exec, a.logger, api::services::runDatabaseRestore(a, restore));
    const api::services::JobEnv b = env(1, api::services::JobKey{"tenant B", "database backup " + backedUp});
    queue_.launch(exec, b.logger, api::services::runDatabaseBackup(b, backupJob(backedUp)));

    // B's backup completes while A's restore is still waiting, and pg_restore has not run yet.
    EXPECT_TRUE(co_await settle([&] { return records("manual backup complete").size() == 1; })) << allLogs();
    EXPECT_EQ(runs("pg_restore"), 0);
    // Giving A's row an address ends its wait, and the second settle then sees its restore
    // complete.
    sql_.query("UPDATE databases SET vm_ip = '127.0.0.8' WHERE id = $1", {restored});
    EXPECT_TRUE(co_await settle([&] { return records("database restore complete").size() == 1; })) << allLogs();
  };
  async::runBlocking(scenario());
  // Each program ran exactly once, so A's restore never ran before its VM had an address.
  EXPECT_EQ(runs("pg_dump"), 1);
  ASSERT_EQ(runs("pg_restore"), 1);
  EXPECT_EQ(readFile(bin() / "pg_restore.argv.1"),
            "-h\n127.0.0.8\n-p\n5432\n-U\nu\n-d\norders\n--no-owner\n--no-privileges\n" + backup + "\n");
  // A successful restore leaves the row's error NULL.
  EXPECT_EQ(sql_.value("SELECT error IS NULL FROM databases WHERE id = $1", {restored}), "t");
}

// A shutdown ends every job at once, wherever it is: running its program,
// waiting for a slot, for a VM or between two runs. Each says so in its own
// words and never names a time-out or a failure; each interrupted restore
// marks its row, and the jobs have ended when awaitJobs returns.
TEST_F(BackupJobsPg, ShutdownInterruptsEveryJob) {
  // By host: .9, .8 and .7 hang; .6 is refused at once.
  script("pg_dump", "case \"$3\" in 127.0.0.9) exec sleep 60;; esac\n" + std::string(kDumpWrites));
  // The host is pg_restore's second argument, after -h.
  script("pg_restore", "case \"$2\" in 127.0.0.8) exec sleep 60;; esac\n");
  // The host selects the behaviour: one host sleeps, another fails at once, and any other host
  // writes data and succeeds.
  script("valkey-cli", "case \"$2\" in 127.0.0.7) exec sleep 60;; 127.0.0.6) exit 1;; esac\nprintf 'REDIS' >\"$6\"\n");
  const std::string backup = (dir() / "src-x.dump").string();
  // Each job carries a host, or none for a restore still waiting for its VM, and the record it
  // must log at shutdown.
  struct Job {
    const char* name;
    std::string table;
    const char* tenant;
    std::string vmIP;  // "" for a restore: none yet
    const char* msg;   // its record at shutdown
    std::string id{};
  };
  // Three slots, two for one tenant; started in this order.
  std::vector<Job> jobs = {
      {"cache backup between runs", "caches", "T3", "127.0.0.6", "cache backup: interrupted by shutdown"},
      {"database backup running", "databases", "T1", "127.0.0.9", "manual backup: interrupted by shutdown"},
      {"cache backup running", "caches", "T1", "127.0.0.7", "cache backup: interrupted by shutdown"},
      {"restore running", "databases", "T2", "127.0.0.8", "database restore: interrupted by shutdown"},
      {"restore waiting for a slot", "databases", "T1", "127.0.0.5", "database restore: interrupted by shutdown"},
      {"restore waiting for its VM", "databases", "T2", "", "database restore: interrupted by shutdown"},
      {"database backup waiting for a slot", "databases", "T3", "127.0.0.4", "manual backup: interrupted by shutdown"},
  };
  // Restores are recognised by the prefix of the message they are expected to log.
  auto isRestore = [](const Job& j) { return std::string(j.msg).starts_with("database restore"); };
  // Only restores take their address from the row; backups carry the host in the job itself.
  for (Job& j : jobs) {
    j.id = insertService(j.table);
    if (isRestore(j) && !j.vmIP.empty()) sql_.query("UPDATE databases SET vm_ip = $2 WHERE id = $1", {j.id, j.vmIP});
  }
  // Set by the waiter thread and read by settle on the loop thread, hence atomic.
  std::atomic<bool> awaited{false};
  // awaitJobs blocks, so it runs on its own thread while settle keeps turning the loop the jobs
  // run on.
  std::thread waiter;
  auto scenario = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const Job& j = jobs[i];
      // Three slots for each job, keyed by its tenant and name.
      api::services::JobEnv e = env(3, api::services::JobKey{j.tenant, j.name});
      // Long enough that only the shutdown ends the wait between two runs.
      e.timing.retryWait = 60s;
      // The table and the message prefix pick which of the three runners to launch.
      if (j.table == "caches") {
        const api::services::CacheBackupJob job{j.id, j.name, kPassword, j.vmIP};
        queue_.launch(exec, e.logger, api::services::runCacheBackup(e, job));
      } else if (isRestore(j)) {
        const api::services::DatabaseRestoreJob job{j.id, "r", "u", kPassword, "orders", backup};
        queue_.launch(exec, e.logger, api::services::runDatabaseRestore(e, job));
      } else {
        // The default backup job with its host replaced, so the script's case on $3 chooses how
        // pg_dump behaves.
        api::services::DatabaseBackupJob job = backupJob(j.id);
        job.vmIP = j.vmIP;
        queue_.launch(exec, e.logger, api::services::runDatabaseBackup(e, job));
      }
      // Each in its place before the next comes.
      if (i == 0) {
        EXPECT_TRUE(co_await settle([&] { return runs("valkey-cli") == 1 && queue_.running() == 0; }));
      }
      // After the fourth job, the two T1 backups and T2's restore hang in their programs, filling
      // all three slots; valkey-cli's two runs include the first job's failed one.
      if (i == 3) {
        EXPECT_TRUE(co_await settle([&] {
          return queue_.running() == 3 && runs("pg_dump") == 1 && runs("valkey-cli") == 2 && runs("pg_restore") == 1;
        }));
      }
    }
    // The fifth and seventh jobs wait for a slot. The sixth waits for its VM, and that wait is not
    // counted.
    EXPECT_TRUE(co_await settle([&] { return queue_.waiting() == 2; }));

    // The shutdown deadline is 20 s away, far beyond the time the interrupted jobs need to end.
    queue_.interrupt(std::chrono::steady_clock::now() + 20s);
    waiter = std::thread([&] {
      EXPECT_TRUE(queue_.awaitJobs());
      awaited = true;
    });
    EXPECT_TRUE(co_await settle([&] { return awaited.load(); }));
  };
  async::runBlocking(scenario());
  // The waiter can be joined only once runBlocking returns, after settle has seen awaited set.
  waiter.join();

  for (const Job& j : jobs) {
    SCOPED_TRACE(j.name);
    const bool cache = j.table == "caches";
    // A cache backup names its slug, the others their database's id.
    const std::string attr = cache ? "cache" : "database", want = cache ? j.name : j.id;
    // Several jobs log the same message, so records are filtered by the job's attribute and each
    // must match exactly once.
    int said = 0;
    for (const auto& rec : records(j.msg)) said += rec.value(attr, "") == want;
    EXPECT_EQ(said, 1);
    // Every restore, whether running, waiting for a slot or waiting for its VM, leaves the
    // interrupted error in its row.
    if (isRestore(j)) {
      EXPECT_EQ(sql_.value("SELECT error FROM databases WHERE id = $1", {j.id}), kInterruptedRestore);
    }
  }
  // None of the failure, time-out or generic messages appear, so each interruption is reported
  // only in its own words.
  for (const char* msg : {"database restore: timed out waiting for VM", "database restore: pg_restore failed",
                          "manual backup: pg_dump failed", "cache backup failed", "best-effort step failed",
                          "backup job failed"}) {
    EXPECT_TRUE(records(msg).empty()) << msg << "\n" << allLogs();
  }
  // Nothing ran once the process was told to stop.
  EXPECT_EQ(runs("pg_dump"), 1);
  // The counts equal those reached before the interrupt, so the two jobs that were waiting for a
  // slot never started a program.
  EXPECT_EQ(runs("pg_restore"), 1);
  EXPECT_EQ(runs("valkey-cli"), 2);
  // Once awaitJobs has returned, the queue holds no running or waiting job.
  EXPECT_EQ(queue_.running(), 0u);
  EXPECT_EQ(queue_.waiting(), 0u);
}

// A database that does not take the mark before the shutdown's deadline
// (its row held, as a silent database holds every statement): the restore
// still says that the shutdown ended it, and the row it left unmarked is
// named once, at the deadline, as the process may be gone before the job
// itself could say so.
TEST_F(BackupJobsPg, AMarkTheDeadlineCutsOffIsNamed) {
  const std::string id = insertService("databases");
  // A second connection opens a transaction and locks the row with FOR UPDATE, so the restore's
  // update that marks the row blocks until that transaction ends.
  SqlWorker holder(tdb_.url());
  holder.query("BEGIN");
  holder.query("SELECT 1 FROM databases WHERE id = $1 FOR UPDATE", {id});
  std::atomic<bool> awaited{false};
  std::thread waiter;
  auto scenario = [&]() -> async::Task<void> {
    auto exec = co_await boost::asio::this_coro::executor;
    const api::services::JobEnv e = env();
    // Waiting for a VM that never comes.
    const api::services::DatabaseRestoreJob job{id, "r", "u", kPassword, "orders", (dir() / "src-x.dump").string()};
    queue_.launch(exec, e.logger, api::services::runDatabaseRestore(e, job));
    // Interrupted at once with a 500 ms deadline, which passes while the mark is still blocked on
    // the lock.
    queue_.interrupt(std::chrono::steady_clock::now() + 500ms);
    waiter = std::thread([&] {
      // The result of awaitJobs is not checked here; only its return matters.
      queue_.awaitJobs();
      awaited = true;
    });
    EXPECT_TRUE(co_await settle([&] { return awaited.load(); }));
  };
  async::runBlocking(scenario());
  waiter.join();
  // The lock is released only after the jobs have ended, so the mark cannot succeed late.
  holder.query("ROLLBACK");

  // The restore still reports that the shutdown ended it, even though its mark never landed.
  const auto said = records("database restore: interrupted by shutdown");
  ASSERT_EQ(said.size(), 1u) << allLogs();
  EXPECT_EQ(said[0]["database"], id);
  // The unmarked row is logged once at ERROR with the deadline error, and no generic best-effort
  // record is written.
  const auto unmarked = records("database restore: mark failed");
  ASSERT_EQ(unmarked.size(), 1u) << allLogs();
  EXPECT_EQ(unmarked[0]["database"], id);
  EXPECT_EQ(unmarked[0]["err"], "shutdown deadline passed");
  EXPECT_EQ(unmarked[0]["level"], "ERROR");
  EXPECT_TRUE(records("best-effort step failed").empty()) << allLogs();
}

}  // namespace
}  // namespace quorvel
