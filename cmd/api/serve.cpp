// The control-plane API server's process: configured from the environment,
// serving the public, internal and operator listeners until a signal.
#include "cmd/api/serve.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "internal/api/services/backups.h"
#include "internal/api/server.h"
#include "internal/api/telemetry/collector.h"
#include "internal/api/tenants/scope.h"
#include "internal/async/async.h"
#include "internal/config/config.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/log/logger.h"
#include "internal/proc/proc.h"

namespace {

using quorvel::log::Logger;

// Backups still running end here with their programs, and so does every
// other child program: none may go on holding a tenant's password once the
// process that started it is gone. On every way out; after a shutdown the
// jobs have already been interrupted and waited for. Cancelling the jobs
// also keeps one from starting a program after the kill.
void endChildPrograms() {
  quorvel::api::services::cancelJobs();
  quorvel::proc::killAll();
}

// Failures write one record and end the process at once: nothing else is
// cleaned up, background work is cut off with the process.
[[noreturn]] void fail(Logger& logger, const char* msg, const std::string& err) {
  logger.error(msg, {{"err", err}});
  endChildPrograms();
  _exit(1);
}

// The first SIGINT or SIGTERM cancels the process context; both stay blocked
// (and so without effect) for the rest of the process's life.
void armSignals(const quorvel::ctx::Ctx& process) {
  std::thread([process] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) process->cancel();
    }
  }).detach();
}

// Every open connection costs a descriptor, and the soft limit a process is
// usually handed (1024) is below what the listeners must hold: a thousand
// idle clients would otherwise leave the acceptor failing and new clients
// unserved. The hard limit is what the host actually allows.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);  // on failure the inherited limit stays; nothing to report
}

// Request and answer buffers come and go in sizes up to a few MiB. With its
// default sliding threshold, malloc serves such sizes from the heap after
// the first one is freed, and a burst of large requests would keep the
// process's memory at its peak. A fixed threshold keeps large buffers in
// their own mappings, which go back to the system when freed.
void boundHeapGrowth() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace

namespace quorvel::cmd {

void serveAPI(const config::Outbound& outbound) {
  raiseOpenFileLimit();
  boundHeapGrowth();
  // Block the two signals before any thread exists so every thread inherits
  // the mask and only the signal thread ever sees them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto loggerPtr = std::make_shared<Logger>();
  Logger& logger = *loggerPtr;
  quorvel::config::Config cfg = quorvel::config::FromEnv();
  if (std::string err = quorvel::config::Validate(cfg); !err.empty()) fail(logger, "refusing to start", err);

  auto process = quorvel::ctx::Context::withCancel(quorvel::ctx::Context::background());
  armSignals(process);

  quorvel::db::PoolPtr pool;
  try {
    pool = quorvel::db::Connect(process, cfg.DatabaseURL);
  } catch (const std::exception& e) {
    fail(logger, "db connect", e.what());
  }
  try {
    quorvel::db::Migrate(process, *pool);
  } catch (const std::exception& e) {
    fail(logger, "migrate", e.what());
  }
  // Runs beside the rest of start-up and stops with the process context;
  // nothing waits for it at shutdown.
  quorvel::api::telemetry::StartMetricsCollector(process, cfg, pool, loggerPtr, outbound);

  std::shared_ptr<quorvel::api::Server> server;
  try {
    server = quorvel::api::Server::New(pool, loggerPtr, cfg, outbound);
  } catch (const std::exception& e) {
    fail(logger, "secrets envelope", e.what());
  }
  // Tenants signed up by an earlier build were stored without a datacenter;
  // which one is theirs depends on this start's configuration, which no
  // migration can see.
  try {
    quorvel::async::runBlocking(quorvel::api::tenants::homeTenantsWithoutDatacenter(*server, process));
  } catch (const std::exception& e) {
    fail(logger, "tenant datacenters", e.what());
  }
  // One deadline for the whole shutdown, fixed as the signal comes (the
  // jobs' callback below looks first): the listeners stop by it and the
  // jobs' last writes end at it, so the exit waits for one grace, not two.
  quorvel::api::ShutdownDeadline shutdown;
  // Jobs are interrupted as soon as the signal comes, beside the listeners'
  // shutdown.
  const quorvel::ctx::CancelGuard interruptJobs(
      process, [&shutdown] { quorvel::api::services::interruptJobs(shutdown.at()); });
  std::string serveErr;
  try {
    serveErr = server->ServeContext(process, &shutdown);
  } catch (const std::exception& e) {
    // A route table that cannot be registered, or a listener that cannot be
    // built: the same record and status as any other serving failure.
    serveErr = e.what();
    if (serveErr.empty()) serveErr = "unknown error";
  }
  // An interrupted restore marks its row: before the pool closes, and no
  // later than the shutdown's deadline, so a silent database cannot hold
  // the exit; a mark it cuts off is named in the log. Also when the
  // listeners' shutdown failed at that deadline; at once when no signal
  // came (a listener failed).
  quorvel::api::services::awaitJobs();
  if (!serveErr.empty()) fail(logger, "server", serveErr);

  endChildPrograms();
  // Waits until every connection in use has been given back.
  pool->close();
  // Detached workers (the signal watcher, handler threads whose connections
  // were cut) may still be running: leave without running static
  // destructors under them.
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace quorvel::cmd
