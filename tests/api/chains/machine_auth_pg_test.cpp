// The chains of edge gateways and node agents, and the source-deployment
// gate, each in front of a handler that reports what the chain gave it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/api/chains/machine_auth.h"
#include "internal/api/request_context.h"
#include "internal/auth/tokens.h"
#include "tests/api/route_harness.h"

namespace quorvel::testroutes {
namespace {

// The global gateway token, passed to every harness as GATEWAY_TOKEN by through(); SetUpTestSuite
// also stores its digest as a revoked per-cluster credential, so the cluster chain must tell the
// global token apart from that row.
const char* const kGatewayToken = "gw-global-7Qe2kLm";
// Every credential row is inserted under this cluster, so a live credential's scope, as the
// handler sees it, is expected to equal this id.
const char* const kCluster = "00000000-0000-0000-0000-000000000002";  // the seeded default cluster
// Seeded with status "active" and token "node-token-a"; NodeChain expects its id to reach the
// handler.
const char* const kNodeLive = "6a1f4f0e-21c4-4a55-9a0b-8f0a1d2c3e41";
// Seeded with status "dead"; NodeChain still expects its id to pass, so the node chain does not
// look at node status.
const char* const kNodeDead = "7b2e5f1d-32d5-4b66-8b1c-9e1b2e3d4f52";

// What the inner handler recorded: called stays false when the chain refuses, cluster comes from
// gatewayClusterFrom and nodeID from nodeIDFrom.
struct Seen {
  bool called = false;
  std::optional<std::string> cluster;
  std::string nodeID;
};

// One Database is shared by every test in the suite; the rows are inserted once, and each call to
// through builds a fresh Harness over that pool.
class MachineAuth : public ::testing::Test {
 protected:
  // Tokens are stored only as HashToken digests in bytea columns, so a chain can match a presented
  // token only by hashing it the same way.
  static void SetUpTestSuite() {
    db_ = new Database();
    // The CASE sets revoked_at to now() when revoked is true and leaves it NULL otherwise.
    auto credential = [&](const char* id, const char* name, const std::string& token, bool revoked) {
      execBlocking(*db_->pool,
                   "INSERT INTO gateway_credentials (id, cluster_id, name, token_hash, revoked_at) "
                   "VALUES ($1, $2, $3, $4, CASE WHEN $5 THEN now() END)",
                   {id, kCluster, name, db::bytea(auth::HashToken(token)), revoked});
    };
    credential("11111111-0000-4000-8000-000000000001", "live", "gw-cluster-live", false);
    credential("11111111-0000-4000-8000-000000000002", "revoked", "gw-cluster-revoked", true);
    // A revoked credential that happens to be the global token as well.
    credential("11111111-0000-4000-8000-000000000003", "collides", kGatewayToken, true);
    // Inserts a node whose token is stored as a digest, like the gateway credentials.
    auto node = [&](const char* id, const char* host, const char* token, const char* status) {
      execBlocking(*db_->pool, "INSERT INTO nodes (id, hostname, status, token_hash) VALUES ($1, $2, $3, $4)",
                   {id, host, status, db::bytea(auth::HashToken(token))});
    };
    node(kNodeLive, "node-a", "node-token-a", "active");
    node(kNodeDead, "node-b", "node-token-b", "dead");
  }
  // Runs once after the last test of the suite.
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // The chain in front of a handler that records what reached it.
  http::Response through(api::Handler (*chain)(api::Server&, api::Handler), const std::string& authorization,
                         Seen& seen, const std::string& env = "",
                         log::Logger::Sink logSink = [](std::string_view) {}) {
    // GATEWAY_TOKEN is always set; QUORVEL_ENV is set only for a non-empty env, so an empty env
    // means the variable is absent.
    std::map<std::string, std::string> vars = {{"GATEWAY_TOKEN", kGatewayToken}};
    if (!env.empty()) vars["QUORVEL_ENV"] = env;
    Harness h(db_->pool, vars, std::move(logSink));
    // The inner handler answers 204, so a 204 shows the chain passed the request on; a refusing
    // chain never runs it and seen.called stays false.
    api::Handler handler = chain(*h.server, [&seen](http::Response& w, http::Request& r) -> async::Task<void> {
      seen.called = true;
      seen.cluster = api::gatewayClusterFrom(r);
      seen.nodeID = api::nodeIDFrom(r);
      w.status = 204;
      co_return;
    });
    http::Request r;
    r.method = "GET";
    r.path = "/";
    r.remoteAddr = "192.0.2.1:1";
    r.ctx = ctx::Context::background();
    // An empty string sends no Authorization header at all, which is how the "no header" cases
    // differ from "Bearer ".
    if (!authorization.empty()) r.headers.set("Authorization", authorization);
    http::Response w;
    // Drives the chain's coroutine to completion before the response is returned.
    async::runBlocking(handler(w, r));
    return w;
  }

  // Static so that SetUpTestSuite and TearDownTestSuite, both static, can reach it.
  static Database* db_;
};

Database* MachineAuth::db_ = nullptr;

// passes=false sends the case to expectRefused; cluster is nullopt both for the global token
// (every cluster) and for refused cases.
struct Case {
  std::string name;
  std::string authorization;
  bool passes;
  std::optional<std::string> cluster;  // scope the handler sees
};

// Every refusal has the same shape: the handler is not reached, the status is 401 with the JSON
// error "unauthorized", and no WWW-Authenticate challenge is sent.
void expectRefused(const http::Response& w, const Seen& seen, const std::string& name) {
  EXPECT_FALSE(seen.called) << name;
  EXPECT_EQ(w.status, 401) << name;
  EXPECT_EQ(w.body, errBody("unauthorized")) << name;
  EXPECT_EQ(w.headers.get("Content-Type"), "application/json; charset=utf-8") << name;
  EXPECT_FALSE(w.headers.has("WWW-Authenticate")) << name;
}

// The cluster chain takes both the global token and a live per-cluster credential, and the scope
// tells them apart: nullopt for the global token, kCluster for the credential.
TEST_F(MachineAuth, GatewayClusterChain) {
  const std::string global = kGatewayToken;
  const std::vector<Case> cases = {
      // The global token is also the text of a revoked credential here: the
      // revoked row is ignored and the token still opens every cluster.
      {"global token: every cluster", "Bearer " + global, true, std::nullopt},
      {"global token, blanks trimmed", "Bearer   " + global + "  ", true, std::nullopt},
      {"live credential: its cluster", "Bearer gw-cluster-live", true, kCluster},
      {"revoked credential", "Bearer gw-cluster-revoked", false, std::nullopt},
      {"unknown credential", "Bearer gw-cluster-unknown", false, std::nullopt},
      {"scheme in lower case", "bearer " + global, false, std::nullopt},
      {"empty bearer", "Bearer ", false, std::nullopt},
      {"no header", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Seen seen;
    http::Response w = through(&api::chains::gatewayClusterMiddleware, c.authorization, seen);
    // Refused cases skip the success checks.
    if (!c.passes) {
      expectRefused(w, seen, c.name);
      continue;
    }
    EXPECT_TRUE(seen.called) << c.name;
    EXPECT_EQ(w.status, 204) << c.name;
    EXPECT_EQ(seen.cluster, c.cluster) << c.name;
  }
}

// A prefix and a lengthened token are both refused, so the comparison is over the whole token;
// lower-case "bearer" is refused, so the scheme match is case-sensitive.
TEST_F(MachineAuth, GatewayTokenChainTakesOnlyTheGlobalToken) {
  const std::string global = kGatewayToken;
  const std::vector<Case> cases = {
      {"global token", "Bearer " + global, true, std::nullopt},
      {"per-cluster credential", "Bearer gw-cluster-live", false, std::nullopt},
      {"a prefix of the token", "Bearer " + global.substr(0, global.size() - 1), false, std::nullopt},
      {"the token and more", "Bearer " + global + "x", false, std::nullopt},
      {"scheme in lower case", "bearer " + global, false, std::nullopt},
      {"empty bearer", "Bearer ", false, std::nullopt},
      {"no header", "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    Seen seen;
    http::Response w = through(&api::chains::gatewayTokenMiddleware, c.authorization, seen);
    if (c.passes) {
      EXPECT_TRUE(seen.called) << c.name;
      // A passing request carries no cluster scope on this chain.
      EXPECT_FALSE(seen.cluster) << c.name;
    } else {
      expectRefused(w, seen, c.name);
    }
  }
}

TEST_F(MachineAuth, NodeChain) {
  struct NodeCase {
    std::string name, authorization, nodeID;  // nodeID empty: refused
  };
  const std::vector<NodeCase> cases = {
      {"node token", "Bearer node-token-a", kNodeLive},
      {"token of a dead node", "Bearer node-token-b", kNodeDead},
      {"unknown token", "Bearer node-token-c", ""},
      {"gateway token", std::string("Bearer ") + kGatewayToken, ""},
      {"scheme in lower case", "bearer node-token-a", ""},
      {"no header", "", ""},
  };
  for (const NodeCase& c : cases) {
    Seen seen;
    // The gateway token is refused here, so the node chain accepts only node tokens.
    http::Response w = through(&api::chains::nodeMiddleware, c.authorization, seen);
    if (c.nodeID.empty()) {
      expectRefused(w, seen, c.name);
    } else {
      // The dead node's token passes too, with the dead node's id.
      EXPECT_EQ(w.status, 204) << c.name;
      EXPECT_EQ(seen.nodeID, c.nodeID) << c.name;
    }
  }
}

// A node-token lookup the database cannot answer: the agent is refused as
// before, and the failure is logged, so an outage does not read as a fleet
// of agents with bad tokens.
TEST_F(MachineAuth, NodeChainLogsAFailedLookup) {
  std::vector<std::string> lines;
  auto sink = [&lines](std::string_view line) { lines.emplace_back(line); };
  auto warnedSteps = [&lines] {
    std::vector<std::string> steps;
    for (const std::string& line : lines) {
      // Parsing with exceptions off turns a non-JSON line into a discarded value, which is_object
      // rejects, so stray lines are skipped.
      const nlohmann::json rec = nlohmann::json::parse(line, nullptr, false);
      if (rec.is_object() && rec.value("msg", "") == "best-effort step failed") steps.push_back(rec.value("step", ""));
    }
    return steps;
  };
  Seen unknownSeen;
  // Baseline: an unknown token is refused and nothing is logged, so a warning later can only come
  // from the failed lookup.
  const http::Response unknown = through(&api::chains::nodeMiddleware, "Bearer node-token-c", unknownSeen, "", sink);
  expectRefused(unknown, unknownSeen, "unknown token");
  EXPECT_TRUE(warnedSteps().empty());

  // Renaming the table makes the lookup query fail, not find no row; it is renamed back before any
  // expectation so the tests that share this database still find it.
  execBlocking(*db_->pool, "ALTER TABLE nodes RENAME TO unreadable");
  Seen seen;
  const http::Response failed = through(&api::chains::nodeMiddleware, "Bearer node-token-a", seen, "", sink);
  execBlocking(*db_->pool, "ALTER TABLE unreadable RENAME TO nodes");
  expectRefused(failed, seen, "failed lookup");
  // Exactly one warning, with the step name "node token lookup".
  EXPECT_EQ(warnedSteps(), std::vector<std::string>{"node token lookup"});
}

TEST_F(MachineAuth, ArtifactGateRefusesOnlyExactlyProd) {
  struct EnvCase {
    std::string env;
    bool refused;
  };
  // Only the exact text "prod" is refused; "PROD", "production" and an unset variable (empty env)
  // all pass.
  for (const EnvCase& c : std::vector<EnvCase>{{"prod", true}, {"PROD", false}, {"production", false}, {"", false}}) {
    Seen seen;
    // No credential is sent: the gate refuses or passes on the environment alone.
    http::Response w = through(&api::chains::artifactOnly, "", seen, c.env);
    EXPECT_EQ(seen.called, !c.refused) << c.env;
    if (c.refused) {
      // A refused request gets 403, not 401, with an error body that points to prebuilt artifacts.
      EXPECT_EQ(w.status, 403);
      EXPECT_EQ(w.body, errBody("source deployments are disabled in production; publish a prebuilt OCI artifact"));
    }
  }
}

}  // namespace
}  // namespace quorvel::testroutes
