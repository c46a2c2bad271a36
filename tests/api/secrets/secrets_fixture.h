#pragma once
// The real server with one secrets pool taken to running the platform's way
// (a fake agent readies its volume and boots it, the worker's SQL deploys
// it) and served by a FakeBao, plus tenants calling under their API keys:
// the stage of the tenant secrets, KMS key and agent feed tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/blackbox_stack.h"
#include "tests/support/fake_bao.h"
#include "tests/support/secrets_pool_road.h"

namespace quorvel::testsupport {

class SecretsStack : public BlackboxStack {
 public:
  static constexpr const char* kInstallToken = "install-token-for-tenant-secrets";
  static constexpr const char* kGatewayToken = "gateway-token-for-tenant-secrets";

  // The server, nodes played by fake agents (the first holds the pool) and
  // the running pool.
  explicit SecretsStack(int nodes = 1)
      : BlackboxStack(Options{
            .env = {{"GATEWAY_TOKEN", kGatewayToken}, {"QUORVEL_MASTER_KEY", kMasterKey}, {"POLL_TIMEOUT", "0s"}},
            .agents = {.count = nodes, .hostPrefix = "secrets-node", .installToken = kInstallToken}}) {
    if (!api.ok()) return;
    HttpResult res = admin("POST", "/admin/secretspool",
                           nlohmann::json{{"slug", "main"}, {"version", "2"}, {"size_mb", 1024}, {"tier", "standalone"},
                                          {"cluster_id", SqlWorker::kDefaultCluster}}
                               .dump());
    EXPECT_EQ(res.status, 202) << res.body;
    poolID = res.json().value("pool_id", "");
    bao = std::make_unique<FakeBao>(secretsPoolToken(*sql, poolID));
    if (FakeAgent* holder = secretsPoolHolder(agentList(), *sql, poolID)) {
      bringSecretsPoolUp(*holder, *sql, poolID, *bao);
    }
  }

  bool ok() const { return api.ok() && bao != nullptr && !poolID.empty(); }

  HttpResult admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return publicRequest(method, path, kGatewayToken, body, 30000);
  }

  // Every place a secret must never reach: the log and the event payloads.
  void expectNowhere(const std::string& secret) {
    for (const std::string& line : api.process().stdoutLines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << "in the log: " << line;
    }
    for (const std::string& p : api.column("SELECT payload::text FROM events")) {
      EXPECT_EQ(p.find(secret), std::string::npos) << "in an event: " << p;
    }
  }

  std::string poolID;
  std::unique_ptr<FakeBao> bao;
};

// The keys of a JSON object's text in the order they were written.
inline std::vector<std::string> keysOf(const std::string& objectText) {
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(objectText);
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

}  // namespace quorvel::testsupport
