// A release published, rolled out and claimed, seen from outside: the real
// binary on a fresh database, hosts registered by fake agents, the operator
// API on both listeners with a service token of role "releases".
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "internal/auth/tokens.h"
#include "internal/text/ascii.h"
#include "tests/support/ed25519.h"
#include "tests/support/fake_agent.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/sql_worker.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpResult;

// Passed to the server as AGENT_INSTALL_TOKEN and sent by each fake agent when it registers;
// registration only returns 201 when the two match.
constexpr const char* kInstallToken = "install-token-for-rollout-tests";
// The datacenter every plan in this test names; the plan's target count and the tasks polled below
// rely on the registered hosts being counted in it.
constexpr const char* kDefaultDC = "00000000-0000-0000-0000-000000000001";

TEST(RolloutsBlackbox, PublishPlanAdvanceClaimAndCancel) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  testsupport::ListenerPorts ports;
  auto env = ports.env(tdb.url());
  env["AGENT_INSTALL_TOKEN"] = kInstallToken;
  env["POLL_TIMEOUT"] = "2s";
  testsupport::ServerProcess proc(env);
  // Nothing below runs until the server answers on its listeners, within 30 seconds.
  ASSERT_TRUE(testsupport::waitServing(proc, ports, 30s));
  const auto urls = ports.urls();
  // The code reads the URLs by position: agents go to the internal listener, and operator calls
  // alternate between the public and noc listeners, so both have to accept the same service token.
  const std::string pub = urls[0], internal = urls[1], noc = urls[2];

  testsupport::SqlWorker sql(tdb.url());
  const std::string token = "rollout-token-" + auth::newUUID();
  // Only the hash is stored, hex-encoded here and turned back into bytes by decode in SQL; the
  // plain token is what call sends as the Bearer credential.
  sql.query("INSERT INTO noc_service_tokens (id, name, token_hash, role) VALUES ($1, 'ci', decode($2, 'hex'), 'releases')",
            {auth::newUUID(), text::hexEncode(auth::HashToken(token))});
  auto call = [&](const std::string& base, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return testsupport::httpRequest(method, base + path,
                                    {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}}, body);
  };

  std::vector<testsupport::FakeAgent> agents;
  // Three hosts are registered so the plan below has one canary and two hosts left to roll.
  for (const char* name : {"edge-a", "edge-b", "edge-c"}) {
    agents.emplace_back(internal, name);
    agents.back().setSource(testsupport::freshLoopbackSource());
    ASSERT_EQ(agents.back().registerNode(kInstallToken).status, 201);
  }

  // Signed over exactly the canonical text of the required keys.
  testsupport::Ed25519Key key;
  const std::string sha(64, 'c');
  // The body has no os or arch, yet the signed text carries linux and amd64 in those places and
  // ends in two empty lines; the signature must cover exactly this text for the publish to return
  // 201.
  const std::string canonical =
      "release-manifest/v1\ngateway\n1.2.3\nlinux\namd64\n" + sha + "\n1024\nhttps://x/y\n1\n1\n\n";
  json release{{"component", "gateway"},     {"version", "1.2.3"}, {"sha256", sha},
               {"bytes", 1024},              {"artifact_uri", "https://x/y"}, {"protocol_min", 1},
               {"protocol_max", 1},          {"signing_key_id", "ci-key"}, {"signing_public_key", key.publicHex()},
               {"signature", key.signHex(canonical)}};
  HttpResult published = call(pub, "POST", "/v1/noc/releases", release.dump());
  ASSERT_EQ(published.status, 201) << published.body;
  const std::string releaseID = published.json()["id"];
  release["channel"] = "candidate";
  // The same manifest with only a different channel, sent on the other listener, is still a
  // duplicate, so the channel is not part of what makes a release distinct.
  HttpResult again = call(noc, "POST", "/v1/noc/releases", release.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.errorText(), "release already published");

  std::string upperFirst = agents[0].nodeID();
  // An uppercase copy of the first host's id: the plan lists four ids but the server reports 3
  // targets, so ids that differ only in case count as one host.
  for (char& c : upperFirst) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  json plan{{"release_id", releaseID},
            {"datacenter_id", kDefaultDC},
            {"host_ids", json::array({agents[0].nodeID(), upperFirst, agents[1].nodeID(), agents[2].nodeID()})},
            {"batch_size", 0},
            {"canary_count", 1}};
  HttpResult created = call(noc, "POST", "/v1/noc/rollouts", plan.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.json()["targets"], 3);
  const std::string rollout = created.json()["id"];

  std::vector<std::string> states;
  // Advances alternate between the noc listener (even i) and the public one (odd i); with
  // canary_count 1 the first step starts the canary and the fourth reaches succeeded.
  for (int i = 0; i < 4; ++i) {
    HttpResult step = call(i % 2 ? pub : noc, "POST", "/v1/noc/rollouts/" + rollout + "/advance");
    ASSERT_EQ(step.status, 200) << step.body;
    states.push_back(step.json()["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"canary", "rolling", "rolling", "succeeded"}));

  std::set<std::string> payloadKeys;
  for (auto& agent : agents) {
    json task = agent.pollTask(10000);
    ASSERT_TRUE(task.is_object()) << agent.hostname();
    EXPECT_EQ(task["type"], "update_component");
    // Keys from all three tasks are merged, so the set check below fails if any task carries an
    // extra field such as channel, os or arch.
    for (auto& [k, v] : task["payload"].items()) payloadKeys.insert(k);
    // The agent receives the publisher's signature unchanged, so it can check it against the same
    // canonical text.
    EXPECT_EQ(task["payload"]["signature"], key.signHex(canonical));
    EXPECT_EQ(agent.report(task["task_id"], "succeeded").status, 200);
  }
  EXPECT_EQ(payloadKeys, (std::set<std::string>{"component", "version", "sha256", "bytes", "artifact_uri", "signature",
                                                "signing_key_id", "protocol_min", "protocol_max"}));
  // Each of the three nodes reported success, and each now wants version 1.2.3.
  EXPECT_EQ(sql.value("SELECT count(*) FROM nodes WHERE version_desired = '1.2.3'"), "3");

  // Two rollouts with a pending task each: cancelling one leaves the other's.
  auto planOne = [&](const std::string& host) {
    // A single-host plan advanced once, so it leaves exactly one pending task for that host.
    json body{{"release_id", releaseID}, {"datacenter_id", kDefaultDC}, {"host_ids", json::array({host})}};
    HttpResult res = call(noc, "POST", "/v1/noc/rollouts", body.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    const std::string id = res.json().value("id", "");
    EXPECT_EQ(call(noc, "POST", "/v1/noc/rollouts/" + id + "/advance").status, 200);
    return id;
  };
  const std::string a = planOne(agents[0].nodeID()), b = planOne(agents[1].nodeID());
  HttpResult cancelled = call(pub, "POST", "/v1/noc/rollouts/" + a + "/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.json(), (json{{"state", "cancelled"}}));
  // Cancelling fails the cancelled rollout's pending task with a fixed error, while the other
  // rollout's task, on a different host, stays pending.
  EXPECT_EQ(sql.value("SELECT status || ':' || error FROM tasks WHERE rollout_id = $1", {a}), "failed:rollout cancelled");
  EXPECT_EQ(sql.value("SELECT status FROM tasks WHERE rollout_id = $1", {b}), "pending");
  // Once cancelled, the rollout refuses pause, and the error names the terminal state.
  EXPECT_EQ(call(noc, "POST", "/v1/noc/rollouts/" + a + "/pause").errorText(), "rollout is terminal (cancelled)");

  HttpResult list = call(pub, "GET", "/v1/noc/rollouts");
  ASSERT_EQ(list.status, 200);
  // The list holds the main rollout plus the two single-host ones.
  EXPECT_EQ(list.json().size(), 3u);
  EXPECT_TRUE(list.json()[0]["progress"]["pending"].is_array());
}

}  // namespace
}  // namespace quorvel
