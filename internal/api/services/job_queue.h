#pragma once
// The queue that backup and restore jobs share: slots for their programs,
// shared between tenants, and their end at shutdown.
//
// A job runs at once, detached, and holds a slot only while one of its
// programs (pg_dump, pg_restore, valkey-cli) runs: a restore that waits for
// its new VM, or any job between two runs, holds none, so jobs that only wait
// can never keep the others from running. The job keeps one ticket for its
// whole life, its tenant and its place in line, and every slot it asks for
// is served by that place: among its tenant's requests the oldest job first.
// A free slot goes to the waiting tenant that holds the fewest (one that
// holds none first; between equals, the tenants in turn), no tenant holds
// more than half of the slots, and with two slots or more the last free one
// goes only to a tenant that holds none: from four slots on, a tenant whose
// programs hang and a second one (the same person signed up twice) still
// leave a slot to a third.
//
// When the process is told to stop, every job is interrupted at once: its
// waits and its program end with a cause that says so, and it may still
// write what it has to say about that (a restore marks its row) until the
// shutdown's deadline, the one the listeners stop by; after that its
// statements end unsent, as the pool is about to close. A write a job owes
// (owe) that the deadline cuts off is named in the log at the deadline.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/async/task.h"
#include "internal/ctx/context.h"

namespace quorvel::log {
class Logger;
}

namespace quorvel::api::services {

// Which tenant a job works for and which job of which service it is
// ("database backup <id>", ...).
struct JobKey {
  std::string tenant;
  std::string service;
};

// What the contexts of interrupted jobs give as their cause.
inline constexpr const char* kJobsShutdown = "shutdown";

class JobQueue;

// A job's place in its queue, for the job's whole life. Copies share it; the
// place is given up when the last copy goes. Must not outlive its queue.
class JobTicket {
 public:
  class Slot;

  // Waits for a slot, granted by the rules above. Empty when c (the job's
  // budget) ends first, when the process is told to stop, or when a newer
  // job of the same service has taken this one's place.
  async::Task<std::optional<Slot>> slot(ctx::Ctx c) const;

  // A newer job of the same service took this one's place before it ran
  // any program: this one ends without a word.
  bool superseded() const;
  // This job took the place of such an older one.
  bool joined() const;
  // The process was told to stop.
  bool interrupted() const;

  // A budget of d from now, which also ends when the process is told to stop.
  ctx::Ctx budget(std::chrono::steady_clock::duration d) const;
  // Ends only when the process is told to stop: for waits the budget does
  // not cut short.
  ctx::Ctx stopping() const;
  // For the job's statements: ends at the shutdown's deadline.
  ctx::Ctx statements() const;

  // The job has a last write to make, should it not finish (a restore's
  // mark of its row), until settle(). When the shutdown's deadline passes
  // with it still owed, cutOff runs once, before the job's statements end
  // and before awaitJobs returns: the record that names what will never be
  // written, since the job's own word may come after the process has gone.
  // A later owe replaces it.
  void owe(std::function<void()> cutOff) const;
  // The write was made, or the job reports its failure itself: true when
  // it was still owed, false when cutOff has taken it (and said it).
  bool settle() const;

 private:
  friend class JobQueue;
  struct Entry;
  struct Held;
  struct Wake;
  explicit JobTicket(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

// One slot, taken for one run of a program and given back when destroyed.
class JobTicket::Slot {
 public:
  Slot(Slot&& other) noexcept : held_(std::move(other.held_)) {}
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot();

 private:
  friend class JobTicket;
  explicit Slot(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

// Slots are the bound on programs; what waits is bounded by the services: a
// job for a service whose last job has not yet run a program takes that
// job's place in line, and the older job ends without a word (the newer
// request read the row last).
class JobQueue {
 public:
  JobQueue();
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // A ticket for a new job of the key. limit: the slots in force from now on
  // (at least 1).
  JobTicket enter(std::size_t limit, JobKey key);
  // Runs the job detached on exec; a failure that escapes it is logged. It
  // counts as running for awaitJobs until it ends.
  void launch(const boost::asio::any_io_executor& exec, std::shared_ptr<log::Logger> logger, async::Task<void> job);

  // The process is told to stop: every job's waits and programs end now with
  // kJobsShutdown, and their statements may run until deadline (the
  // shutdown's own, fixed when the signal came: see ShutdownDeadline in
  // internal/api/server.h). Jobs that come later end the same way. Only the
  // first call counts.
  void interrupt(std::chrono::steady_clock::time_point deadline);
  // Blocks until every launched job has ended, or the deadline of
  // interrupt() has passed; true when every one ended. At the deadline the
  // cutOff of every write still owed runs, then the jobs' statements end
  // unsent; past it, this returns only once those cutOffs have run. At
  // once when interrupt() was never called. Never on an I/O thread.
  bool awaitJobs();
  // Cancels every job's waits and programs (a program's context kills it),
  // also when interrupt() never came: for the moment the process exits.
  // Waits for nothing.
  void cancelJobs();

  // Slots taken, and jobs in line for one.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  friend class JobTicket;
  friend struct JobTicket::Held;
  friend class JobTicket::Slot;
  using Entry = JobTicket::Entry;
  using Wake = JobTicket::Wake;
  struct LastWrites;
  struct TenantJobs {
    std::size_t running = 0;
    // In line for a slot, by place.
    std::map<std::uint64_t, Entry*> line;
  };

  static void wakeAll(const std::vector<std::shared_ptr<Wake>>& wakes);
  std::size_t tenantLimit() const;
  // Gives free slots by the rules above; the jobs to wake are added.
  void grantLocked(std::vector<std::shared_ptr<Wake>>& wakes);
  void joinLineLocked(Entry& e);
  void leaveLineLocked(Entry& e);
  // A slot given back, taken or not.
  void releaseLocked(Entry& e, std::vector<std::shared_ptr<Wake>>& wakes);
  void release(Entry& e);
  void leave(Entry& e);
  // The entry is no longer the job a newer one of its service may join.
  void forgetJoinableLocked(const Entry& e);
  void dropTenantIfIdleLocked(const std::string& tenant);

  mutable std::mutex mu_;
  std::size_t limit_ = 1;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::uint64_t nextPlace_ = 0;
  std::list<Entry> entries_;  // one per ticket
  std::unordered_map<std::string, TenantJobs> tenants_;  // while a tenant has a slot or a job in line
  // Tenants with jobs in line, the one whose turn comes next first.
  std::list<std::string> turns_;
  // By service, the job that has not yet run a program.
  std::unordered_map<std::string, Entry*> joinable_;

  // Ends when the process is told to stop; every budget derives from it.
  ctx::Ctx stopping_;
  // Ends at the shutdown's deadline.
  ctx::Ctx statements_;
  // The writes jobs owe, named at the deadline before statements_ ends.
  std::shared_ptr<LastWrites> lastWrites_;
  // Ends at the deadline interrupt() was given; null until then.
  ctx::Ctx graceEnd_;
  std::size_t launched_ = 0;  // jobs launched and not yet ended
  std::condition_variable ended_;
};

}  // namespace quorvel::api::services
