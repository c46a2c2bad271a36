#pragma once
// A peer whose answers a test scripts per method and path: a remote control
// plane as a hub sees it, or any other outside service. The path is the
// request target without its query (the recorded target keeps the query).
// Unscripted requests answer 404 {"error":"not found"}, as this server
// answers an unknown route. Every request is recorded before it is
// answered; a scripted answer may be slow (delay) or never come (drop).
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace quorvel::testing {

class FakeRemote {
 public:
  using Responder = std::function<FakeAnswer(const ReceivedRequest&)>;

  FakeRemote() : server_([this](const ReceivedRequest& r) { return respond(r); }) {}

  FakeRemote(const FakeRemote&) = delete;
  FakeRemote& operator=(const FakeRemote&) = delete;

  // From now on, method and path answer this (replacing an earlier script).
  void on(const std::string& method, const std::string& path, FakeAnswer answer) {
    on(method, path, [answer](const ReceivedRequest&) { return answer; });
  }
  void on(const std::string& method, const std::string& path, Responder responder) {
    std::lock_guard lock(mu_);
    script_[{method, path}] = std::move(responder);
  }

  int port() const { return server_.port(); }
  std::string base() const { return server_.base(); }
  std::vector<ReceivedRequest> requests() const { return server_.requests(); }
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    return server_.waitForRequests(n, limit);
  }

 private:
  FakeAnswer respond(const ReceivedRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    Responder responder;
    {
      std::lock_guard lock(mu_);
      auto it = script_.find({r.method, path});
      if (it != script_.end()) responder = it->second;
    }
    return responder ? responder(r) : FakeAnswer::standard(404, R"({"error":"not found"})");
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Responder> script_;
  // Last: it stops, and no handler runs any more, before the script goes.
  FakeHttpServer server_;
};

}  // namespace quorvel::testing
