#pragma once
// The operator records fixture with a credential envelope, for the routes
// that reach remote datacenters: the second datacenter ("other") connected
// to a FakeRemote by the admin, a service token of role "releases", signed
// releases as rows, and every log line the server writes kept, so a test
// can show that the remote's token never reaches one.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/api/noc/records_fixture.h"
#include "tests/support/fake_remote.h"

namespace quorvel::api::noc::remote {

inline constexpr const char* kMasterKey = "hub-master-key-0123456789abcdefg";
inline constexpr const char* kRemoteToken = "remote-svc-token-7Hq2xZ";

class RemoteTest : public NocRecordsTest {
 protected:
  void SetUp() override {
    NocRecordsTest::SetUp();
    h_ = harness();
    releasesToken_ = "svc-rel-" + auth::randToken(16);
    releasesID_ = auth::newUUID();
    sql("INSERT INTO noc_service_tokens (id, name, token_hash, role) VALUES ($1, 'hub-releases', $2, 'releases')",
        {releasesID_, db::bytea(auth::HashToken(releasesToken_))});
  }

  void TearDown() override {
    std::lock_guard lock(logMu_);
    EXPECT_EQ(logs_.find(kRemoteToken), std::string::npos) << logs_;
  }

  // A server on the fixture's database: development mode with the master
  // key unless env says otherwise ("" for a variable leaves it unset).
  std::unique_ptr<testroutes::Harness> harness(std::map<std::string, std::string> env = {},
                                               config::Outbound outbound = {}) {
    std::map<std::string, std::string> full{{"QUORVEL_MASTER_KEY", kMasterKey}};
    for (auto& [k, v] : env) full[k] = v;
    for (auto it = full.begin(); it != full.end();) it = it->second.empty() ? full.erase(it) : std::next(it);
    return std::make_unique<testroutes::Harness>(db_.pool, full, [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.append(line).append("\n");
    }, std::move(outbound));
  }

  static std::string connectionPath(const std::string& dc) { return "/v1/noc/datacenters/" + dc + "/connection"; }

  http::Response putConnection(const std::string& dc, const json& body) {
    return noc("PUT", connectionPath(dc), session(admin_), body);
  }
  // Connects the datacenter to the endpoint with kRemoteToken.
  void connect(const std::string& endpoint, const std::string& dc = kOtherDatacenter) {
    http::Response w = putConnection(dc, json{{"endpoints", {endpoint}}, {"token", kRemoteToken}});
    ASSERT_EQ(w.status, 200) << w.body;
  }

  // A release row as a publish leaves it.
  std::string release(const std::string& version = "1.0.0", const std::string& arch = "amd64") {
    const std::string id = auth::newUUID();
    sql("INSERT INTO releases (id, version, component, os, arch, sha256, bytes, artifact_uri, protocol_min, "
        "protocol_max, schema_compatibility, signing_key_id, signature, channel) "
        "VALUES ($1, $2, 'gateway', 'linux', $3, $4, 4096, 'https://dl.example/gw', 1, 2, 'v3', 'k1', $5, 'stable')",
        {id, version, arch, std::string(64, 'b'), std::string(128, 'c')});
    return id;
  }

  // The audit records of an action on the hub: kind, actor, result, detail.
  struct AuditRow {
    std::string kind, actor, result, target, detail;
  };
  std::vector<AuditRow> auditRows(const std::string& action) {
    db::Result r = sql(
        "SELECT actor_kind, actor_id, result, target_kind || ':' || target_id, detail::text FROM audit_log "
        "WHERE action = $1 ORDER BY at, id",
        {action});
    std::vector<AuditRow> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back({r.str(i, 0), r.str(i, 1), r.str(i, 2), r.str(i, 3), r.str(i, 4)});
    return out;
  }

  std::string releasesToken_, releasesID_;
  std::mutex logMu_;
  std::string logs_;
};

}  // namespace quorvel::api::noc::remote
