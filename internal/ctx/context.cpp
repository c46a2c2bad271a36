#include "internal/ctx/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace quorvel::ctx {
namespace {

// One process-wide thread fires deadlines, so a timed context costs no thread.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: lives with the process
    return *timer;
  }

  std::uint64_t schedule(Clock::time_point at, std::weak_ptr<Context> target) {
    std::lock_guard lock(mu_);
    auto id = nextId_++;
    auto [it, inserted] = entries_.emplace(std::make_pair(at, id), std::move(target));
    // The thread sleeps until the earliest deadline; only a new earliest one
    // changes that. Waking it for every request's (later) deadline would
    // cost a context switch per request.
    if (it == entries_.begin()) cv_.notify_one();
    return id;
  }

  void unschedule(Clock::time_point at, std::uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(std::make_pair(at, id));
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = entries_.begin();
      // Copied: the entry may be erased by unschedule() while we wait.
      const auto at = it->first.first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto target = it->second.lock();
      entries_.erase(it);
      lock.unlock();
      if (target) target->cancel(kDeadlineExceeded);
      target.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::weak_ptr<Context>> entries_;
  std::uint64_t nextId_ = 1;
};

thread_local DeadlineScheduler* threadScheduler = nullptr;

}  // namespace

void setThreadDeadlineScheduler(DeadlineScheduler* scheduler) { threadScheduler = scheduler; }

Ctx Context::make() { return std::make_shared<Context>(Key{}); }

Ctx Context::background() {
  static Ctx bg = make();
  return bg;
}

Ctx Context::withCancel(const Ctx& parent) {
  Ctx c = make();
  c->attach(parent);
  return c;
}

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) {
  Ctx c = make();
  if (auto bound = parent ? parent->deadline() : std::nullopt; bound && *bound < deadline) deadline = *bound;
  c->setDeadline(deadline);
  c->attach(parent);
  if (!c->done()) {
    if (Clock::now() >= deadline) {
      c->cancel(kDeadlineExceeded);
    } else if (threadScheduler) {
      c->loopTimer_ = threadScheduler->schedule(deadline, c);
    } else {
      c->timerId_ = DeadlineTimer::instance().schedule(deadline, c);
    }
  }
  return c;
}

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Ctx Context::withOwnedDeadline(Clock::time_point deadline) {
  Ctx c = make();
  c->setDeadline(deadline);
  return c;
}

void Context::moveOwnedDeadline(Clock::time_point deadline) { setDeadline(deadline); }

void Context::attach(const Ctx& parent) {
  if (!parent) return;
  parent_ = parent;
  std::weak_ptr<Context> self = weak_from_this();
  parentCallback_ = parent->onCancel([self, parent = std::weak_ptr<Context>(parent)] {
    auto s = self.lock();
    auto p = parent.lock();
    if (s) s->cancel(p ? p->err() : std::string(kCanceled));
  });
}

Context::~Context() {
  if (auto p = parent_.lock()) p->removeCallback(parentCallback_);
  // A scheduled deadline never moves: it is the one the entry was filed under.
  if (timerId_ != 0) {
    if (auto at = deadline()) DeadlineTimer::instance().unschedule(*at, timerId_);
  }
}

void Context::cancel(std::string_view reason) {
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    // The usual reasons are kept as the constants they are: cancelling the
    // context of every finished request must not cost an allocation.
    if (reason.empty() || reason == kCanceled) {
      reason_ = kCanceled;
    } else if (reason == kDeadlineExceeded) {
      reason_ = kDeadlineExceeded;
    } else {
      otherReason_ = std::string(reason);
    }
    done_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

std::string Context::err() const {
  if (!done()) return {};
  std::lock_guard lock(mu_);
  return reason_ ? std::string(reason_) : otherReason_;
}

bool Context::waitFor(Clock::duration timeout) {
  if (done()) return true;
  // Waiting is rare (start-up, shutdown, tests): the means to wait are made
  // here rather than carried by every context.
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  auto w = std::make_shared<Waiter>();
  auto id = onCancel([w] {
    {
      std::lock_guard lock(w->mu);
      w->woken = true;
    }
    w->cv.notify_all();
  });
  {
    std::unique_lock lock(w->mu);
    w->cv.wait_for(lock, timeout, [&] { return w->woken; });
  }
  removeCallback(id);
  return done();
}

void Context::wait() {
  while (!waitFor(std::chrono::hours(24))) {
  }
}

Context::CallbackId Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      auto id = nextId_++;
      callbacks_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
}

}  // namespace quorvel::ctx
