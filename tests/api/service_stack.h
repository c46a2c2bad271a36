#pragma once
// The real server with a gateway token and a master key, a tenant (and a
// stranger), and two nodes of the default cluster played by fake agents:
// the stage of the black-box tests of managed-service pairs and feeds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fake_agent.h"
#include "tests/support/process.h"
#include "tests/support/service_road.h"
#include "tests/support/sql_worker.h"
#include "tests/support/tenant_api.h"

namespace quorvel::testservices {

using testsupport::FakeAgent;
using testsupport::HttpResult;
using testsupport::SqlWorker;
using testsupport::TenantAPIServer;
using Tenant = TenantAPIServer::Tenant;

inline constexpr const char* kInstallToken = "install-token-for-service-tests";
inline constexpr const char* kGatewayToken = "gateway-token-for-service-tests";
inline constexpr const char* kRouteDomain = "svc.test";
// base64 of 32 bytes 'k'.
inline constexpr const char* kMasterKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";

struct ServiceStack {
  ServiceStack()
      : api({{"AGENT_INSTALL_TOKEN", kInstallToken},
             {"GATEWAY_TOKEN", kGatewayToken},
             {"QUORVEL_MASTER_KEY", kMasterKey},
             {"ROUTE_DOMAIN", kRouteDomain},
             {"NODE_TTL", "1h"},
             {"POLL_TIMEOUT", "0s"}}) {
    if (!api.ok()) return;
    sql = std::make_unique<SqlWorker>(api.databaseURL());
    tenant = api.createTenant("acme");
    stranger = api.createTenant("other");
    for (const char* host : {"svc-host-1", "svc-host-2"}) {
      agents.push_back(std::make_unique<FakeAgent>(api.internalURL(), host));
      HttpResult reg = agents.back()->registerNode(kInstallToken);
      EXPECT_EQ(reg.status, 201) << reg.body;
    }
  }

  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    return api.call(tenant, method, path, body);
  }
  // The id of a new database of the tenant.
  std::string database(const std::string& slug) {
    const nlohmann::json body = {{"slug", slug}, {"version", "16"}, {"size_mb", 1024}};
    HttpResult res = call("POST", "/v1/databases", body.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json().value("id", "");
  }
  // The id of a new cache of the tenant (of a cluster order: its first shard).
  std::string cache(const std::string& slug, const std::string& tier) {
    HttpResult res = call("POST", "/v1/caches",
                          nlohmann::json{{"slug", slug}, {"version", "8"}, {"size_mb", 256}, {"tier", tier}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json().value("id", "");
  }
  // The plain password of a cache, as its hidden application's environment
  // carries it.
  std::string cachePassword(const std::string& id) {
    return sql->value(
        "SELECT a.env->>'QUORVEL_CACHE_REQUIREPASS' FROM caches c JOIN apps a ON a.id = c.app_id WHERE c.id = $1",
        {id});
  }
  // The agent of the node that holds the row's volume.
  FakeAgent& holderOf(const std::string& table, const std::string& id) {
    const std::string node =
        sql->value("SELECT v.node_id FROM " + table + " s JOIN volumes v ON v.id = s.volume_id WHERE s.id = $1", {id});
    for (auto& a : agents) {
      if (a->nodeID() == node) return *a;
    }
    ADD_FAILURE() << "no agent holds the volume of " << id;
    return *agents.front();
  }
  FakeAgent& otherThan(const FakeAgent& agent) { return agents[0].get() == &agent ? *agents[1] : *agents[0]; }
  // The row running at the address, through the agent road; its deployment.
  std::string up(const std::string& table, const std::string& id, const std::string& vmIP) {
    return testsupport::bringServiceUp(holderOf(table, id), *sql, table, id, vmIP);
  }
  // A request to the internal listener with a bearer ("" for none).
  HttpResult internal(const std::string& method, const std::string& path, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    return testsupport::httpRequest(method, api.internalURL() + path, headers);
  }
  long long count(const std::string& query, const testsupport::SqlParams& params = {}) {
    return std::stoll(sql->value(query, params));
  }
  long long events(const std::string& type) {
    return count("SELECT count(*) FROM events WHERE type = $1", {type});
  }

  TenantAPIServer api;
  std::unique_ptr<SqlWorker> sql;
  Tenant tenant, stranger;
  std::vector<std::unique_ptr<FakeAgent>> agents;
};

}  // namespace quorvel::testservices
