#pragma once
// The I/O threads every Server of the process shares (internal to
// internal/http).
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <vector>

namespace quorvel::http {

// The I/O threads: one event loop per core, each run by exactly one thread,
// shared by every Server of the process. A connection is handed to one loop
// when accepted and never leaves it, so neither it nor its handlers need a
// lock or a strand. Started with the first listener; never stopped: work
// still queued at exit belongs to a process that is ending anyway.
class IoPool {
 public:
  static IoPool& instance();

  // The loop for the next accepted connection, in turn.
  boost::asio::io_context& next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

 private:
  IoPool();
  static void run(boost::asio::io_context& loop);

  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace quorvel::http
