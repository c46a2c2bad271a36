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
// budget of its own, which shutdown does not cut; a job still running when
// the process ends ends with it (its child's process group is killed when
// the job's frame is destroyed). Jobs report only through rows, events and
// log records.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/api/server.h"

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
// logger, so it lives on whatever happens to the request.
struct JobEnv {
  db::PoolPtr pool;
  std::shared_ptr<log::Logger> logger;
  std::string dir;  // the backup directory of the job's kind
  JobTiming timing;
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
// a failure (or no VM within the budget) lands in the row's error column.
async::Task<void> runDatabaseRestore(JobEnv env, DatabaseRestoreJob job);
// valkey-cli --rdb into "<id>-<stamp>.rdb"; a failed or empty snapshot
// leaves its partial file.
async::Task<void> runCacheBackup(JobEnv env, CacheBackupJob job);

// Kills the programs of the jobs still running (each with its process
// group), for the moment the process exits: a pg_dump must not live on
// without its job. The jobs themselves are not waited for; waiting ones
// never start.
void endJobPrograms();

// Which tenant a job works for and which job of which service it is
// ("database backup <id>", ...): a service has at most one job waiting.
struct JobKey {
  std::string tenant;
  std::string service;
};

// Runs detached jobs, at most `limit` at once and at most half of them (at
// least one) for any one tenant, so a tenant whose jobs hang cannot hold
// every slot. The others wait, one line per tenant, and a free slot goes to
// the tenants in turn, each giving its oldest waiting job. A job for a
// service that already has one waiting takes that job's place in line (the
// newer request read the row last) instead of queueing again, so what waits
// is bounded by the services, not by the requests.
class JobQueue {
 public:
  // The limit in force for this start and those after it (at least 1).
  // False when the job took the place of one already waiting.
  bool start(std::size_t limit, const boost::asio::any_io_executor& exec, std::shared_ptr<log::Logger> logger,
             JobKey key, async::Task<void> job);
  // Drops the jobs still waiting (they never start).
  void dropWaiting();
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Pending {
    boost::asio::any_io_executor exec;
    std::shared_ptr<log::Logger> logger;
    std::string service;
    async::Task<void> job;
  };
  struct TenantJobs {
    std::size_t running = 0;
    std::list<Pending> waiting;
  };
  using Tenants = std::unordered_map<std::string, TenantJobs>;
  // A tenant's share of the slots.
  std::size_t tenantLimit() const;
  // Takes the waiting jobs that may start now off their lines and counts
  // them as running; the caller launches them once the lock is released.
  std::vector<std::pair<std::string, Pending>> takeStartable();
  void launch(std::string tenant, Pending p);
  void finished(const std::string& tenant);

  mutable std::mutex mu_;
  std::size_t limit_ = 1;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  Tenants tenants_;  // an entry lives while its tenant has a job running or waiting
  // Tenants with jobs waiting, the one whose turn comes next first.
  std::list<std::string> turns_;
  // Each waiting job by its service, to find it again.
  std::unordered_map<std::string, std::list<Pending>::iterator> waitingByService_;
};

// Starts the job detached through the process's job queue, at most `limit`
// jobs running at once.
void startJob(std::size_t limit, const boost::asio::any_io_executor& exec, std::shared_ptr<log::Logger> logger,
              JobKey key, async::Task<void> job);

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
