#include "internal/async/async.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <thread>

namespace quorvel::async {

namespace detail {

namespace {
// The lowest priority: a core that an event loop wants goes to the loop
// (about 1/70 of its share left for the pool), so a burst of bcrypt work
// slows logins rather than every other request.
constexpr int kBlockingNice = 19;
}  // namespace

boost::asio::io_context& blockingPool() {
  // Never destroyed: work still queued at exit belongs to a process that
  // is ending anyway.
  static boost::asio::io_context* pool = [] {
    auto* loop = new boost::asio::io_context;
    std::size_t threads = std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread([loop] {
        // Per thread on Linux; children started from here inherit it too,
        // which suits dumps and restores.
        setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBlockingNice);
        auto keep = boost::asio::make_work_guard(*loop);
        loop->run();
      }).detach();
    }
    return loop;
  }();
  return *pool;
}

CancelScope::CancelScope(const ctx::Ctx& c, boost::asio::any_io_executor exec)
    : hook_(std::make_shared<CancelHook>()), ctx_(c) {
  hook_->exec = std::move(exec);
  if (!ctx_) return;
  // Runs on whichever thread cancels; the signal is emitted on the waiting
  // coroutine's own thread, which is the only one allowed to touch the
  // operation.
  id_ = ctx_->onCancel([hook = hook_] {
    std::lock_guard lock(hook->mu);
    if (!hook->live) return;
    boost::asio::post(hook->exec, [hook] {
      // The waiting scope may have ended between the post and now; its
      // signal then belongs to nothing and must stay quiet.
      std::lock_guard inner(hook->mu);
      if (hook->live) hook->signal.emit(boost::asio::cancellation_type::all);
    });
  });
}

CancelScope::~CancelScope() {
  if (ctx_) ctx_->removeCallback(id_);
  std::lock_guard lock(hook_->mu);
  hook_->live = false;
}

}  // namespace detail

Task<bool> sleepFor(const ctx::Ctx& c, std::chrono::steady_clock::duration d) {
  if (c && c->done()) co_return false;
  auto exec = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(exec, d);
  boost::system::error_code ec;
  detail::CancelScope scope(c, exec);
  co_await timer.async_wait(
      boost::asio::bind_cancellation_slot(scope.slot(), boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
  co_return !ec && !(c && c->done());
}

namespace {
thread_local bool ioThread = false;

// One timer per deadline on the loop of the thread that made the context, so
// a handler's time limit (the 2-s ping of /healthz, say) takes no lock
// shared with other threads.
class LoopDeadlines : public ctx::DeadlineScheduler {
 public:
  explicit LoopDeadlines(boost::asio::io_context& loop) : loop_(loop) {}

  std::shared_ptr<void> schedule(std::chrono::steady_clock::time_point at, std::weak_ptr<ctx::Context> target) override {
    auto timer = std::make_shared<boost::asio::steady_timer>(loop_, at);
    timer->async_wait([timer, target = std::move(target)](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto c = target.lock()) c->cancel(ctx::kDeadlineExceeded);
    });
    // The timer is touched on its own loop only, whichever thread lets go of
    // the context.
    auto exec = loop_.get_executor();
    return std::shared_ptr<void>(nullptr, [timer, exec](void*) { boost::asio::post(exec, [timer] { timer->cancel(); }); });
  }

 private:
  boost::asio::io_context& loop_;
};
}  // namespace

void fireDeadlinesOn(boost::asio::io_context& loop) {
  // Lives with the thread, which lives with the process.
  static thread_local LoopDeadlines deadlines(loop);
  ctx::setThreadDeadlineScheduler(&deadlines);
}

void markIoThread() { ioThread = true; }
bool onIoThread() { return ioThread; }

}  // namespace quorvel::async
