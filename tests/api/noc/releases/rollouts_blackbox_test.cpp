// A release published, rolled out and claimed, seen from outside: the real
// binary on a fresh database, hosts registered by fake agents, the operator
// API on both listeners with a service token of role "releases".
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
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

// Given to the server through its environment and used by the fake agents to register.
constexpr const char* kInstallToken = "install-token-for-rollout-tests";
// The plans below name this datacenter with hosts that the fake agents registered.
constexpr const char* kDefaultDC = "00000000-0000-0000-0000-000000000001";

class RolloutsBlackbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = ports_.env(tdb_.url());
    env["AGENT_INSTALL_TOKEN"] = kInstallToken;
    env["POLL_TIMEOUT"] = "2s";
    proc_ = std::make_unique<testsupport::ServerProcess>(env);
    // If the server never serves, SetUp stops here and the URLs and the SQL worker stay unset.
    ASSERT_TRUE(testsupport::waitServing(*proc_, ports_));
    const auto urls = ports_.urls();
    // The URLs come as public, internal and operator, in that order. Agents talk to internal,
    // while the operator API is called on both pub and noc.
    pub = urls[0], internal = urls[1], noc = urls[2];
    sql_ = std::make_unique<testsupport::SqlWorker>(tdb_.url());
    // The hash goes in as hex, and decode(..., 'hex') turns it back into bytes for the token_hash
    // column.
    sql_->query(
        "INSERT INTO noc_service_tokens (id, name, token_hash, role) VALUES ($1, 'ci', decode($2, 'hex'), 'releases')",
        {auth::newUUID(), text::hexEncode(auth::HashToken(token_))});
  }

  HttpResult call(const std::string& base, const std::string& method, const std::string& path,
                  const std::string& body = "") {
    return testsupport::httpRequest(method, base + path,
                                    {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}}, body);
  }
  // Registered agents, one per name.
  std::vector<testsupport::FakeAgent> agents(std::initializer_list<const char*> names) {
    // Each agent gets its own loopback source before registering. A status other than 201 fails
    // the test, but the agent is still returned.
    std::vector<testsupport::FakeAgent> out;
    for (const char* name : names) {
      out.emplace_back(internal, name);
      out.back().setSource(testsupport::freshLoopbackSource());
      EXPECT_EQ(out.back().registerNode(kInstallToken).status, 201) << name;
    }
    return out;
  }
  // Signed over exactly the canonical text of the required keys.
  json release() {
    // The keys match canonical() line for line, with os, arch, channel and schema_compatibility
    // left out.
    return json{{"component", "gateway"},     {"version", "1.2.3"}, {"sha256", sha_},
                {"bytes", 1024},              {"artifact_uri", "https://x/y"}, {"protocol_min", 1},
                {"protocol_max", 1},          {"signing_key_id", "ci-key"}, {"signing_public_key", key_.publicHex()},
                {"signature", key_.signHex(canonical())}};
  }
  std::string canonical() const {
    // Written out by hand: header, component, version, linux, amd64, digest, bytes, URI, protocol
    // min and max, then an empty schema_compatibility line, each ended by a line feed.
    return "release-manifest/v1\ngateway\n1.2.3\nlinux\namd64\n" + sha_ + "\n1024\nhttps://x/y\n1\n1\n\n";
  }
  std::string publish() {
    // Published on the public listener; the duplicate in the test below goes to noc.
    HttpResult published = call(pub, "POST", "/v1/noc/releases", release().dump());
    EXPECT_EQ(published.status, 201) << published.body;
    return published.json().value("id", "");
  }

  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  testsupport::ListenerPorts ports_;
  std::unique_ptr<testsupport::ServerProcess> proc_;
  std::unique_ptr<testsupport::SqlWorker> sql_;
  std::string pub, internal, noc;
  // A fresh token per test; SetUp stores only its hash.
  const std::string token_ = "rollout-token-" + auth::newUUID();
  testsupport::Ed25519Key key_;
  const std::string sha_ = std::string(64, 'c');
};

TEST_F(RolloutsBlackbox, PublishPlanAdvanceClaimAndCancel) {
  std::vector<testsupport::FakeAgent> agents = this->agents({"edge-a", "edge-b", "edge-c"});
  testsupport::SqlWorker& sql = *sql_;
  const std::string releaseID = publish();
  json release = this->release();
  release["channel"] = "candidate";
  // Channel candidate, sent on the other listener, still counts as the same release.
  HttpResult again = call(noc, "POST", "/v1/noc/releases", release.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.errorText(), "release already published");

  // The first host's id in capitals names the same host, so four ids give three targets.
  std::string upperFirst = agents[0].nodeID();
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

  // The fourth advance finds nothing to issue and no host reported yet.
  std::vector<std::string> states;
  for (int i = 0; i < 4; ++i) {
    // Odd steps go to pub and even ones to noc. With canary 1 and batch 1, the first three
    // advances each issue one host; the fourth finds nothing to issue and no report yet.
    HttpResult step = call(i % 2 ? pub : noc, "POST", "/v1/noc/rollouts/" + rollout + "/advance");
    ASSERT_EQ(step.status, 200) << step.body;
    states.push_back(step.json()["state"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"canary", "rolling", "rolling", "rolling"}));

  std::set<std::string> payloadKeys;
  for (auto& agent : agents) {
    // The advances queued one task per agent, and each agent claims its own.
    json task = agent.pollTask(10000);
    ASSERT_TRUE(task.is_object()) << agent.hostname();
    EXPECT_EQ(task["type"], "update_component");
    // Collects the payload keys of all three tasks for the comparison after the loop.
    for (auto& [k, v] : task["payload"].items()) payloadKeys.insert(k);
    EXPECT_EQ(task["payload"]["signature"], key_.signHex(canonical()));
    // All three succeed, so the next advance ends the rollout.
    EXPECT_EQ(agent.report(task["task_id"], "succeeded").status, 200);
  }
  HttpResult finished = call(noc, "POST", "/v1/noc/rollouts/" + rollout + "/advance");
  EXPECT_EQ(finished.status, 200);
  EXPECT_EQ(finished.json(), (json{{"state", "succeeded"}}));
  // os, arch, channel, schema_compatibility and signing_public_key are not sent to agents.
  EXPECT_EQ(payloadKeys, (std::set<std::string>{"component", "version", "sha256", "bytes", "artifact_uri", "signature",
                                                "signing_key_id", "protocol_min", "protocol_max"}));
  // The desired version was set on all three hosts.
  EXPECT_EQ(sql.value("SELECT count(*) FROM nodes WHERE version_desired = '1.2.3'"), "3");

  // Two rollouts with a pending task each: cancelling one leaves the other's.
  auto planOne = [&](const std::string& host) {
    json body{{"release_id", releaseID}, {"datacenter_id", kDefaultDC}, {"host_ids", json::array({host})}};
    HttpResult res = call(noc, "POST", "/v1/noc/rollouts", body.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    const std::string id = res.json().value("id", "");
    EXPECT_EQ(call(noc, "POST", "/v1/noc/rollouts/" + id + "/advance").status, 200);
    return id;
  };
  const std::string a = planOne(agents[0].nodeID()), b = planOne(agents[1].nodeID());
  // Cancelled through the public listener: only a's pending task fails, with an error text, while
  // b's stays pending.
  HttpResult cancelled = call(pub, "POST", "/v1/noc/rollouts/" + a + "/cancel");
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(cancelled.json(), (json{{"state", "cancelled"}}));
  EXPECT_EQ(sql.value("SELECT status || ':' || error FROM tasks WHERE rollout_id = $1", {a}), "failed:rollout cancelled");
  EXPECT_EQ(sql.value("SELECT status FROM tasks WHERE rollout_id = $1", {b}), "pending");
  // Cancel is terminal, so pausing afterwards is refused with the terminal state named.
  EXPECT_EQ(call(noc, "POST", "/v1/noc/rollouts/" + a + "/pause").errorText(), "rollout is terminal (cancelled)");

  HttpResult list = call(pub, "GET", "/v1/noc/rollouts");
  ASSERT_EQ(list.status, 200);
  // Three rollouts: the first one, plus a and b.
  EXPECT_EQ(list.json().size(), 3u);
  EXPECT_TRUE(list.json()[0]["progress"]["pending"].is_array());
}

// Two hosts, canary 1, batch 1; the second host cannot verify the artifact.
TEST_F(RolloutsBlackbox, AHostWhoseUpdateFailedFailsTheRollout) {
  std::vector<testsupport::FakeAgent> agents = this->agents({"edge-a", "edge-b"});
  json plan{{"release_id", publish()},
            {"datacenter_id", kDefaultDC},
            {"host_ids", json::array({agents[0].nodeID(), agents[1].nodeID()})},
            {"batch_size", 1},
            {"canary_count", 1}};
  HttpResult created = call(noc, "POST", "/v1/noc/rollouts", plan.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // The same advance path is reused for every step.
  const std::string advance = "/v1/noc/rollouts/" + created.json()["id"].get<std::string>() + "/advance";

  // Step 0 is the canary with the first agent, and step 1 is the batch of one with the second.
  // Each agent reports running first, then succeeded or failed with an error.
  for (std::size_t i = 0; i < agents.size(); ++i) {
    HttpResult step = call(noc, "POST", advance);
    ASSERT_EQ(step.status, 200) << step.body;
    EXPECT_EQ(step.json()["batch"], json::array({agents[i].nodeID()}));
    json task = agents[i].pollTask(10000);
    ASSERT_TRUE(task.is_object()) << agents[i].hostname();
    EXPECT_EQ(agents[i].report(task["task_id"], "running").status, 200);
    const json outcome = i == 0 ? json::object() : json{{"error", "sha256 mismatch"}};
    EXPECT_EQ(agents[i].report(task["task_id"], i == 0 ? "succeeded" : "failed", outcome).status, 200);
  }

  // The failed host makes the next advance refuse with 409.
  HttpResult refused = call(pub, "POST", advance);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.errorText(), "rollout has failed hosts; fix or cancel before advancing");
  HttpResult list = call(noc, "GET", "/v1/noc/rollouts");
  ASSERT_EQ(list.status, 200);
  // The list's only rollout; its state and pause reason were set when the advance was refused.
  const json rollout = list.json()[0];
  EXPECT_EQ(rollout["state"], "failed");
  EXPECT_EQ(rollout["pause_reason"], "previous batch has failures; fix or cancel");
  EXPECT_EQ(rollout["progress"]["done"], json::array({agents[0].nodeID()}));
  EXPECT_EQ(rollout["progress"]["failed"], json::array({agents[1].nodeID()}));
}

}  // namespace
}  // namespace quorvel
