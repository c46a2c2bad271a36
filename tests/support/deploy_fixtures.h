#pragma once
// Rows of the deployment life written straight into a test database (tenants
// come through the real sign-up), for black-box tests of the tenant
// deployment routes, the gateway feed and the logs.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/pg.h"
#include "tests/support/sql.h"
#include "tests/support/process.h"

namespace quorvel::testsupport {

// "\x" and the hexadecimal SHA-256 of the token: a bytea parameter as the
// server stores token digests.
std::string tokenDigestParam(const std::string& token);

// The seeded cluster with slug "default".
inline constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";

struct Account {
  std::string id;
  std::string slug;
  std::string apiKey;
};
// Signs a tenant up on the public listener at publicBase ("http://host:port").
Account signUp(const std::string& publicBase, const std::string& name);

struct AppSpec {
  std::string slug{};
  std::string image = "nginx:1.27";
  int replicas = 1;
  int port = 8080;
  std::string flag{};                      // "is_database", "is_cache", ... or ""
  std::optional<std::string> clusterID{};  // else the project's
};
std::string insertApp(Sql& sql, const std::string& tenantID, const AppSpec& spec);

struct DeploymentSpec {
  std::string appID{};
  std::string tenantID{};
  std::string status = "running";
  std::optional<std::string> vmIP{};
  std::optional<std::string> vmID{};
  std::optional<std::string> nodeID{};
  std::optional<std::string> revisionID{};
  std::optional<std::string> clusterID{};  // else the application's
  std::optional<std::string> volumeID{};
  std::string health = "unknown";
  std::string sourceKind = "oci";
  std::optional<std::string> sourceRef{};
  int replicaIndex = 1;
  int ageSeconds = 0;  // created_at is this long before now
};
std::string insertDeployment(Sql& sql, const DeploymentSpec& spec);

// A node with the address and, when given, the node token.
std::string insertNode(Sql& sql, const std::string& ip, const std::string& token = "");
std::string insertTask(Sql& sql, const std::string& deploymentID, const std::string& nodeID);
std::string insertVolume(Sql& sql, const std::string& tenantID, const std::string& appID, const std::string& status,
                         const std::optional<std::string>& clusterID = std::nullopt);
// A second cluster in the default datacenter.
std::string insertCluster(Sql& sql, const std::string& slug);
// A live gateway credential of the cluster for the token.
void insertGatewayCredential(Sql& sql, const std::string& clusterID, const std::string& token);

// The real server on a fresh database, with a fixture connection to it.
// extraEnv adds to (or replaces) the listener and database settings;
// outbound tells it where its peers are (ServerProcess).
class DeployStack {
 public:
  explicit DeployStack(std::map<std::string, std::string> extraEnv = {}, const config::Outbound& outbound = {});
  // False when the server did not come up (the reason went to the test log).
  bool ok() const { return ok_; }
  std::string pub(const std::string& path) const { return urls_[0] + path; }
  std::string internal(const std::string& path) const { return urls_[1] + path; }
  const std::string& publicBase() const { return urls_[0]; }
  Sql& sql() { return *sql_; }
  ServerProcess& process() { return *proc_; }

 private:
  TestDatabase tdb_{TestDatabase::Schema::Migrated};
  ListenerPorts ports_;
  std::vector<std::string> urls_;
  std::unique_ptr<ServerProcess> proc_;
  std::unique_ptr<Sql> sql_;
  bool ok_ = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// "Authorization: Bearer <token>".
HeaderList bearer(const std::string& token);

// A test against the real server on a fresh database, with two tenants
// signed up: owner_ and other_.
class TenantStackTest : public ::testing::Test {
 protected:
  // Settings the server starts with beyond the listeners and the database.
  virtual std::map<std::string, std::string> serverEnv() const { return {}; }
  // Where the server finds its peers: a deployment's unless a test has fakes.
  virtual config::Outbound serverOutbound() const { return {}; }
  void SetUp() override;
  Sql& sql() { return stack_->sql(); }

  std::unique_ptr<DeployStack> stack_;
  Account owner_, other_;
};

}  // namespace quorvel::testsupport
