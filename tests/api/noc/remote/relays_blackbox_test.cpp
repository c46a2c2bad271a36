// A hub and a remote datacenter, each the real binary on its own database:
// the hub's admin connects the remote with a service token minted through
// the remote's own API, pushes a signed release there and drives the
// remote's rollouts through the relay; a restart under another master key
// leaves the hub without a usable connection.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "internal/auth/tokens.h"
#include "tests/api/noc/instance_blackbox.h"
#include "tests/support/ed25519.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/sql_worker.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpResult;
using testsupport::httpRequest;

constexpr const char* kHubKey = "hub-master-key-0123456789abcdefg";
constexpr const char* kOtherKey = "another-master-key-0123456789abc";

using testsupport::Instance;

TEST(RemoteDatacenterBlackbox, PushAndRolloutsThroughARealRemote) {
  Instance hub, remote;
  hub.start(kHubKey);
  remote.start("");
  hub.bootstrap();
  remote.bootstrap();
  testsupport::SqlWorker hubSQL(hub.db.url()), remoteSQL(remote.db.url());

  // The remote's admin mints the hub's token; the hub's admin connects.
  HttpResult minted = remote.call("POST", "/v1/noc/service-tokens", json{{"name", "hub"}, {"role", "releases"}}.dump());
  ASSERT_EQ(minted.status, 201) << minted.body;
  const std::string token = minted.json()["token"];
  const std::string tokenID = minted.json()["id"];
  const std::string dc = auth::newUUID();
  hubSQL.query("INSERT INTO datacenters (id, slug, name) VALUES ($1, 'gru', 'Guarulhos')", {dc});
  const std::string base = "/v1/noc/datacenters/" + dc;
  HttpResult connected = hub.call("PUT", base + "/connection",
                                  json{{"endpoints", {" " + remote.noc() + "/ "}}, {"token", token}}.dump());
  ASSERT_EQ(connected.status, 200) << connected.body;
  HttpResult shown = hub.call("GET", base + "/connection");
  EXPECT_EQ(shown.json()["mode"], "remote");
  EXPECT_EQ(shown.body.find(token), std::string::npos);
  EXPECT_EQ(hubSQL.value("SELECT token_ciphertext LIKE 'quov1:%' FROM control_plane_credentials"), "t");

  // A release signed on the hub; its key sent in capitals.
  testsupport::Ed25519Key key;
  const std::string sha(64, 'd');
  const std::string canonical =
      "release-manifest/v1\nnode-agent\n2.0.0+b.7\nlinux\narm64\n" + sha + "\n2048\nhttps://dl.example/agent\n1\n3\nv2\n";
  json release{{"component", "node-agent"},     {"version", "2.0.0+b.7"},      {"os", "linux"},
               {"arch", "arm64"},          {"sha256", sha},               {"bytes", 2048},
               {"artifact_uri", "https://dl.example/agent"}, {"protocol_min", 1}, {"protocol_max", 3},
               {"schema_compatibility", "v2"}, {"signing_key_id", "hub-key"}, {"signing_public_key", key.publicHex()},
               {"signature", key.signHex(canonical)}, {"channel", "candidate"}};
  HttpResult published = hub.call("POST", "/v1/noc/releases", release.dump());
  ASSERT_EQ(published.status, 201) << published.body;
  const std::string releaseID = published.json()["id"];
  std::string upperKey = key.publicHex();
  for (char& c : upperKey) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string push = json{{"release_id", releaseID}, {"signing_public_key", upperKey}}.dump();

  HttpResult pushed = hub.call("POST", base + "/push-release", push);
  ASSERT_EQ(pushed.status, 201) << pushed.body;
  const std::string remoteRelease = pushed.json()["release_id"];
  EXPECT_EQ(pushed.json(), (json{{"datacenter", dc}, {"release_id", remoteRelease}, {"status", "published"}}));
  const std::string columns =
      "SELECT concat_ws('|', version, component, os, arch, sha256, bytes, artifact_uri, protocol_min, protocol_max, "
      "schema_compatibility, signing_key_id, signature, channel) FROM releases WHERE id = $1";
  EXPECT_EQ(remoteSQL.value(columns, {remoteRelease}), hubSQL.value(columns, {releaseID}));
  // The remote records the token as the actor and the hub's operator beside it.
  EXPECT_EQ(remoteSQL.value("SELECT actor_id || ' ' || (detail->>'noc_actor') FROM audit_log "
                            "WHERE action = 'noc.release.publish'"),
            tokenID + " " + hub.operatorID);
  EXPECT_EQ(hubSQL.value("SELECT actor_kind || ' ' || actor_id || ' ' || (detail->>'version') FROM audit_log "
                         "WHERE action = 'noc.release.push'"),
            "operator " + hub.operatorID + " 2.0.0+b.7");

  HttpResult again = hub.call("POST", base + "/push-release", push);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json(), (json{{"datacenter", dc}, {"release_id", remoteRelease}, {"status", "exists"}}));
  EXPECT_EQ(hubSQL.value("SELECT count(*) FROM audit_log WHERE action = 'noc.release.push-exists'"), "1");

  // Another release pushed with a key that does not verify it: the
  // remote's refusal, as the remote wrote it.
  release["version"] = "2.0.1";
  release["signature"] = key.signHex(std::regex_replace(canonical, std::regex("2\\.0\\.0\\+b\\.7"), "2.0.1"));
  HttpResult second = hub.call("POST", "/v1/noc/releases", release.dump());
  ASSERT_EQ(second.status, 201) << second.body;
  testsupport::Ed25519Key wrong;
  HttpResult refused = hub.call("POST", base + "/push-release",
                                json{{"release_id", second.json()["id"]}, {"signing_public_key", wrong.publicHex()}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"release signature invalid: signature mismatch"})" "\n");

  // A rollout planned on the remote itself, driven from the hub.
  const std::string host = auth::newUUID();
  remoteSQL.query("INSERT INTO nodes (id, hostname, status, cluster_id) VALUES ($1, 'edge-1', 'ready', $2)",
                  {host, testsupport::SqlWorker::kDefaultCluster});
  HttpResult planned = httpRequest(
      "POST", remote.noc() + "/v1/noc/rollouts", {{"Authorization", "Bearer " + token}},
      json{{"release_id", remoteRelease}, {"datacenter_id", "00000000-0000-0000-0000-000000000001"},
           {"host_ids", {host}}}
          .dump());
  ASSERT_EQ(planned.status, 201) << planned.body;
  const std::string rollout = planned.json()["id"];

  HttpResult listed = hub.call("GET", base + "/rollouts?state=none");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_EQ(listed.json().size(), 1u);  // the hub's query dropped
  EXPECT_EQ(listed.json()[0]["id"], rollout);
  struct Step {
    std::string op, body;
    int status;
    std::string state;   // the remote rollout's state after the step
    std::string result;  // the hub's audit result
    std::string reason;  // the remote's pause reason after it, "" unchecked
  } steps[] = {
      {"advance", "", 200, "rolling", "ok", ""},
      {"pause", "", 200, "paused", "ok", "paused via NOC-global"},
      {"pause", R"({"reason":"window closed"})", 200, "paused", "ok", "window closed"},
      {"cancel", "", 200, "cancelled", "ok", ""},
      {"advance", "", 409, "cancelled", "error", ""},
      {"rollback", "", 409, "cancelled", "error", ""},
  };
  for (const Step& s : steps) {
    hubSQL.query("DELETE FROM audit_log WHERE action LIKE 'noc.rollout.proxy-%'");
    HttpResult done = hub.call("POST", base + "/rollouts/" + rollout + "/" + s.op, s.body);
    EXPECT_EQ(done.status, s.status) << s.op << ": " << done.body;
    EXPECT_EQ(remoteSQL.value("SELECT state FROM rollouts WHERE id = $1", {rollout}), s.state) << s.op;
    EXPECT_EQ(hubSQL.value("SELECT result || ' ' || (detail->>'remote_path') FROM audit_log "
                           "WHERE action = 'noc.rollout.proxy-" + s.op + "'"),
              s.result + " /v1/noc/rollouts/" + rollout + "/" + s.op)
        << s.op;
    if (!s.reason.empty()) {
      EXPECT_EQ(remoteSQL.value("SELECT pause_reason FROM rollouts WHERE id = $1", {rollout}), s.reason);
    }
  }
  HttpResult badRollout = hub.call("POST", base + "/rollouts/x/advance");
  EXPECT_EQ(badRollout.status, 400);
  EXPECT_EQ(badRollout.errorText(), "bad rollout id");

  for (const auto& line : hub.proc->stdoutLines()) EXPECT_EQ(line.find(token), std::string::npos) << line;

  // Restarted under another master key, the stored token no longer opens.
  hub.start(kOtherKey);
  HttpResult hosts = hub.call("GET", base + "/hosts");
  EXPECT_EQ(hosts.status, 400);
  EXPECT_EQ(hosts.errorText(), "datacenter has no remote connection");
}

}  // namespace
}  // namespace quorvel
