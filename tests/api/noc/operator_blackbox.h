#pragma once
// The real binary on a fresh database with its first admin bootstrapped and
// logged in: the start of every black-box test of the operator API.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel::testsupport {

class OperatorBlackbox : public ::testing::Test {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  static constexpr const char* kPassword = "correct horse battery";
  // Bootstrap, operator creation and login hash a password with bcrypt,
  // which waits its turn in a bounded pool: on a loaded machine that can
  // take longer than a plain call's default limit.
  static constexpr long kSlowCall = 120000;

  // Starts the server with extraEnv added (and its peers and outbound
  // limits) and logs the bootstrapped admin in (admin_); check
  // HasFatalFailure() after it.
  void start(const std::map<std::string, std::string>& extraEnv = {}, const config::Outbound& outbound = {}) {
    auto env = ports_.env(tdb_.url());
    for (const auto& [k, v] : extraEnv) env[k] = v;
    proc_ = std::make_unique<ServerProcess>(env, outbound);
    ASSERT_TRUE(waitServing(*proc_, ports_));
    auto boot = httpRequest(
        "POST", noc("/v1/noc/bootstrap"), {},
        nlohmann::json{{"name", "Root"}, {"email", "root@example.com"}, {"password", kPassword}}.dump(), kSlowCall);
    ASSERT_EQ(boot.status, 201) << boot.body;
    admin_ = login("root@example.com");
  }

  std::string login(const std::string& email) {
    auto res = httpRequest("POST", noc("/v1/noc/login"), {},
                           nlohmann::json{{"email", email}, {"password", kPassword}}.dump(), kSlowCall);
    EXPECT_EQ(res.status, 200) << res.body;
    std::smatch m;
    std::string cookie = res.header("set-cookie");
    return std::regex_search(cookie, m, std::regex("quorvel_session=([^;]+);")) ? std::string(m[1]) : "";
  }
  // The session cookie with the Origin of the listener the request goes to.
  static Headers as(const std::string& session, int port) {
    return {{"Cookie", "quorvel_session=" + session}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  }
  static std::string base(int port) { return "http://127.0.0.1:" + std::to_string(port); }
  std::string noc(const std::string& path) const { return base(ports_.noc) + path; }

  TestDatabase tdb_{TestDatabase::Schema::Migrated};
  ListenerPorts ports_;
  std::unique_ptr<ServerProcess> proc_;
  std::string admin_;
};

}  // namespace quorvel::testsupport
