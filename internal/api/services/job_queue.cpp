// The slots of backup and restore jobs, and their end at shutdown.
#include "internal/api/services/job_queue.h"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "internal/async/async.h"
#include "internal/log/logger.h"

namespace quorvel::api::services {

// One job's place. Lives in its queue's list while a ticket of it exists;
// every field is the queue's, under its lock.
struct JobTicket::Entry {
  std::string tenant;
  std::string service;  // tenant and service: one tenant cannot name another's
  std::uint64_t place = 0;
  bool inLine = false;
  // A slot is counted for the job: handed to it, or held by its Slot.
  bool granted = false;
  bool superseded = false;
  bool joined = false;
  // Set while the job waits in slot().
  std::shared_ptr<Wake> wake;
  std::list<Entry>::iterator self;
};

struct JobTicket::Held {
  JobQueue* queue = nullptr;
  Entry* entry = nullptr;
  ~Held() {
    if (queue != nullptr) queue->leave(*entry);
  }
};

// Ends a wait in slot() on the waiting job's own loop. Moving the expiry into
// the past ends a wait in progress and one not yet begun alike.
struct JobTicket::Wake {
  explicit Wake(const boost::asio::any_io_executor& e)
      : exec(e), timer(e, boost::asio::steady_timer::time_point::max()) {}
  void operator()(const std::shared_ptr<Wake>& self) const {
    boost::asio::post(exec, [self] { self->timer.expires_at(boost::asio::steady_timer::time_point::min()); });
  }
  boost::asio::any_io_executor exec;
  boost::asio::steady_timer timer;
};

// ---- the writes jobs owe at shutdown ----

// Shared with the deadline's callback, which may fire on another thread
// while the queue goes.
struct JobQueue::LastWrites {
  explicit LastWrites(ctx::Ctx s) : statements(std::move(s)) {}

  void owe(const Entry* e, std::function<void()> cutOff) {
    std::lock_guard lock(mu);
    owed[e] = std::move(cutOff);
  }
  bool settle(const Entry* e) {
    std::function<void()> was;
    {
      std::lock_guard lock(mu);
      const auto it = owed.find(e);
      if (it == owed.end()) return false;
      was = std::move(it->second);
      owed.erase(it);
    }
    // Destroyed outside the lock: what it holds is the job's.
    return true;
  }

  // The deadline: the writes still owed are named first and the statements
  // end after, so a job whose write the deadline ends finds it named
  // already and says nothing. Once; a second caller (the deadline's timer
  // and awaitJobs) returns when the first has finished.
  void cut() {
    std::call_once(once, [this] {
      std::vector<std::function<void()>> named;
      {
        std::lock_guard lock(mu);
        for (auto& [entry, cutOff] : owed) named.push_back(std::move(cutOff));
        owed.clear();
      }
      for (const auto& say : named) say();
      // Whatever a job still sends now would meet a closing pool.
      statements->cancel(ctx::kDeadlineExceeded);
    });
  }

  std::mutex mu;
  std::unordered_map<const Entry*, std::function<void()>> owed;
  std::once_flag once;
  const ctx::Ctx statements;
};

// ---- the ticket ----

async::Task<std::optional<JobTicket::Slot>> JobTicket::slot(ctx::Ctx c) const {
  const std::shared_ptr<Held> held = held_;
  JobQueue& q = *held->queue;
  Entry& e = *held->entry;
  const boost::asio::any_io_executor exec = co_await boost::asio::this_coro::executor;
  const auto wake = std::make_shared<Wake>(exec);
  std::vector<std::shared_ptr<Wake>> wakes;
  // The queue is told to stop before the jobs' budgets are, one by one: a
  // slot freed by one interrupted job must not start another's program.
  auto over = [&] { return (c && c->done()) || q.stopping_->done(); };
  auto decided = [&] { return e.superseded || e.granted || over(); };
  bool waits = false;
  {
    std::lock_guard lock(q.mu_);
    if (!decided()) {
      // Its own place, however long ago the job came: a restore that waited
      // for its VM is not sent to the back.
      if (!e.inLine) q.joinLineLocked(e);
      q.grantLocked(wakes);
      waits = !e.granted;
      if (waits) e.wake = wake;
    }
  }
  JobQueue::wakeAll(wakes);
  if (waits) {
    // Whatever c is, the process being told to stop ends the wait.
    const ctx::CancelGuard onStop(q.stopping_, [wake] { (*wake)(wake); });
    while (waits) {
      {
        boost::system::error_code ignored;
        async::detail::CancelScope scope(c, exec);
        co_await wake->timer.async_wait(boost::asio::bind_cancellation_slot(
            scope.slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ignored)));
      }
      std::lock_guard lock(q.mu_);
      waits = !decided();
      if (!waits) e.wake.reset();
    }
  }
  bool granted = false;
  {
    std::lock_guard lock(q.mu_);
    granted = e.granted;
    // Given up: the line goes on without it.
    if (!granted && e.inLine) q.leaveLineLocked(e);
  }
  if (!granted) co_return std::nullopt;
  Slot taken(held);
  // Too late to use: given back at once.
  if (over()) co_return std::nullopt;
  co_return std::optional<Slot>(std::move(taken));
}

bool JobTicket::superseded() const {
  std::lock_guard lock(held_->queue->mu_);
  return held_->entry->superseded;
}

bool JobTicket::joined() const {
  std::lock_guard lock(held_->queue->mu_);
  return held_->entry->joined;
}

bool JobTicket::interrupted() const { return held_->queue->stopping_->done(); }

ctx::Ctx JobTicket::budget(std::chrono::steady_clock::duration d) const {
  return ctx::Context::withTimeout(held_->queue->stopping_, d);
}

ctx::Ctx JobTicket::stopping() const { return held_->queue->stopping_; }

ctx::Ctx JobTicket::statements() const { return held_->queue->statements_; }

void JobTicket::owe(std::function<void()> cutOff) const {
  held_->queue->lastWrites_->owe(held_->entry, std::move(cutOff));
}

bool JobTicket::settle() const { return held_->queue->lastWrites_->settle(held_->entry); }

JobTicket::Slot::~Slot() {
  if (held_) held_->queue->release(*held_->entry);
}

// ---- the queue ----

JobQueue::JobQueue()
    : stopping_(ctx::Context::withCancel(ctx::Context::background())),
      statements_(ctx::Context::withCancel(ctx::Context::background())),
      lastWrites_(std::make_shared<LastWrites>(statements_)) {}

JobQueue::~JobQueue() = default;

void JobQueue::wakeAll(const std::vector<std::shared_ptr<Wake>>& wakes) {
  for (const auto& w : wakes) (*w)(w);
}

std::size_t JobQueue::tenantLimit() const { return std::max<std::size_t>(1, (limit_ + 1) / 2); }

JobTicket JobQueue::enter(std::size_t limit, JobKey key) {
  auto held = std::make_shared<JobTicket::Held>();
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    std::lock_guard lock(mu_);
    limit_ = std::max<std::size_t>(limit, 1);
    Entry& e = entries_.emplace_back();
    e.self = std::prev(entries_.end());
    e.tenant = std::move(key.tenant);
    e.service = e.tenant + "\n" + key.service;
    auto [found, fresh] = joinable_.try_emplace(e.service, &e);
    if (fresh) {
      e.place = nextPlace_++;
    } else {
      // The older job has run nothing yet: the newer one takes its place,
      // in line if the older one stood there.
      Entry& older = *found->second;
      e.place = older.place;
      e.joined = true;
      older.superseded = true;
      if (older.inLine) {
        tenants_.at(e.tenant).line[e.place] = &e;
        older.inLine = false;
        e.inLine = true;
      }
      if (older.wake) wakes.push_back(std::move(older.wake));
      found->second = &e;
    }
    // The limit may have grown.
    grantLocked(wakes);
    held->queue = this;
    held->entry = &e;
  }
  wakeAll(wakes);
  return JobTicket(std::move(held));
}

void JobQueue::joinLineLocked(Entry& e) {
  TenantJobs& jobs = tenants_[e.tenant];
  if (jobs.line.empty()) turns_.push_back(e.tenant);
  jobs.line.emplace(e.place, &e);
  e.inLine = true;
  ++waiting_;
}

void JobQueue::leaveLineLocked(Entry& e) {
  TenantJobs& jobs = tenants_.at(e.tenant);
  jobs.line.erase(e.place);
  e.inLine = false;
  --waiting_;
  if (jobs.line.empty()) turns_.remove(e.tenant);
  dropTenantIfIdleLocked(e.tenant);
}

void JobQueue::grantLocked(std::vector<std::shared_ptr<Wake>>& wakes) {
  while (running_ < limit_) {
    // With one slot, that slot is shared in turn. With more, the last free
    // one goes only to a tenant that holds none: two tenants whose
    // programs hang (one person behind two sign-ups) never hold them all.
    const bool lastFree = limit_ > 1 && running_ + 1 == limit_;
    // The tenant that holds the fewest, the first in turn among equals; a
    // tenant passed over keeps its place in the turns.
    auto chosen = turns_.end();
    TenantJobs* chosenJobs = nullptr;
    for (auto turn = turns_.begin(); turn != turns_.end(); ++turn) {
      TenantJobs& jobs = tenants_.at(*turn);
      if (jobs.running >= tenantLimit() || (lastFree && jobs.running > 0)) continue;
      if (chosenJobs == nullptr || jobs.running < chosenJobs->running) {
        chosen = turn;
        chosenJobs = &jobs;
        if (jobs.running == 0) break;  // none is fewer
      }
    }
    if (chosenJobs == nullptr) return;
    TenantJobs& jobs = *chosenJobs;
    Entry& next = *jobs.line.begin()->second;
    jobs.line.erase(jobs.line.begin());
    next.inLine = false;
    --waiting_;
    next.granted = true;
    // It runs a program now: no newer job of its service joins it.
    forgetJoinableLocked(next);
    ++jobs.running;
    ++running_;
    if (next.wake) wakes.push_back(std::move(next.wake));
    std::string tenant = *chosen;
    turns_.erase(chosen);
    if (!jobs.line.empty()) turns_.push_back(std::move(tenant));
  }
}

void JobQueue::releaseLocked(Entry& e, std::vector<std::shared_ptr<Wake>>& wakes) {
  e.granted = false;
  --tenants_.at(e.tenant).running;
  --running_;
  grantLocked(wakes);
  dropTenantIfIdleLocked(e.tenant);
}

void JobQueue::release(Entry& e) {
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    std::lock_guard lock(mu_);
    releaseLocked(e, wakes);
  }
  wakeAll(wakes);
}

void JobQueue::leave(Entry& e) {
  // A job gone owes nothing more.
  lastWrites_->settle(&e);
  std::vector<std::shared_ptr<Wake>> wakes;
  {
    std::lock_guard lock(mu_);
    if (e.inLine) leaveLineLocked(e);
    // Handed a slot it never took.
    if (e.granted) releaseLocked(e, wakes);
    forgetJoinableLocked(e);
    entries_.erase(e.self);
  }
  wakeAll(wakes);
}

void JobQueue::forgetJoinableLocked(const Entry& e) {
  if (auto j = joinable_.find(e.service); j != joinable_.end() && j->second == &e) joinable_.erase(j);
}

void JobQueue::dropTenantIfIdleLocked(const std::string& tenant) {
  const auto jobs = tenants_.find(tenant);
  if (jobs != tenants_.end() && jobs->second.running == 0 && jobs->second.line.empty()) tenants_.erase(jobs);
}

void JobQueue::launch(const boost::asio::any_io_executor& exec, std::shared_ptr<log::Logger> logger,
                      async::Task<void> job) {
  {
    std::lock_guard lock(mu_);
    ++launched_;
  }
  boost::asio::co_spawn(exec, std::move(job), [this, logger = std::move(logger)](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        logger->error("backup job failed", {{"err", err.what()}});
      } catch (...) {
        logger->error("backup job failed", {{"err", "unknown error"}});
      }
    }
    // Under the lock: awaitJobs may return, and the queue go, right after.
    std::lock_guard lock(mu_);
    --launched_;
    ended_.notify_all();
  });
}

void JobQueue::interrupt(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (graceEnd_) return;
    // Statements end at the deadline even when nobody waits for the jobs.
    graceEnd_ = ctx::Context::withDeadline(ctx::Context::background(), deadline);
    graceEnd_->onCancel([lastWrites = lastWrites_] { lastWrites->cut(); });
  }
  stopping_->cancel(kJobsShutdown);
}

bool JobQueue::awaitJobs() {
  if (async::onIoThread()) throw std::logic_error("JobQueue::awaitJobs called on an I/O thread");
  std::unique_lock lock(mu_);
  if (!graceEnd_) return launched_ == 0;
  const bool all = ended_.wait_until(lock, *graceEnd_->deadline(), [&] { return launched_ == 0; });
  const bool passed = graceEnd_->done();
  lock.unlock();
  // Past the deadline, the writes it cut off are named before this returns,
  // as the process may be gone before their jobs could say so; whoever
  // comes first, this or the deadline's timer.
  if (!all || passed) lastWrites_->cut();
  return all;
}

void JobQueue::cancelJobs() { stopping_->cancel("process exiting"); }

std::size_t JobQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::size_t JobQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace quorvel::api::services
