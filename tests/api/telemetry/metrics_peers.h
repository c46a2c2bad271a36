#pragma once
// The peers the metrics collector scrapes, as tests stand them up: the edge
// gateway on its fixed 127.0.0.1:6190 and node agents on port 6191 of
// loopback addresses of their own (127.0.0.2, 127.0.0.3, …, and ::1). The
// ports are fixed, so the tests that bind them run one at a time (a CTest
// resource lock); a port still held by a run elsewhere on the machine is
// waited for.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace quorvel::testtelemetry {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ReceivedRequest;

inline constexpr int kGatewayPort = 6190;
inline constexpr int kAgentPort = 6191;

// A FakeHttpServer on a fixed address and port; a port that a run elsewhere
// on the machine holds is waited for (a test holds it a few seconds at most).
inline std::unique_ptr<FakeHttpServer> listenFixed(FakeHttpServer::Handler handler, const std::string& address,
                                                  int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (true) {
    try {
      return std::make_unique<FakeHttpServer>(handler, address, port);
    } catch (const std::runtime_error&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
}

// A peer whose answer a test can change while it runs, and which can run a
// hook (a change to the database, say) when a request arrives.
class MetricsPeer {
 public:
  MetricsPeer(const std::string& address, int port) : state_(std::make_shared<State>()) {
    auto state = state_;
    server_ = listenFixed(
        [state](const ReceivedRequest&) {
          std::function<void()> hook;
          FakeAnswer answer;
          {
            std::lock_guard lock(state->mu);
            hook = state->hook;
            answer = state->answer;
          }
          if (hook) hook();
          return answer;
        },
        address, port);
  }

  void answer(FakeAnswer a) {
    std::lock_guard lock(state_->mu);
    state_->answer = std::move(a);
  }
  void answer(int status, std::string body) { answer(FakeAnswer::of(status, std::move(body), "text/plain")); }
  void onRequest(std::function<void()> hook) {
    std::lock_guard lock(state_->mu);
    state_->hook = std::move(hook);
  }
  std::vector<ReceivedRequest> requests() const { return server_->requests(); }

 private:
  struct State {
    std::mutex mu;
    FakeAnswer answer = FakeAnswer::of(200, "", "text/plain");
    std::function<void()> hook;
  };
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

// Whether this machine has an IPv6 loopback to bind.
inline bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One gateway line: family{host="<host>"} value.
inline std::string gatewayLine(const std::string& family, const std::string& host, long long value) {
  return "quorvel_gateway_" + family + "_by_host_total{host=\"" + host + "\"} " + std::to_string(value) + "\n";
}

// One agent line: family{vm="<vm>"} value.
inline std::string agentLine(const std::string& family, const std::string& vm, const std::string& value) {
  return family + "{vm=\"" + vm + "\"} " + value + "\n";
}

}  // namespace quorvel::testtelemetry
