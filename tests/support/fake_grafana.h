#pragma once
// A stand-in for the Grafana beside the control plane, on 127.0.0.1 and the
// port the server under test is told of (config::Outbound). It answers by
// path:
//   /admin/grafana/redirect?to=<escaped Location>  302 with that Location
//   /admin/grafana/slow   a chunked answer: "first\n", then, once the test
//                         calls releaseSlow(), "rest\n"
//   /admin/grafana/broken announces 1,000 bytes, sends 10 and closes
//   any request with an Upgrade header  101, then echoes every byte
//   anything else         200 with a JSON echo of the request: "method",
//                         "target" (raw), "headers" ([name, value] pairs in
//                         arrival order), "body_length", "body_sha256"
// Not listening is the fake not made.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_http_server.h"

namespace quorvel::testsupport {

class FakeGrafana {
 public:
  explicit FakeGrafana(int port);
  ~FakeGrafana();
  FakeGrafana(const FakeGrafana&) = delete;
  FakeGrafana& operator=(const FakeGrafana&) = delete;

  std::vector<testing::ReceivedRequest> requests() const { return server_->requests(); }
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    return server_->waitForRequests(n, limit);
  }
  // Lets every slow answer send its rest.
  void releaseSlow();

 private:
  testing::FakeAnswer answer(const testing::ReceivedRequest& req);

  std::mutex mu_;
  std::condition_variable released_;
  bool slowReleased_ = false;
  bool stopping_ = false;
  std::unique_ptr<testing::FakeHttpServer> server_;
};

}  // namespace quorvel::testsupport
