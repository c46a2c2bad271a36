#pragma once
// A bounded wait for something another thread or process does in its own
// time: the limit only bounds a failure, a passing test never waits it out.
#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::testsupport {

// Polls done until it holds or limit has passed; its last answer.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace quorvel::testsupport
