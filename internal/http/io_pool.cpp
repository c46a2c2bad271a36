#include "internal/http/io_pool.h"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>

#include "internal/async/async.h"
#include "internal/http/diagnostics.h"

namespace quorvel::http {

namespace asio = boost::asio;

IoPool& IoPool::instance() {
  static IoPool* pool = new IoPool();
  return *pool;
}

IoPool::IoPool() {
  std::size_t n = std::max(2u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < n; ++i) {
    // Concurrency hint 1: one thread runs the loop, which lets it keep the
    // handlers it schedules for itself off its shared queue.
    auto loop = std::make_unique<asio::io_context>(1);
    guards_.emplace_back(loop->get_executor());
    std::thread([loop = loop.get()] { run(*loop); }).detach();
    loops_.push_back(std::move(loop));
  }
}

void IoPool::run(asio::io_context& loop) {
  async::markIoThread();
  async::fireDeadlinesOn(loop);
  for (;;) {
    // Connections catch their own failures; whatever still escapes must
    // not end the process, nor this thread with the connections it holds.
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      report(std::string("http: I/O thread: ") + e.what());
    } catch (...) {
      report("http: I/O thread: unknown exception");
    }
  }
}

}  // namespace quorvel::http
