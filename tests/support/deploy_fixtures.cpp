/*
 * These are fixtures that write deployment-life rows straight into the test database with text
 * parameters. Ids come from the database so the test knows them before inserting. Token digests
 * are built locally in the server's bytea form. Tenants are created instead through the real
 * sign-up route. DeployStack starts the server on a fresh migrated database and opens its SQL
 * connection only after the listeners serve. TenantStackTest needs that serving stack before it
 * signs up its two accounts.
 */
#include "tests/support/deploy_fixtures.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace quorvel::testsupport {

namespace {

std::string newID(Sql& sql) { return sql.value("SELECT gen_random_uuid()::text"); }

}  // namespace

// SHA-256 gives 32 bytes, and each byte becomes two lowercase hex digits, high nibble first; for
// example, 0xa5 becomes "a5". With the "\x" prefix, which is PostgreSQL's bytea hex input, the
// result is 66 characters.
std::string tokenDigestParam(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(token.data(), token.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

constexpr long kSignUpLimitMs = 120000;

Account signUp(const std::string& publicBase, const std::string& name) {
  // The per-process counter together with the pid keeps emails distinct across calls and across
  // test processes sharing a server.
  static std::atomic<int> seq{0};
  const std::string email = "user" + std::to_string(seq++) + "-" + std::to_string(::getpid()) + "@example.com";
  nlohmann::json body = {{"name", name}, {"email", email}, {"password", "correct horse battery"}};
  // The server hashes the password at the lowest priority, so on a machine
  // busy with other work a sign-up can take many seconds: the limit only
  // bounds a failure.
  HttpResult res = httpRequest("POST", publicBase + "/v1/signup", {{"Content-Type", "application/json"}}, body.dump(),
                               kSignUpLimitMs);
  Account a;
  // On failure an empty Account is returned. Callers detect this from the empty apiKey, as
  // TenantStackTest::SetUp asserts.
  if (res.status != 201) {
    ADD_FAILURE() << "sign-up: " << res.status << " " << res.body << res.error;
    return a;
  }
  nlohmann::json j = res.json();
  a.id = j.value("id", "");
  a.slug = j.value("slug", "");
  a.apiKey = j.value("api_key", "");
  return a;
}

std::string insertApp(Sql& sql, const std::string& tenantID, const AppSpec& spec) {
  const std::string id = newID(sql);
  const std::string flag = spec.flag.empty() ? "" : spec.flag;
  // Name and slug both take $3. Each pool flag column is true only when $8 equals its own name, so
  // an empty flag sets all of them false.
  sql.rows(
      "INSERT INTO apps (id, tenant_id, name, slug, image, replicas, port, cluster_id, is_database, is_cache, "
      "is_secrets, is_s3_pool, is_registry_pool) "
      "VALUES ($1, $2, $3, $3, $4, $5::int, $6::int, $7, $8 = 'is_database', $8 = 'is_cache', $8 = 'is_secrets', "
      "$8 = 'is_s3_pool', $8 = 'is_registry_pool')",
      {id, tenantID, spec.slug, spec.image, std::to_string(spec.replicas), std::to_string(spec.port), spec.clusterID,
       flag});
  return id;
}

std::string insertDeployment(Sql& sql, const DeploymentSpec& spec) {
  const std::string id = newID(sql);
  // Both timestamps are set to now minus ageSeconds; for example, ageSeconds 90 dates the row a
  // minute and a half back. The image is always 'nginx:1.27'.
  sql.rows(
      "INSERT INTO deployments (id, app_id, tenant_id, image, status, vm_ip, vm_id, node_id, revision_id, "
      "cluster_id, volume_id, health, source_kind, source_ref, replica_index, created_at, updated_at) "
      "VALUES ($1, $2, $3, 'nginx:1.27', $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14::int, "
      "now() - make_interval(secs => $15::int), now() - make_interval(secs => $15::int))",
      {id, spec.appID, spec.tenantID, spec.status, spec.vmIP, spec.vmID, spec.nodeID, spec.revisionID, spec.clusterID,
       spec.volumeID, spec.health, spec.sourceKind, spec.sourceRef, std::to_string(spec.replicaIndex),
       std::to_string(spec.ageSeconds)});
  return id;
}

std::string insertNode(Sql& sql, const std::string& ip, const std::string& token) {
  const std::string id = newID(sql);
  std::optional<std::string> digest;
  if (!token.empty()) digest = tokenDigestParam(token);
  // An empty token stores a NULL token_hash. The hostname, "node-" followed by the id, is bound as
  // $5 so it can reuse the generated id.
  sql.rows("INSERT INTO nodes (id, hostname, ip, status, token_hash, cluster_id) VALUES ($1, $5, $2, 'ready', $3, $4)",
           {id, ip, digest, std::string(kDefaultCluster), "node-" + id});
  return id;
}

std::string insertTask(Sql& sql, const std::string& deploymentID, const std::string& nodeID) {
  const std::string id = newID(sql);
  sql.rows("INSERT INTO tasks (id, deployment_id, node_id, type, status) VALUES ($1, $2, $3, 'boot_vm', 'succeeded')",
           {id, deploymentID, nodeID});
  return id;
}

std::string insertVolume(Sql& sql, const std::string& tenantID, const std::string& appID, const std::string& status,
                         const std::optional<std::string>& clusterID) {
  const std::string id = newID(sql);
  sql.rows("INSERT INTO volumes (id, tenant_id, app_id, size_mb, status, cluster_id) VALUES ($1, $2, $3, 1024, $4, $5)",
           {id, tenantID, appID, status, clusterID});
  return id;
}

std::string insertCluster(Sql& sql, const std::string& slug) {
  const std::string id = newID(sql);
  // The row comes from a SELECT over the datacenter with slug 'default'. Without that datacenter
  // nothing is inserted, yet the id is still returned.
  sql.rows(
      "INSERT INTO clusters (id, datacenter_id, slug, name, status) "
      "SELECT $1, id, $2, $2, 'active' FROM datacenters WHERE slug = 'default'",
      {id, slug});
  return id;
}

void insertGatewayCredential(Sql& sql, const std::string& clusterID, const std::string& token) {
  sql.rows("INSERT INTO gateway_credentials (id, cluster_id, name, token_hash) VALUES (gen_random_uuid(), $1, $2, $3)",
           {clusterID, "gw-" + token.substr(0, 8), tokenDigestParam(token)});
}

DeployStack::DeployStack(std::map<std::string, std::string> extraEnv, const config::Outbound& outbound) {
  std::map<std::string, std::string> env = ports_.env(tdb_.url());
  // extraEnv entries override the listener and database settings from ports_.
  for (auto& [k, v] : extraEnv) env[k] = v;
  urls_ = ports_.urls();
  proc_ = std::make_unique<ServerProcess>(env, outbound);
  ::testing::AssertionResult serving = waitServing(*proc_, ports_);
  // On failure the server's stderr is added to the test log, ok_ stays false and sql_ stays null.
  if (!serving) {
    ADD_FAILURE() << serving.message() << "\n" << proc_->stderrText();
    return;
  }
  sql_ = std::make_unique<Sql>(tdb_.url());
  ok_ = true;
}

void TenantStackTest::SetUp() {
  stack_ = std::make_unique<DeployStack>(serverEnv(), serverOutbound());
  // ASSERT ends SetUp here, so no sign-up is attempted against a server that is not serving.
  ASSERT_TRUE(stack_->ok());
  owner_ = signUp(stack_->publicBase(), "Owner");
  other_ = signUp(stack_->publicBase(), "Other");
  ASSERT_FALSE(owner_.apiKey.empty());
  ASSERT_FALSE(other_.apiKey.empty());
}

HeaderList bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace quorvel::testsupport
