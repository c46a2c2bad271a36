#include "internal/ctx/context.h"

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

}  // namespace

Ctx Context::background() {
  static Ctx bg(new Context());
  return bg;
}

Ctx Context::withCancel(const Ctx& parent) {
  Ctx c(new Context());
  c->attach(parent);
  return c;
}

Ctx Context::withDeadline(const Ctx& parent, Clock::time_point deadline) {
  Ctx c(new Context());
  if (parent && parent->deadline_ && *parent->deadline_ < deadline) deadline = *parent->deadline_;
  c->deadline_ = deadline;
  c->attach(parent);
  if (!c->done()) {
    if (Clock::now() >= deadline) {
      c->cancel(kDeadlineExceeded);
    } else {
      c->timerId_ = DeadlineTimer::instance().schedule(deadline, c);
    }
  }
  return c;
}

Ctx Context::withTimeout(const Ctx& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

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
  if (timerId_ != 0 && deadline_) DeadlineTimer::instance().unschedule(*deadline_, timerId_);
}

void Context::cancel(const std::string& reason) {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (!err_.empty()) return;
    err_ = reason.empty() ? std::string(kCanceled) : reason;
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return !err_.empty();
}

std::string Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return !err_.empty(); });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return !err_.empty(); });
}

Context::CallbackId Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (err_.empty()) {
      auto id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace quorvel::ctx
