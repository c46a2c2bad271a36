/*
 * Routes each request to the fake Grafana by path inside answer(), which the server calls on its
 * own thread for each connection. Upgrade requests are checked first, so they win over any path. A
 * slow answer's second chunk waits on released_ until releaseSlow() or the destructor sets a flag
 * under mu_.
 */
#include "tests/support/fake_grafana.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "tests/support/deploy_fixtures.h"

namespace quorvel::testsupport {

namespace {

// The query's "to" value, percent-decoded.
std::string redirectTarget(const std::string& target) {
  const std::string key = "to=";
  auto at = target.find(key);
  if (at == std::string::npos) return "";
  std::string out;
  // Copies up to the next '&' or the end, decoding each %XX: "to=%2Fa%3Fb&x=1" gives "/a?b". A '%'
  // with fewer than two characters after it is copied as it is.
  for (std::size_t i = at + key.size(); i < target.size() && target[i] != '&'; ++i) {
    if (target[i] == '%' && i + 2 < target.size()) {
      out.push_back(static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

}  // namespace

FakeGrafana::FakeGrafana(int port) {
  server_ = std::make_unique<testing::FakeHttpServer>([this](const testing::ReceivedRequest& req) { return answer(req); },
                                                      "127.0.0.1", port, testing::FakeHttpServer::Serving::kConcurrently);
}

FakeGrafana::~FakeGrafana() {
  {
    std::lock_guard lock(mu_);
    // Raised before server_ goes, so a slow chunk still waiting wakes now and its thread can be
    // joined.
    stopping_ = true;
  }
  released_.notify_all();
  // Joins every connection thread while mu_ and released_ still exist.
  server_.reset();
}

void FakeGrafana::releaseSlow() {
  {
    std::lock_guard lock(mu_);
    slowReleased_ = true;
  }
  released_.notify_all();
}

testing::FakeAnswer FakeGrafana::answer(const testing::ReceivedRequest& req) {
  if (req.hasHeader("Upgrade")) {
    testing::FakeAnswer a;
    a.echoUpgrade = true;
    return a;
  }
  if (req.target.rfind("/admin/grafana/redirect?", 0) == 0) {
    testing::FakeAnswer a = testing::FakeAnswer::standard(302, "");
    a.headers.emplace_back("Location", redirectTarget(req.target));
    return a;
  }
  if (req.target == "/admin/grafana/broken") {
    testing::FakeAnswer a = testing::FakeAnswer::standard(200, "", "text/plain");
    // Each stream call fills at most 10 bytes. For the first call want is 1000, so the server sees
    // fewer than asked and closes after 10 bytes.
    a.streamLength = 1000;
    a.stream = [](std::uint64_t, char* out, std::size_t n) -> std::size_t {
      const std::size_t sent = std::min<std::size_t>(n, 10);
      std::fill(out, out + sent, 'x');
      return sent;
    };
    return a;
  }
  if (req.target == "/admin/grafana/slow") {
    testing::FakeAnswer a = testing::FakeAnswer::standard(200, "", "text/plain");
    a.chunkCount = 2;
    a.chunk = [this](std::size_t i) -> std::string {
      if (i == 0) return "first\n";
      std::unique_lock lock(mu_);
      // Bounded, so a test that never releases still ends.
      released_.wait_for(lock, std::chrono::seconds(30), [this] { return slowReleased_ || stopping_; });
      return "rest\n";
    };
    return a;
  }
  nlohmann::json headers = nlohmann::json::array();
  for (const auto& [name, value] : req.headers) headers.push_back({name, value});
  // tokenDigestParam is "\x" and the hexadecimal SHA-256 of its argument.
  const nlohmann::json echo = {{"method", req.method},
                               {"target", req.target},
                               {"headers", headers},
                               {"body_length", req.body.size()},
                               {"body_sha256", tokenDigestParam(req.body).substr(2)}};
  return testing::FakeAnswer::standard(200, echo.dump());
}

}  // namespace quorvel::testsupport
