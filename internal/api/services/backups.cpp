// Manual backups and restores of databases and caches; the snapshot download.
#include "internal/api/services/backups.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <re2/re2.h>
#include <stdexcept>
#include <utility>
#include <vector>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/services/cache_tls.h"
#include "internal/api/services/caches.h"
#include "internal/api/services/databases.h"
#include "internal/api/services/kit.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "internal/events/events.h"
#include "internal/http/static_file.h"
#include "internal/json/json.h"
#include "internal/log/logger.h"
#include "internal/proc/proc.h"

namespace quorvel::api::services {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kErrDatabaseNotFound = "database not found";
constexpr const char* kErrInvalidDatabaseID = "invalid database id";
constexpr const char* kErrCacheNotFound = "cache not found";
constexpr const char* kErrInvalidCacheID = "invalid cache id";
constexpr const char* kErrDatabaseCredentials = "cannot access database credentials";
constexpr const char* kErrCacheCredentials = "cannot access cache credentials";

// Captured output of pg_dump and pg_restore as it goes into a log record,
// and the part of it that goes into a restored row's error column.
constexpr std::size_t kLoggedOutputBytes = 512;
constexpr std::size_t kRowErrorBytes = 300;

// ---- SQL ----

const char* const kSelectDatabaseForBackup =
    "SELECT slug, status, db_user, db_password, db_name, vm_ip FROM databases WHERE id = $1 AND tenant_id = $2";
const char* const kSelectDatabaseForRestore =
    "SELECT slug, version, size_mb FROM databases WHERE id = $1 AND tenant_id = $2";
const char* const kSelectDatabaseCredentials =
    "SELECT db_user, db_password, db_name, coalesce(port, 5432) FROM databases WHERE id = $1";
const char* const kMarkDatabaseBackup =
    "UPDATE databases SET last_backup_at = now(), updated_at = now() WHERE id = $1";
const char* const kSelectDatabaseVMIP = "SELECT COALESCE(vm_ip, '') FROM databases WHERE id = $1";
const char* const kSetRestoreError = "UPDATE databases SET error = $2, updated_at = now() WHERE id = $1";

const char* const kSelectCacheForBackup =
    "SELECT slug, password, vm_ip FROM caches WHERE id = $1 AND tenant_id = $2";
const char* const kSelectCacheForRestore = "SELECT slug, version, size_mb FROM caches WHERE id = $1 AND tenant_id = $2";
const char* const kSelectCacheVolume = "SELECT volume_id FROM caches WHERE id = $1";
// The node is the volume's, read in the same statement; the task's cluster
// is the node's, by the insert trigger.
const char* const kInsertSeedCacheTask =
    "INSERT INTO tasks (id, deployment_id, node_id, type, payload, status) "
    "SELECT $1, NULL, v.node_id, 'seed_cache', $2, 'pending' FROM volumes v WHERE v.id = $3";
const char* const kMarkCacheBackup = "UPDATE caches SET last_backup_at = now(), updated_at = now() WHERE id = $1";

// ---- files ----

// Creates dir and its missing parents with mode 0755 (before the umask).
std::string makeBackupDir(const std::string& dir) {
  if (dir.empty()) return "empty backup directory";
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "/") continue;
    // Backups hold tenants' data: only this server's user may enter.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return "mkdir " + path + ": " + std::strerror(errno);
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return "stat " + dir + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "mkdir " + dir + ": not a directory";
  return "";
}

bool laterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The name of the newest entry "<id>-...<ending>" in dir that is not a
// directory; among equal modification times the first by name.
std::string newestEntry(const std::string& dir, const std::string& id, const std::string& ending) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return "";
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  const std::string prefix = id + "-";
  std::string best;
  struct timespec bestTime {};
  for (const std::string& name : names) {
    if (name.size() < prefix.size() + ending.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - ending.size(), ending.size(), ending) != 0) {
      continue;
    }
    struct stat st {};
    if (::stat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (best.empty() || laterThan(st.st_mtim, bestTime)) {
      best = name;
      bestTime = st.st_mtim;
    }
  }
  return best;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// ---- running the programs ----

// One run's outcome as the retry loops keep it.
struct RunResult {
  bool ok = false;
  std::string err;     // "exit status 1", "signal: killed", a start error
  std::string output;  // captured output, at most kLoggedOutputBytes + 1 bytes
};

async::Task<RunResult> runProgram(ctx::Ctx c, proc::Spec spec, std::size_t cap) {
  RunResult result;
  try {
    proc::Output out = co_await proc::run(c, std::move(spec), cap);
    result.ok = out.status.success();
    result.err = out.status.text();
    result.output = std::move(out.output);
  } catch (const std::exception& e) {
    result.err = e.what();
  }
  co_return result;
}

// Runs pg_dump or pg_restore until one run succeeds, at most `attempts`
// runs, each only while the budget lasts. The wait after a failure follows
// every failure, the last too, and is not cut short by the budget.
async::Task<RunResult> runWithRetries(const ctx::Ctx& budget, const JobTiming& timing, const proc::Spec& spec) {
  RunResult last;
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    if (budget->done()) {
      // The previous run's output stays the one logged.
      last.ok = false;
      last.err = budget->err();
      break;
    }
    last = co_await runProgram(budget, spec, kLoggedOutputBytes + 1);
    if (last.ok) break;
    co_await async::sleepFor(ctx::Context::background(), timing.retryWait);
  }
  co_return last;
}

proc::Spec postgresSpec(std::string program, std::vector<std::string> args, const std::string& password) {
  proc::Spec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  // Never an argument: argv is visible to every user of the host.
  spec.env = {{"PGPASSWORD", password}};
  spec.errToOut = true;
  // The dump is a tenant's data: readable by this server's user alone.
  spec.umask = 077;
  return spec;
}

// The root of every job's budget. Shutdown does not cancel it; the end of
// the process does (endJobPrograms).
const ctx::Ctx& jobsRoot() {
  static const ctx::Ctx root = ctx::Context::withCancel(ctx::Context::background());
  return root;
}

ctx::Ctx jobBudget(const JobTiming& timing) { return ctx::Context::withTimeout(jobsRoot(), timing.budget); }

// Files are examined on the pool for blocking work, never on the loop.
async::Task<bool> fileHasBytes(std::string path) {
  auto look = [&] { return fileExists(path); };
  co_return co_await async::offload(look);
}

async::Task<std::string> makeDirOffLoop(std::string dir) {
  auto make = [&] { return makeBackupDir(dir); };
  co_return co_await async::offload(make);
}

async::Task<bool> renameOffLoop(std::string from, std::string to) {
  auto move = [&] { return ::rename(from.c_str(), to.c_str()) == 0; };
  co_return co_await async::offload(move);
}

async::Task<void> removeOffLoop(std::string path) {
  auto drop = [&] { ::unlink(path.c_str()); };
  co_await async::offload(drop);
}

// ---- handlers' shared steps ----

Json startedAnswer() { return Json{{"started", "true"}}; }

// Restores of one service within one second share their restored name:
// each after the first takes the next free "-<k>" of it.
constexpr int kRestoreNameAttempts = 20;
std::string restoredNameAt(const std::string& base, int attempt) {
  return attempt == 0 ? base : base + "-" + std::to_string(attempt + 1);
}

std::size_t jobLimit(const Server& s) { return static_cast<std::size_t>(std::max<int64_t>(s.cfg().BackupJobs, 1)); }

// Queues run under the server's job limit on the request's executor. The
// job holds its own shares of the pool and the logger: it outlives the
// request.
template <class Job>
async::Task<void> queueJob(Server& s, JobKey key, std::string dir, JobTiming timing,
                           async::Task<void> (*run)(JobEnv, Job), Job job) {
  auto exec = co_await boost::asio::this_coro::executor;
  JobEnv env{s.sharedPool(), s.sharedLogger(), std::move(dir), std::move(timing)};
  startJob(jobLimit(s), exec, s.sharedLogger(), std::move(key), run(std::move(env), std::move(job)));
}

// What a restore reads of its source row and where it finds the backup.
struct RestoreSource {
  const char* selectSource;  // $1 id, $2 tenant: slug, version, size_mb
  const char* notFound;
  const char* noBackup;
  std::string (*latestBackup)(const std::string& dir, const std::string& id);
};

// The source of a restore, its newest backup in dir and the restored name
// before any suffix. Refuses with ClientError 404 when the tenant has no such
// row, 409 when it has no backup. Only a missing row is "not found": a
// failed read is the server's own fault and must not tell the tenant the
// row is gone.
struct RestorePlan {
  std::string slug;
  std::string version;
  int64_t sizeMB = 0;
  std::string backup;
  std::string base;
};
async::Task<RestorePlan> planRestore(Server& s, Request& r, std::string id, std::string tenantID, std::string dir,
                                     const RestoreSource& source) {
  const db::Result row = co_await tenantServiceRow(s, r.ctx, source.selectSource, id, tenantID, source.notFound);
  RestorePlan plan;
  plan.slug = row.str(0, 0);
  plan.version = row.str(0, 1);
  plan.sizeMB = row.i64(0, 2);
  auto findBackup = [&] { return source.latestBackup(dir, id); };
  plan.backup = co_await async::offload(findBackup);
  if (plan.backup.empty()) throw ClientError(409, source.noBackup);
  plan.base = restoredName(plan.slug, std::chrono::system_clock::now());
  co_return plan;
}

// The restored row under the first free name of base: create(name) writes
// it and completes with its id, or throws Taken when the name is in use.
struct RestoredRow {
  std::string name;
  std::string id;
};
template <class Taken, class Create>
async::Task<RestoredRow> createRestored(std::string base, Create& create) {
  for (int attempt = 0;; ++attempt) {
    std::string name = restoredNameAt(base, attempt);
    try {
      std::string id = co_await create(name);
      co_return RestoredRow{std::move(name), std::move(id)};
    } catch (const Taken&) {
      if (attempt + 1 == kRestoreNameAttempts) throw;
    }
  }
}

const RestoreSource kDatabaseRestore{kSelectDatabaseForRestore, kErrDatabaseNotFound,
                                     "no backup available for this database", &latestBackupFile};
const RestoreSource kCacheRestore{kSelectCacheForRestore, kErrCacheNotFound, "no backup available for this cache",
                                  &latestCacheBackup};

const RE2& backupNamePattern() {
  static const RE2 pattern("^[a-z0-9][a-z0-9._-]*\\.rdb$");
  return pattern;
}

}  // namespace

// ---- handlers ----

async::Task<void> handleDatabaseBackup(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidDatabaseID);
  const db::Result row = co_await tenantServiceRow(s, r.ctx, kSelectDatabaseForBackup, id, t.ID, kErrDatabaseNotFound);
  DatabaseBackupJob job;
  job.databaseID = id;
  job.slug = row.str(0, "slug");
  const std::string status = row.str(0, "status");
  job.user = row.str(0, "db_user");
  std::string stored = row.str(0, "db_password");
  job.dbName = row.str(0, "db_name");
  job.vmIP = row.opt(0, "vm_ip").value_or("");
  if (status != "running" || job.vmIP.empty()) {
    throw ClientError(409, "database is not running; backup requires a live VM");
  }
  job.password = co_await openRowPassword(s, r.ctx, t.ID, "databases", id, std::move(stored), kErrDatabaseCredentials);
  s.logger().info("manual backup triggered", {{"database", id}, {"tenant", t.ID}});
  const JobTiming timing;
  JobKey key{t.ID, "database backup " + id};
  co_await queueJob(s, std::move(key), s.cfg().DBBackupDir, timing, &runDatabaseBackup, std::move(job));
  writeJSON(w, 202, startedAnswer());
}

async::Task<void> handleRestoreDatabase(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidDatabaseID);
  const std::string dir = s.cfg().DBBackupDir;
  const RestorePlan plan = co_await planRestore(s, r, id, t.ID, dir, kDatabaseRestore);
  const std::string& backup = plan.backup;
  auto create = [&](const std::string& name) {
    return createDatabaseRecord(s, r.ctx, t, name, plan.version, plan.sizeMB, std::nullopt);
  };
  const RestoredRow restored = co_await createRestored<ErrDatabaseSlugTaken>(plan.base, create);
  const std::string& name = restored.name;
  const std::string& newID = restored.id;
  const db::Params params{newID};
  db::Result created = co_await s.pool().queryRow(r.ctx, kSelectDatabaseCredentials, params);
  DatabaseRestoreJob job;
  job.databaseID = newID;
  job.slug = name;
  job.user = created.str(0, 0);
  std::string stored = created.str(0, 1);
  job.dbName = created.str(0, 2);
  job.backupPath = backup;
  crypto::Result<std::string> password = co_await s.unwrapSecret(r.ctx, t.ID, "databases", newID, std::move(stored));
  if (password.err) throw std::runtime_error("unwrap restored database password: " + password.err.text());
  job.password = std::move(password.value);

  s.logger().info("database restore started", {{"source", id}, {"target", newID}, {"backup", backup}});
  const Json event{{"database_id", newID}, {"source", id}, {"slug", name}, {"backup", backup}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "database_restore", event);
  // The new database has a password of its own: this answer is the one
  // place the tenant learns it, as the creation answer is for a new one.
  const std::string address = databaseConnectionString(job.user, job.password, name, t.Slug, s.cfg().RouteDomain,
                                                       created.i64(0, 3), job.dbName);
  const JobTiming timing;
  JobKey key{t.ID, "database restore " + newID};
  co_await queueJob(s, std::move(key), dir, timing, &runDatabaseRestore, std::move(job));
  writeJSON(w, 202,
            Json{{"database_id", newID}, {"slug", name}, {"status", "provisioning"}, {"connection_string", address}});
}

async::Task<void> handleCacheBackup(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidCacheID);
  const db::Result row = co_await tenantServiceRow(s, r.ctx, kSelectCacheForBackup, id, t.ID, kErrCacheNotFound);
  CacheBackupJob job;
  job.cacheID = id;
  job.slug = row.str(0, 0);
  std::string stored = row.str(0, 1);
  job.vmIP = row.opt(0, 2).value_or("");
  if (job.vmIP.empty()) throw ClientError(409, "cache is not running; backup requires a live VM");
  job.password = co_await openRowPassword(s, r.ctx, t.ID, "caches", id, std::move(stored), kErrCacheCredentials);
  JobTiming timing;
  timing.retryWait = kCacheRetryWait;
  JobKey key{t.ID, "cache backup " + id};
  co_await queueJob(s, std::move(key), s.cfg().CacheBackupDir, std::move(timing), &runCacheBackup, std::move(job));
  writeJSON(w, 202, startedAnswer());
}

async::Task<void> handleRestoreCache(Server& s, Response& w, Request& r) {
  const model::Tenant t = tenantFrom(r);
  const std::string id = requirePathUUID(r, "id", kErrInvalidCacheID);
  const std::string dir = s.cfg().CacheBackupDir;
  const RestorePlan plan = co_await planRestore(s, r, id, t.ID, dir, kCacheRestore);
  const std::string& backup = plan.backup;

  // Whatever the source was (an ha member, a cluster shard, TLS on), the
  // restore is one standalone cache without TLS.
  CacheRecordOptions opts;
  opts.tier = "standalone";
  opts.tls = false;
  auto create = [&](const std::string& name) {
    return createCacheRecord(s, r.ctx, t, name, plan.version, plan.sizeMB, opts);
  };
  const RestoredRow restored = co_await createRestored<ErrCacheSlugTaken>(plan.base, create);
  const std::string& name = restored.name;
  const std::string& newID = restored.id;
  const db::Params volumeParams{newID};
  db::Result volume = co_await s.pool().queryRow(r.ctx, kSelectCacheVolume, volumeParams);
  const std::optional<std::string> volumeID = volume.opt(0, 0);
  if (!volumeID) throw std::runtime_error("restored cache " + newID + " has no volume");
  const Json payload{{"volume_id", *volumeID}, {"backup_name", backup}};
  const db::Params task{auth::newUUID(), json::dumpText(payload), *volumeID};
  if ((co_await s.pool().exec(r.ctx, kInsertSeedCacheTask, task)).affected() == 0) {
    throw std::runtime_error("restored cache volume " + *volumeID + " not found");
  }
  const Json event{{"cache_id", id}, {"restore_id", newID}, {"slug", name}, {"backup", backup}};
  co_await events::Emit(r.ctx, s.pool(), t.ID, "cache_restore", event);
  Json answer{{"cache_id", newID}, {"slug", name}, {"status", "provisioning"}};
  // The restored cache has a password of its own, shown here only, as the
  // creation answer shows a new cache's.
  CacheSummary summary = co_await cacheSummary(s, r.ctx, t.Slug, newID);
  if (summary.connection) answer["connection_string"] = *summary.connection;
  writeJSON(w, 202, answer);
}

async::Task<void> handleAgentCacheBackup(Server& s, Response& w, Request& r) {
  const std::string name = r.pathValue("name");
  // The pattern admits no "/" and no leading ".": the name stays inside
  // the directory.
  if (!RE2::FullMatch(name, backupNamePattern())) throw ClientError(400, "invalid backup name");
  const std::string path = joinPath(s.cfg().CacheBackupDir, name);
  if (!co_await fileHasBytes(path)) throw ClientError(404, "backup not found");
  if (!co_await http::serveFile(w, r, path)) throw ClientError(404, "backup not found");
}

// ---- jobs ----

std::size_t JobQueue::tenantLimit() const { return std::max<std::size_t>(1, (limit_ + 1) / 2); }

bool JobQueue::start(std::size_t limit, const boost::asio::any_io_executor& exec, std::shared_ptr<log::Logger> logger,
                     JobKey key, async::Task<void> job) {
  // The job a newer request replaces never starts; its frame goes once the
  // lock is released.
  std::optional<async::Task<void>> replaced;
  std::vector<std::pair<std::string, Pending>> startable;
  bool queued = true;
  {
    std::lock_guard lock(mu_);
    limit_ = std::max<std::size_t>(limit, 1);
    std::string service = key.tenant + "\n" + key.service;
    TenantJobs& jobs = tenants_[key.tenant];
    if (auto found = waitingByService_.find(service); found != waitingByService_.end()) {
      const auto place = std::next(found->second);
      replaced.emplace(std::move(found->second->job));
      jobs.waiting.erase(found->second);
      found->second = jobs.waiting.emplace(place, Pending{exec, std::move(logger), std::move(service), std::move(job)});
      queued = false;
    } else {
      if (jobs.waiting.empty()) turns_.push_back(key.tenant);
      jobs.waiting.push_back(Pending{exec, std::move(logger), service, std::move(job)});
      waitingByService_.emplace(std::move(service), std::prev(jobs.waiting.end()));
      ++waiting_;
      startable = takeStartable();
    }
  }
  for (auto& [tenant, p] : startable) launch(std::move(tenant), std::move(p));
  return queued;
}

std::vector<std::pair<std::string, JobQueue::Pending>> JobQueue::takeStartable() {
  std::vector<std::pair<std::string, Pending>> out;
  for (auto turn = turns_.begin(); turn != turns_.end() && running_ < limit_;) {
    TenantJobs& jobs = tenants_.at(*turn);
    if (jobs.running >= tenantLimit()) {
      ++turn;  // keeps its place: its turn comes when one of its jobs ends
      continue;
    }
    Pending next = std::move(jobs.waiting.front());
    waitingByService_.erase(next.service);
    jobs.waiting.pop_front();
    --waiting_;
    ++jobs.running;
    ++running_;
    std::string tenant = *turn;
    turn = turns_.erase(turn);
    if (!jobs.waiting.empty()) turns_.push_back(tenant);
    out.emplace_back(std::move(tenant), std::move(next));
  }
  return out;
}

void JobQueue::launch(std::string tenant, Pending p) {
  std::shared_ptr<log::Logger> logger = p.logger;
  boost::asio::co_spawn(p.exec, std::move(p.job), [this, logger, tenant = std::move(tenant)](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        logger->error("backup job failed", {{"err", err.what()}});
      } catch (...) {
        logger->error("backup job failed", {{"err", "unknown error"}});
      }
    }
    finished(tenant);
  });
}

void JobQueue::finished(const std::string& tenant) {
  std::vector<std::pair<std::string, Pending>> startable;
  {
    std::lock_guard lock(mu_);
    const auto jobs = tenants_.find(tenant);
    --jobs->second.running;
    --running_;
    startable = takeStartable();
    if (jobs->second.running == 0 && jobs->second.waiting.empty()) tenants_.erase(jobs);
  }
  for (auto& [next, p] : startable) launch(std::move(next), std::move(p));
}

void JobQueue::dropWaiting() {
  // Destroyed once the lock is released.
  std::vector<std::list<Pending>> dropped;
  std::lock_guard lock(mu_);
  for (auto it = tenants_.begin(); it != tenants_.end();) {
    dropped.push_back(std::move(it->second.waiting));
    it->second.waiting.clear();
    it = it->second.running == 0 ? tenants_.erase(it) : std::next(it);
  }
  turns_.clear();
  waitingByService_.clear();
  waiting_ = 0;
}

std::size_t JobQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t JobQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

namespace {
// The process's queue; never destroyed, as detached jobs may end after
// static destruction has begun.
JobQueue& jobQueue() {
  static JobQueue* queue = new JobQueue();
  return *queue;
}
}  // namespace

void startJob(std::size_t limit, const boost::asio::any_io_executor& exec, std::shared_ptr<log::Logger> logger,
              JobKey key, async::Task<void> job) {
  jobQueue().start(limit, exec, std::move(logger), std::move(key), std::move(job));
}

void endJobPrograms() {
  jobQueue().dropWaiting();
  jobsRoot()->cancel("process exiting");
}

async::Task<void> runDatabaseBackup(JobEnv env, DatabaseBackupJob job) {
  const ctx::Ctx budget = jobBudget(env.timing);
  log::Logger& logger = *env.logger;
  if (std::string err = co_await makeDirOffLoop(env.dir); !err.empty()) {
    logger.error("manual backup: mkdir failed", {{"database", job.databaseID}, {"err", err}});
    co_return;
  }
  const std::string finalPath =
      joinPath(env.dir, job.databaseID + "-" + backupTimeStamp(env.timing.now()) + ".dump");
  const std::string partialPath = finalPath + ".partial";

  const proc::Spec spec =
      postgresSpec("pg_dump",
                   {"-Fc", "-h", job.vmIP, "-p", "5432", "-U", job.user, "-d", job.dbName, "-f", partialPath,
                    "--no-owner", "--no-privileges"},
                   job.password);
  const RunResult run = co_await runWithRetries(budget, env.timing, spec);
  if (!run.ok) {
    co_await removeOffLoop(partialPath);
    logger.error("manual backup: pg_dump failed",
                 {{"database", job.databaseID},
                  {"err", run.err},
                  {"stderr", proc::truncateOutput(run.output, kLoggedOutputBytes)}});
    co_return;
  }
  if (!co_await fileHasBytes(partialPath)) {
    co_await removeOffLoop(partialPath);
    logger.error("manual backup: empty dump", {{"database", job.databaseID}});
    co_return;
  }
  if (!co_await renameOffLoop(partialPath, finalPath)) {
    logger.error("publish database backup", {{"database", job.databaseID}});
    co_return;
  }
  try {
    const db::Params params{job.databaseID};
    co_await env.pool->exec(ctx::Context::background(), kMarkDatabaseBackup, params);
  } catch (const std::exception& e) {
    logger.error("manual backup: mark failed", {{"database", job.databaseID}, {"err", e.what()}});
    co_return;
  }
  logger.info("manual backup complete", {{"database", job.databaseID}, {"file", finalPath}});
}

async::Task<void> runDatabaseRestore(JobEnv env, DatabaseRestoreJob job) {
  const ctx::Ctx budget = jobBudget(env.timing);
  log::Logger& logger = *env.logger;
  std::string vmIP;
  while (vmIP.empty()) {
    if (!co_await async::sleepFor(budget, env.timing.vmPoll)) {
      logger.error("database restore: timed out waiting for VM", {{"database", job.databaseID}});
      // Marked on the row too: a database that boots later, empty, must
      // not pass for a restored one.
      auto mark = [&]() -> async::Task<void> {
        const db::Params params{job.databaseID, std::string("restore failed: timed out waiting for VM")};
        co_await env.pool->exec(ctx::Context::background(), kSetRestoreError, params);
      };
      co_await bestEffort(logger, "database restore: mark the row failed", mark);
      co_return;
    }
    // An address that cannot be read is looked at again after the next wait.
    auto look = [&]() -> async::Task<void> {
      const db::Params params{job.databaseID};
      db::Result row = co_await env.pool->exec(ctx::Context::background(), kSelectDatabaseVMIP, params);
      if (!row.empty()) vmIP = row.str(0, 0);
    };
    co_await bestEffort(logger, "database restore: VM address lookup", look);
  }

  const proc::Spec spec = postgresSpec("pg_restore",
                                       {"-h", vmIP, "-p", "5432", "-U", job.user, "-d", job.dbName, "--no-owner",
                                        "--no-privileges", job.backupPath},
                                       job.password);
  const RunResult run = co_await runWithRetries(budget, env.timing, spec);
  if (!run.ok) {
    logger.error("database restore: pg_restore failed",
                 {{"database", job.databaseID},
                  {"err", run.err},
                  {"stderr", proc::truncateOutput(run.output, kLoggedOutputBytes)}});
    // The tenant sees what pg_restore said; its exit status only when it
    // said nothing.
    const std::string& said = run.output.empty() ? run.err : run.output;
    auto mark = [&]() -> async::Task<void> {
      const db::Params params{job.databaseID, "restore failed: " + proc::truncateOutput(said, kRowErrorBytes)};
      co_await env.pool->exec(ctx::Context::background(), kSetRestoreError, params);
    };
    co_await bestEffort(logger, "database restore: mark the row failed", mark);
    co_return;
  }
  logger.info("database restore complete", {{"database", job.databaseID}, {"backup", job.backupPath}});
  const Json event{{"database_id", job.databaseID}, {"backup", job.backupPath}};
  co_await events::Emit(ctx::Context::background(), *env.pool, std::nullopt, "database_restore_done", event);
}

async::Task<void> runCacheBackup(JobEnv env, CacheBackupJob job) {
  const ctx::Ctx budget = jobBudget(env.timing);
  log::Logger& logger = *env.logger;
  if (std::string err = co_await makeDirOffLoop(env.dir); !err.empty()) {
    logger.error("cache backup: mkdir", {{"err", err}});
    co_return;
  }
  const std::string finalPath = joinPath(env.dir, job.cacheID + "-" + backupTimeStamp(env.timing.now()) + ".rdb");
  const std::string partialPath = finalPath + ".partial";

  proc::Spec spec;
  spec.program = "valkey-cli";
  spec.args = {"-h", job.vmIP, "-p", "6379", "--rdb", partialPath};
  // Never an argument: argv is visible to every user of the host.
  spec.env = {{"REDISCLI_AUTH", job.password}};
  spec.umask = 077;
  RunResult run;
  for (int attempt = 0; attempt < env.timing.attempts; ++attempt) {
    // The snapshot tool's chatter is not kept.
    run = co_await runProgram(budget, spec, 0);
    if (run.ok) break;
    if (!co_await async::sleepFor(budget, env.timing.retryWait)) co_return;
  }
  if (!run.ok) {
    logger.error("cache backup failed", {{"cache", job.slug}, {"err", run.err}});
    co_return;
  }
  if (!co_await fileHasBytes(partialPath)) {
    logger.error("cache backup empty", {{"cache", job.slug}});
    co_return;
  }
  if (!co_await renameOffLoop(partialPath, finalPath)) {
    logger.error("publish cache backup", {{"cache", job.cacheID}});
    co_return;
  }
  try {
    const db::Params params{job.cacheID};
    co_await env.pool->exec(budget, kMarkCacheBackup, params);
  } catch (const std::exception& e) {
    logger.error("cache backup marker", {{"err", e.what()}});
  }
  const Json event{{"cache_id", job.cacheID}};
  co_await events::Emit(budget, *env.pool, std::nullopt, "cache_backup_done", event);
  logger.info("cache backup ok", {{"cache", job.slug}, {"file", finalPath}});
}

// ---- names ----

std::string backupTimeStamp(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

std::string restoredName(const std::string& slug, std::chrono::system_clock::time_point at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return slug + "-restore-" + std::to_string(secs % 100000);
}

std::string latestBackupFile(const std::string& dir, const std::string& id) {
  const std::string name = newestEntry(dir, id, ".dump");
  return name.empty() ? "" : joinPath(dir, name);
}

std::string latestCacheBackup(const std::string& dir, const std::string& id) { return newestEntry(dir, id, ".rdb"); }

}  // namespace quorvel::api::services
