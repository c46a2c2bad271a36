#pragma once
// Manual backups and restores of managed databases and caches, and the
// download of cache snapshots by node agents.
//
// A backup runs pg_dump or valkey-cli on this host against the service's VM
// and keeps the result as a file in the backup directory; a database restore
// creates a new database and runs pg_restore into it once its VM is up; a
// cache restore creates a new cache and queues a seed_cache task whose agent
// downloads the snapshot. The work runs as a detached job on the loop of the
// request that started it: the request answers 202 at once, and neither the
// client going away nor the request's end touches the job. A job has a
// budget of its own and takes a slot of the job queue (job_queue.h) only for
// each run of its program, so a restore waiting for its VM holds none.
// When the process is told to stop, the jobs are interrupted at once: each
// says so in the log ("...: interrupted by shutdown"), an interrupted
// restore marks its row failed, and the process waits for these last
// writes, until the shutdown's deadline, before it closes the pool; a mark
// the deadline cuts off is named in the log ("database restore: mark
// failed"). The programs still running are killed with the process.
// Jobs report only through rows, events and log records.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/api/server.h"
#include "internal/api/services/job_queue.h"

namespace quorvel::api::services {

// POST /v1/databases/{id}/backup: 202 {"started":"true"}.
async::Task<void> handleDatabaseBackup(Server& s, Response& w, Request& r);
// POST /v1/databases/{id}/restore: 202 with the new database.
async::Task<void> handleRestoreDatabase(Server& s, Response& w, Request& r);
// POST /v1/caches/{id}/backup: 202 {"started":"true"}.
async::Task<void> handleCacheBackup(Server& s, Response& w, Request& r);
// POST /v1/caches/{id}/restore: 202 with the new cache.
async::Task<void> handleRestoreCache(Server& s, Response& w, Request& r);
// GET /agent/cache-backups/{name}: the snapshot file, ranges and
// conditional requests honoured.
async::Task<void> handleAgentCacheBackup(Server& s, Response& w, Request& r);

// ---- jobs ----

// The times a job keeps. The handlers use the defaults; tests pass shorter
// ones and a clock of their own.
struct JobTiming {
  std::chrono::steady_clock::duration budget = std::chrono::minutes(30);
  // Between failed runs of the program.
  std::chrono::steady_clock::duration retryWait = std::chrono::seconds(5);
  // Between looks at a restored database's VM address.
  std::chrono::steady_clock::duration vmPoll = std::chrono::seconds(5);
  int attempts = 10;
  // The time the file name and the restored name are made from.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::chrono::seconds kCacheRetryWait{3};

// What a job holds of the server: its own shares of the pool and the
// logger, so it lives on whatever happens to the request, and its ticket.
struct JobEnv {
  db::PoolPtr pool;
  std::shared_ptr<log::Logger> logger;
  std::string dir;  // the backup directory of the job's kind
  JobTiming timing;
  JobTicket ticket;
};

struct DatabaseBackupJob {
  std::string databaseID, slug, user, password, dbName, vmIP;
};
struct DatabaseRestoreJob {
  std::string databaseID, slug, user, password, dbName, backupPath;
};
struct CacheBackupJob {
  std::string cacheID, slug, password, vmIP;
};

// pg_dump into "<id>-<stamp>.dump" (".partial" until complete), at most
// `attempts` runs; marks last_backup_at once the file is published.
async::Task<void> runDatabaseBackup(JobEnv env, DatabaseBackupJob job);
// Waits for the new database's VM address, then pg_restore of the backup;
// a failure (no VM within the budget, an interruption) lands in the row's
// error column.
async::Task<void> runDatabaseRestore(JobEnv env, DatabaseRestoreJob job);
// valkey-cli --rdb into "<id>-<stamp>.rdb"; a failed or empty snapshot
// leaves its partial file.
async::Task<void> runCacheBackup(JobEnv env, CacheBackupJob job);

// The process's jobs, told that it stops (SIGINT, SIGTERM): interrupts them
// all at once; their last statements may run until the shutdown's deadline.
void interruptJobs(std::chrono::steady_clock::time_point deadline);
// Blocks until the interrupted jobs have ended, at most until that deadline
// (then names the marks it cut off); at once when they were never
// interrupted. Before the pool closes: no job writes through a closed pool.
void awaitJobs();
// Cancels every job's waits and programs (JobQueue::cancelJobs), for the
// moment the process exits: a pg_dump must not live on without its job.
void cancelJobs();

// ---- names ----

// UTC "YYYYMMDD-HHMMSS.nnnnnnnnn".
std::string backupTimeStamp(std::chrono::system_clock::time_point at);
// "<slug>-restore-<unix seconds % 100000>".
std::string restoredName(const std::string& slug, std::chrono::system_clock::time_point at);
// The newest "<id>-*.dump" that is not a directory (full path), "" when none.
std::string latestBackupFile(const std::string& dir, const std::string& id);
// The newest "<id>-*.rdb" that is not a directory (its name alone), "" when none.
std::string latestCacheBackup(const std::string& dir, const std::string& id);

}  // namespace quorvel::api::services
