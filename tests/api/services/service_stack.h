#pragma once
// The real server with a gateway token and a master key, a tenant (and a
// stranger), and two nodes of the default cluster played by fake agents:
// the stage of the black-box tests of managed-service pairs and feeds.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/blackbox_stack.h"
#include "tests/support/service_road.h"

namespace quorvel::testservices {

using testsupport::BlackboxStack;
using testsupport::FakeAgent;
using testsupport::HttpResult;
using testsupport::SqlWorker;
using Tenant = BlackboxStack::Tenant;

inline constexpr const char* kInstallToken = "install-token-for-service-tests";
inline constexpr const char* kGatewayToken = "gateway-token-for-service-tests";
inline constexpr const char* kRouteDomain = "svc.test";

struct ServiceStack : BlackboxStack {
  ServiceStack()
      : BlackboxStack(Options{.env = {{"GATEWAY_TOKEN", kGatewayToken},
                                      {"QUORVEL_MASTER_KEY", kMasterKey},
                                      {"ROUTE_DOMAIN", kRouteDomain},
                                      {"POLL_TIMEOUT", "0s"}},
                              .tenants = {"acme", "other"},
                              .agents = {.count = 2, .hostPrefix = "svc-host", .installToken = kInstallToken}}) {
    if (tenants.size() == 2) tenant = tenants[0], stranger = tenants[1];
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
    return internalRequest(method, path, token);
  }
  long long events(const std::string& type) {
    return count("SELECT count(*) FROM events WHERE type = $1", {type});
  }

  Tenant tenant, stranger;
};

}  // namespace quorvel::testservices
