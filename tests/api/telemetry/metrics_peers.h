#pragma once
// The peers the metrics collector scrapes, as tests stand them up: the edge
// gateway on 127.0.0.1 and node agents on loopback addresses of their own
// (127.0.0.2, 127.0.0.3, …, and ::1), on ports of the test's own that the
// collector is told of (PeerPorts::outbound), so that tests run side by side.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/config/outbound.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/process.h"

namespace quorvel::testtelemetry {

using testing::FakeAnswer;
using testing::FakeHttpServer;
using testing::ReceivedRequest;

// The gateway's port and the one port of every agent (the collector asks
// each node on the same port), each free a moment ago.
struct PeerPorts {
  int gateway = testsupport::freePort();
  int agent = testsupport::freePort();

  // Where the server looks for them: the gateway's counters, the agents'
  // samples and VM logs.
  config::Outbound outbound() const {
    config::Outbound o;
    o.GatewayMetricsURL = "http://127.0.0.1:" + std::to_string(gateway) + "/metrics";
    o.AgentMetricsPort = agent;
    o.AgentLogPort = agent;
    return o;
  }
};

// A peer whose answer a test can change while it runs, and which can run a
// hook (a change to the database, say) when a request arrives.
class MetricsPeer {
 public:
  MetricsPeer(const std::string& address, int port) : state_(std::make_shared<State>()) {
    auto state = state_;
    server_ = std::make_unique<FakeHttpServer>(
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
