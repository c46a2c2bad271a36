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
  // A newer job of the service took this one's place before it ran.
  bool superseded = false;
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
// runs, each only while the budget lasts and each with a slot of the queue,
// held for that run alone. The wait after a failure follows every failure,
// the last too, and is not cut short by the budget; shutdown ends it.
async::Task<RunResult> runWithRetries(const JobTicket& ticket, const ctx::Ctx& budget, const JobTiming& timing,
                                      const proc::Spec& spec) {
  RunResult last;
  for (int attempt = 0; attempt < timing.attempts; ++attempt) {
    if (budget->done()) {
      // The previous run's output stays the one logged.
      last.ok = false;
      last.err = budget->err();
      break;
    }
    {
      std::optional<JobTicket::Slot> slot = co_await ticket.slot(budget);
      if (!slot) {
        // A newer job of the service took this one's place, or the budget
        // ended while it waited.
        last.ok = false;
        last.superseded = ticket.superseded();
        last.err = budget->err();
        break;
      }
      last = co_await runProgram(budget, spec, kLoggedOutputBytes + 1);
    }
    if (last.ok) break;
    co_await async::sleepFor(ticket.stopping(), timing.retryWait);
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

// The process's queue; never destroyed, as detached jobs may end after
// static destruction has begun.
JobQueue& jobQueue() {
  static JobQueue* queue = new JobQueue();
  return *queue;
}

// Starts the job on the request's executor with a ticket of the process's
// queue, under the server's job limit. The job holds its own shares of the
// pool and the logger: it outlives the request.
template <class Job>
async::Task<void> queueJob(Server& s, JobKey key, std::string dir, JobTiming timing,
                           async::Task<void> (*run)(JobEnv, Job), Job job) {
  auto exec = co_await boost::asio::this_coro::executor;
  JobEnv env{s.sharedPool(), s.sharedLogger(), std::move(dir), std::move(timing),
             jobQueue().enter(jobLimit(s), std::move(key))};
  jobQueue().launch(exec, s.sharedLogger(), run(std::move(env), std::move(job)));
}

// The record of a restored row left without its mark: the one an operator
// looks for, as such a row looks like a database that is merely empty.
void logRestoreNotMarked(log::Logger& logger, const std::string& databaseID, const std::string& err) {
  logger.error("database restore: mark failed", {{"database", databaseID}, {"err", err}});
}

// The mark of a restore that ended without its data, through the statements
// of the queue: still written until the shutdown's deadline, never after it.
// A mark not written is logged once: here, unless the shutdown's deadline
// came first and named it (the write the job owes, JobTicket::owe).
async::Task<void> markRestoreFailed(const JobEnv& env, std::string databaseID, std::string error) {
  std::string failure;
  try {
    const db::Params params{databaseID, "restore failed: " + error};
    co_await env.pool->exec(env.ticket.statements(), kSetRestoreError, params);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (env.ticket.settle() && !failure.empty()) logRestoreNotMarked(*env.logger, databaseID, failure);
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

void interruptJobs(std::chrono::steady_clock::time_point deadline) { jobQueue().interrupt(deadline); }

void awaitJobs() { jobQueue().awaitJobs(); }

void cancelJobs() { jobQueue().cancelJobs(); }

async::Task<void> runDatabaseBackup(JobEnv env, DatabaseBackupJob job) {
  const JobTicket& ticket = env.ticket;
  const ctx::Ctx budget = ticket.budget(env.timing.budget);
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
  const RunResult run = co_await runWithRetries(ticket, budget, env.timing, spec);
  if (run.superseded) co_return;
  if (!run.ok) {
    co_await removeOffLoop(partialPath);
    if (ticket.interrupted()) {
      logger.error("manual backup: interrupted by shutdown", {{"database", job.databaseID}});
      co_return;
    }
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
    co_await env.pool->exec(ticket.statements(), kMarkDatabaseBackup, params);
  } catch (const std::exception& e) {
    logger.error("manual backup: mark failed", {{"database", job.databaseID}, {"err", e.what()}});
    co_return;
  }
  logger.info("manual backup complete", {{"database", job.databaseID}, {"file", finalPath}});
}

async::Task<void> runDatabaseRestore(JobEnv env, DatabaseRestoreJob job) {
  const JobTicket& ticket = env.ticket;
  const ctx::Ctx budget = ticket.budget(env.timing.budget);
  log::Logger& logger = *env.logger;
  // The database is left without its data: a worker that boots it later
  // must not hand the tenant an empty database that passes for a restored
  // one, so the row says why.
  auto interrupted = [&]() -> async::Task<void> {
    logger.error("database restore: interrupted by shutdown", {{"database", job.databaseID}});
    co_await markRestoreFailed(env, job.databaseID, "interrupted by shutdown");
  };
  // Owed until the data is in: a shutdown whose deadline passes first (a
  // database that does not answer) still leaves the row named in the log.
  ticket.owe([logger = env.logger, id = job.databaseID] {
    logRestoreNotMarked(*logger, id, "shutdown deadline passed");
  });
  // No slot while it waits: the VM may take long, or never come.
  std::string vmIP;
  while (vmIP.empty()) {
    if (!co_await async::sleepFor(budget, env.timing.vmPoll)) {
      if (ticket.interrupted()) {
        co_await interrupted();
        co_return;
      }
      logger.error("database restore: timed out waiting for VM", {{"database", job.databaseID}});
      co_await markRestoreFailed(env, job.databaseID, "timed out waiting for VM");
      co_return;
    }
    // An address that cannot be read is looked at again after the next
    // wait. The look ends with the budget, so a shutdown interrupts it at
    // once (a silent database would hold it to the deadline); the wait
    // after it then says why.
    try {
      const db::Params params{job.databaseID};
      db::Result row = co_await env.pool->exec(budget, kSelectDatabaseVMIP, params);
      if (!row.empty()) vmIP = row.str(0, 0);
    } catch (const std::exception&) {
      if (!budget->done()) warnBestEffortFailed(logger, "database restore: VM address lookup");
    }
  }

  const proc::Spec spec = postgresSpec("pg_restore",
                                       {"-h", vmIP, "-p", "5432", "-U", job.user, "-d", job.dbName, "--no-owner",
                                        "--no-privileges", job.backupPath},
                                       job.password);
  const RunResult run = co_await runWithRetries(ticket, budget, env.timing, spec);
  if (run.superseded) co_return;
  if (!run.ok && ticket.interrupted()) {
    co_await interrupted();
    co_return;
  }
  if (!run.ok) {
    logger.error("database restore: pg_restore failed",
                 {{"database", job.databaseID},
                  {"err", run.err},
                  {"stderr", proc::truncateOutput(run.output, kLoggedOutputBytes)}});
    // The tenant sees what pg_restore said; its exit status only when it
    // said nothing.
    const std::string& said = run.output.empty() ? run.err : run.output;
    co_await markRestoreFailed(env, job.databaseID, proc::truncateOutput(said, kRowErrorBytes));
    co_return;
  }
  ticket.settle();  // the data is in: no mark is owed
  logger.info("database restore complete", {{"database", job.databaseID}, {"backup", job.backupPath}});
  const Json event{{"database_id", job.databaseID}, {"backup", job.backupPath}};
  co_await events::Emit(ticket.statements(), *env.pool, std::nullopt, "database_restore_done", event);
}

async::Task<void> runCacheBackup(JobEnv env, CacheBackupJob job) {
  const JobTicket& ticket = env.ticket;
  const ctx::Ctx budget = ticket.budget(env.timing.budget);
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
  // The budget's end says nothing; shutdown says so.
  auto ended = [&] {
    if (ticket.interrupted()) logger.error("cache backup: interrupted by shutdown", {{"cache", job.slug}});
  };
  RunResult run;
  for (int attempt = 0; attempt < env.timing.attempts; ++attempt) {
    {
      std::optional<JobTicket::Slot> slot = co_await ticket.slot(budget);
      if (!slot) {
        if (!ticket.superseded()) ended();
        co_return;
      }
      // The snapshot tool's chatter is not kept.
      run = co_await runProgram(budget, spec, 0);
    }
    if (run.ok) break;
    // The budget ends with the shutdown too, and then at once.
    if (!co_await async::sleepFor(budget, env.timing.retryWait)) {
      ended();
      co_return;
    }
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
  // Bound to the budget, but a shutdown after the file is published lets
  // the row and the event still be written within its grace.
  const ctx::Ctx marking = ctx::Context::withDeadline(ticket.statements(), *budget->deadline());
  try {
    const db::Params params{job.cacheID};
    co_await env.pool->exec(marking, kMarkCacheBackup, params);
  } catch (const std::exception& e) {
    logger.error("cache backup marker", {{"err", e.what()}});
  }
  const Json event{{"cache_id", job.cacheID}};
  co_await events::Emit(marking, *env.pool, std::nullopt, "cache_backup_done", event);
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
