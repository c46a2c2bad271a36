#pragma once
// The real server with one secrets pool taken to running the platform's way
// (a fake agent readies its volume and boots it, the worker's SQL deploys
// it) and served by a FakeBao, plus tenants calling under their API keys:
// the stage of the tenant secrets, KMS key and agent feed tests.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/fake_agent.h"
#include "tests/support/fake_bao.h"
#include "tests/support/process.h"
#include "tests/support/secrets_pool_road.h"
#include "tests/support/sql_worker.h"
#include "tests/support/tenant_api.h"

namespace quorvel::testsupport {

class SecretsStack {
 public:
  static constexpr const char* kInstallToken = "install-token-for-tenant-secrets";
  static constexpr const char* kGatewayToken = "gateway-token-for-tenant-secrets";
  // base64 of 32 bytes 'k'.
  static constexpr const char* kMasterKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";

  // The server, nodes played by fake agents (the first holds the pool) and
  // the running pool.
  explicit SecretsStack(int nodes = 1)
      : api({{"AGENT_INSTALL_TOKEN", kInstallToken},
             {"GATEWAY_TOKEN", kGatewayToken},
             {"QUORVEL_MASTER_KEY", kMasterKey},
             {"NODE_TTL", "1h"},
             {"POLL_TIMEOUT", "0s"}}) {
    if (!api.ok()) return;
    sql = std::make_unique<SqlWorker>(api.databaseURL());
    for (int i = 1; i <= nodes; ++i) {
      agents.push_back(std::make_unique<FakeAgent>(api.internalURL(), "secrets-node-" + std::to_string(i)));
      HttpResult reg = agents.back()->registerNode(kInstallToken);
      EXPECT_EQ(reg.status, 201) << reg.body;
    }
    HttpResult res = admin("POST", "/admin/secretspool",
                           nlohmann::json{{"slug", "main"}, {"version", "2"}, {"size_mb", 1024}, {"tier", "standalone"},
                                          {"cluster_id", SqlWorker::kDefaultCluster}}
                               .dump());
    EXPECT_EQ(res.status, 202) << res.body;
    poolID = res.json().value("pool_id", "");
    bao = std::make_unique<FakeBao>(secretsPoolToken(*sql, poolID));
    std::vector<FakeAgent*> list;
    for (auto& a : agents) list.push_back(a.get());
    if (FakeAgent* holder = secretsPoolHolder(list, *sql, poolID)) bringSecretsPoolUp(*holder, *sql, poolID, *bao);
  }

  bool ok() const { return api.ok() && bao != nullptr && !poolID.empty(); }

  HttpResult admin(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", std::string("Bearer ") + kGatewayToken}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return httpRequest(method, api.publicURL() + path, headers, body, 30000);
  }

  // The payloads of the tenant's events of the type, oldest first.
  std::vector<nlohmann::json> events(const std::string& tenantID, const std::string& type) {
    std::vector<nlohmann::json> out;
    for (const std::string& p : api.column(
             "SELECT payload::text FROM events WHERE tenant_id = $1 AND type = $2 ORDER BY created_at, id",
             {tenantID, type})) {
      out.push_back(nlohmann::json::parse(p));
    }
    return out;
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

  TenantAPIServer api;
  std::unique_ptr<SqlWorker> sql;
  std::vector<std::unique_ptr<FakeAgent>> agents;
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
