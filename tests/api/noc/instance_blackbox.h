#pragma once
// One instance of the real server on a database of its own, with its first
// operator (an admin) logged in: a hub, or a remote datacenter's control
// plane, in tests that run two of them side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel::testsupport {

struct Instance {
  static constexpr const char* kPassword = "correct horse battery";

  TestDatabase db;
  ListenerPorts ports;
  std::unique_ptr<ServerProcess> proc;
  std::string session, operatorID;

  // Starts (or restarts) the server; "" leaves the master key unset.
  void start(const std::string& masterKey) {
    auto env = ports.env(db.url());
    if (!masterKey.empty()) env["QUORVEL_MASTER_KEY"] = masterKey;
    proc.reset();
    proc = std::make_unique<ServerProcess>(env);
    ASSERT_TRUE(waitServing(*proc, ports));
  }
  std::string noc() const { return "http://127.0.0.1:" + std::to_string(ports.noc); }

  void bootstrap() {
    using nlohmann::json;
    HttpResult made = httpRequest("POST", noc() + "/v1/noc/bootstrap", {{"Content-Type", "application/json"}},
                                  json{{"name", "Root"}, {"email", "root@example.com"}, {"password", kPassword}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    operatorID = made.json()["id"];
    HttpResult login = httpRequest("POST", noc() + "/v1/noc/login", {},
                                   json{{"email", "root@example.com"}, {"password", kPassword}}.dump());
    ASSERT_EQ(login.status, 200) << login.body;
    std::smatch m;
    const std::string cookie = login.header("set-cookie");
    ASSERT_TRUE(std::regex_search(cookie, m, std::regex("quorvel_session=([^;]+);"))) << cookie;
    session = m[1];
  }

  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return httpRequest(method, noc() + path,
                       {{"Cookie", "quorvel_session=" + session}, {"Origin", noc()}, {"Content-Type", "application/json"}},
                       body);
  }
};

}  // namespace quorvel::testsupport
