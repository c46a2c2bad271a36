#pragma once
// The administration API of an object-storage pool (Garage), as far as the
// server uses it: POST /v2/CreateKey. Until told otherwise it answers 200
// with a fresh pair of credentials for every call (random, so keys of two
// fakes never clash either). Every request is recorded: method, target with
// its query, headers and body.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_remote.h"

namespace quorvel::testing {

class FakeGarage {
 public:
  struct Key {
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string name;
  };

  FakeGarage() { issueKeys(); }

  // Every later call answers status (with its usual reason phrase) and
  // body, after delay.
  void answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    FakeAnswer a = FakeAnswer::standard(status, std::move(body));
    a.delay = delay;
    peer_.on("POST", kCreateKey, a);
  }

  // Back to fresh credentials for every call, after delay.
  void issueKeys(std::chrono::milliseconds delay = {}) {
    peer_.on("POST", kCreateKey, [this, delay](const ReceivedRequest& r) {
      Key key{"GK" + randomHex(12), randomHex(32), nameOf(r.body)};
      {
        std::lock_guard lock(mu_);
        issued_.push_back(key);
      }
      nlohmann::json body = {{"accessKeyId", key.accessKeyId},
                             {"name", key.name},
                             {"secretAccessKey", key.secretAccessKey},
                             {"expired", false},
                             {"buckets", nlohmann::json::array()}};
      FakeAnswer a = FakeAnswer::standard(200, body.dump());
      a.delay = delay;
      return a;
    });
  }

  // The keys handed out so far, in order.
  std::vector<Key> issued() const {
    std::lock_guard lock(mu_);
    return issued_;
  }

  int port() const { return peer_.port(); }
  std::string base() const { return peer_.base(); }
  std::vector<ReceivedRequest> requests() const { return peer_.requests(); }
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    return peer_.waitForRequests(n, limit);
  }

 private:
  static constexpr const char* kCreateKey = "/v2/CreateKey";

  static std::string randomHex(int bytes) {
    static std::mutex mu;
    static std::random_device device;
    std::lock_guard lock(mu);
    std::string out;
    char two[3];
    for (int i = 0; i < bytes; ++i) {
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(device() & 0xFF));
      out += two;
    }
    return out;
  }

  static std::string nameOf(const std::string& body) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object() && parsed.contains("name") && parsed["name"].is_string()) return parsed["name"];
    return "";
  }

  mutable std::mutex mu_;
  std::vector<Key> issued_;
  // Last: it stops before what its handlers touch goes.
  FakeRemote peer_;
};

}  // namespace quorvel::testing
