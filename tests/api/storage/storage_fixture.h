#pragma once
// The real server on a fresh database with what the worker program would
// have written for object storage: pool rows with their application,
// deployment and node, platform buckets and the platform storage key, all by
// SQL; credentials wrapped under the server's own master key.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "internal/crypto/envelope.h"
#include "internal/ctx/context.h"
#include "tests/support/blackbox_stack.h"

namespace quorvel::testsupport {

class StorageStack : public BlackboxStack {
 public:
  static constexpr const char* kGatewayToken = "storage-tests-gateway-token";
  static constexpr const char* kRouteDomain = "storage.test";
  static constexpr const char* kPlatformTenant = "00000000-0000-0000-0000-000000000001";
  // The raw 32 bytes behind kMasterKeyBase64.
  static constexpr const char* kMasterKey = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kMasterKeyBase64 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

  explicit StorageStack(const std::map<std::string, std::string>& extraEnv = {},
                        const config::Outbound& outbound = {})
      : BlackboxStack(options(extraEnv, outbound)) {}
  static Options options(const std::map<std::string, std::string>& extraEnv, const config::Outbound& outbound) {
    Options o{.env = {{"ROUTE_DOMAIN", kRouteDomain},
                      {"GATEWAY_TOKEN", kGatewayToken},
                      {"QUORVEL_MASTER_KEY", kMasterKeyBase64}},
              .outbound = outbound};
    for (const auto& [k, v] : extraEnv) o.env[k] = v;
    return o;
  }

  // The text as the server would store it, under the given raw master key.
  static std::string wrap(const std::string& plain, const std::string& key = kMasterKey) {
    auto envelope = crypto::NewEnvEnvelope(key, "");
    return envelope.value->WrapValue(ctx::Context::background(), plain).value;
  }

  struct PoolRow {
    std::string status = "running";
    int port = 0;                   // 0: NULL
    bool onNode = true;             // a deployment on a node with ip 127.0.0.1
    std::string cluster = SqlWorker::kDefaultCluster;
    std::string adminToken = "garage-admin-token";
    int ageSeconds = 0;             // created this long ago
  };
  // A pool row of the platform as the worker program writes it; its id.
  std::string pool(const PoolRow& p) {
    const std::string n = std::to_string(++seq_);
    const std::string app = sql->insertApp(kPlatformTenant, "s3-pool-" + n);
    std::optional<std::string> deployment;
    if (p.onNode) {
      const std::string node = sql->insertNode("storage-node-" + n, "ready", p.cluster);
      sql->query("UPDATE nodes SET ip = '127.0.0.1' WHERE id = $1", {node});
      deployment = sql->insertDeployment(app, "running", node, "10.9.0." + n);
      sql->query("UPDATE deployments SET cluster_id = $2 WHERE id = $1", {*deployment, p.cluster});
    }
    const std::string id = sql->insertServiceRow("s3_pools", app, deployment, p.status);
    sql->query(
        "UPDATE s3_pools SET port = NULLIF($2, 0), admin_token = $3, vm_ip = CASE WHEN $4 THEN $5 END,"
        " created_at = now() - make_interval(secs => $6) WHERE id = $1",
        {id, std::to_string(p.port), wrap(p.adminToken), p.onNode ? "true" : "false", "10.9.0." + n,
         std::to_string(p.ageSeconds)});
    return id;
  }

  // A request to the public listener with the gateway token (or the bearer given).
  HttpResult admin(const std::string& path, const std::string& bearer = kGatewayToken) {
    return publicRequest("GET", path, bearer);
  }
  // GET /v1/gateway/s3 on the internal listener.
  HttpResult feed(const std::string& bearer = kGatewayToken) {
    return internalRequest("GET", "/v1/gateway/s3", bearer);
  }

 private:
  int seq_ = 0;
};

}  // namespace quorvel::testsupport
