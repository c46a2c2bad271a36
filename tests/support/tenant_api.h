#pragma once
// The real server on a fresh database, for black-box tests of the tenant
// API: tenants made with the bootstrap key, requests under their API keys,
// and SQL straight into the database for the rows the API does not make
// (nodes, deployments, secrets, other datacenters).
#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/sql.h"

namespace quorvel::testsupport {

class TenantAPIServer {
 public:
  // extraEnv is added to the database, the binds and the bootstrap key;
  // outbound tells the server where its peers are (ServerProcess).
  explicit TenantAPIServer(std::map<std::string, std::string> extraEnv = {}, const config::Outbound& outbound = {});
  ~TenantAPIServer();
  TenantAPIServer(const TenantAPIServer&) = delete;
  TenantAPIServer& operator=(const TenantAPIServer&) = delete;

  // False (with the reason in the test log) when the server did not come up.
  bool ok() const { return ok_; }
  ServerProcess& process() { return *proc_; }
  // The server's database, and the base URLs of its public and internal
  // listeners (for fixtures that talk to them directly, such as node agents).
  const std::string& databaseURL() const { return db_.url(); }
  std::string publicURL() const { return ports_.urls()[0]; }
  std::string internalURL() const { return ports_.urls()[1]; }

  struct Tenant {
    std::string id, slug, apiKey;
  };
  // POST /v1/tenants with the bootstrap key; limits is a JSON object.
  Tenant createTenant(const std::string& slug, const std::string& limits = "{}");

  // One request to the public listener under the tenant's API key.
  HttpResult call(const Tenant& t, const std::string& method, const std::string& path, const std::string& body = "");

  // SQL on the server's database with text parameters ("" is a text, use
  // SQL NULLIF for a NULL). A failing statement fails the test.
  std::vector<std::vector<std::string>> rows(const std::string& sql, const std::vector<std::string>& params = {});
  // The first column of each row ("<null>" for NULL).
  std::vector<std::string> column(const std::string& sql, const std::vector<std::string>& params = {});
  // The first column of the first row ("" when there is none).
  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {});

 private:
  TestDatabase db_{TestDatabase::Schema::Migrated};
  ListenerPorts ports_;
  std::unique_ptr<ServerProcess> proc_;
  std::unique_ptr<Sql> sql_;
  bool ok_ = false;
};


}  // namespace quorvel::testsupport
