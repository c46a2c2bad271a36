#pragma once
// The stage every black-box test of the managed services, secrets and
// object storage stands on: a scratch directory the server may be pointed
// at, the real server on a fresh database, the worker's SQL on that
// database, the tenants made through the bootstrap key and nodes of the
// default cluster played by fake agents. Each area builds its own helpers
// on top of it; the setup is here once.
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/config/outbound.h"
#include "tests/support/fake_agent.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/sql_worker.h"
#include "tests/support/tenant_api.h"

namespace quorvel::testsupport {

class BlackboxStack {
 public:
  using Tenant = TenantAPIServer::Tenant;

  // base64 of 32 bytes 'k', for stacks that seal with a master key.
  static constexpr const char* kMasterKey = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";

  // Nodes registered, in order, as "<hostPrefix>-1" … "<hostPrefix>-<count>"
  // with the install token.
  struct Agents {
    int count = 0;
    std::string hostPrefix{};
    std::string installToken{};
    // Sent as the registration's "capacity" when set.
    nlohmann::json capacity = nullptr;
    // Each agent sends from a loopback address of its own, a client of its
    // own to the registration rate limit.
    bool ownSources = false;
  };
  struct Options {
    // Settings beyond the database, the listeners and the bootstrap key; with
    // agents, AGENT_INSTALL_TOKEN and a NODE_TTL that outlasts the test come
    // first and these may replace them.
    std::map<std::string, std::string> env{};
    // Where the server finds its peers (ServerProcess).
    config::Outbound outbound{};
    // Tenants created in order, before any node registers.
    std::vector<std::string> tenants{};
    Agents agents{};
  };

  explicit BlackboxStack(const Options& options);
  // For settings that name places under the scratch directory: the options
  // are made once it exists, before the server starts.
  explicit BlackboxStack(const std::function<Options(const std::string& scratch)>& options);
  BlackboxStack(const BlackboxStack&) = delete;
  BlackboxStack& operator=(const BlackboxStack&) = delete;

  // False (with the reason in the test log) when the server did not come up.
  bool ok() const { return api.ok(); }
  // The scratch directory, removed with everything in it after the server
  // stops.
  const std::string& scratch() const { return scratch_.path(); }

  // A request to the public or internal listener, with "Bearer <bearer>"
  // unless bearer is "" and a JSON content type when there is a body.
  HttpResult publicRequest(const std::string& method, const std::string& path, const std::string& bearer,
                           const std::string& body = "", long timeoutMs = 10000);
  HttpResult internalRequest(const std::string& method, const std::string& path, const std::string& bearer,
                             const std::string& body = "", long timeoutMs = 10000);

  // The agents in registration order, for roads that pick one of them.
  std::vector<FakeAgent*> agentList() const;

  // The number a counting statement answers.
  long long count(const std::string& query, const SqlParams& params = {});
  // The deployments started to replace the one given.
  long long replacementsOf(const std::string& deploymentID);
  // The payloads of the tenant's events of the type ("" for the platform's,
  // written without a tenant), oldest first.
  std::vector<nlohmann::json> eventPayloads(const std::string& tenantID, const std::string& type);

 private:
  // Made before the server starts and gone after it stops.
  TempDir scratch_;
  Options options_;

 public:
  TenantAPIServer api;
  std::unique_ptr<SqlWorker> sql;
  std::vector<Tenant> tenants;
  std::vector<std::unique_ptr<FakeAgent>> agents;
};

}  // namespace quorvel::testsupport
