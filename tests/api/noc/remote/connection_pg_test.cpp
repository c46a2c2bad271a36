// Datacenter connections through the real route table: the refusals of a
// PUT in their order, what is stored and shown, removal, and what the
// remote calls are built from.
#include <gtest/gtest.h>

#include "internal/api/noc/remote/connection.h"
#include "internal/api/request_context.h"
#include "tests/api/noc/remote/remote_fixture.h"

namespace quorvel::api::noc::remote {
namespace {

// Each case breaks one rule while its other fields are acceptable, and the expected error shows
// which refusal the handler reaches. The table ends with the 404, so a valid body for an unknown
// datacenter passes every earlier check.
TEST_F(RemoteTest, SetConnectionRefusesInOrder) {
  // QUORVEL_ENV=prod narrows where plain http is allowed, as the prod cases below show.
  auto prod = harness({{"QUORVEL_ENV", "prod"}});
  // An empty master key yields a server without a credential envelope, which the "no envelope"
  // case relies on.
  auto keyless = harness({{"QUORVEL_MASTER_KEY", ""}});
  const json goodList = json::array({"https://cp.example"});
  struct Case {
    std::string name;
    testroutes::Harness* server;  // null: the development one
    std::string dc;
    json body;  // a string is sent as it is
    int status;
    std::string error;
  } cases[] = {
      {"bad id", nullptr, "dc-1", json{{"endpoints", goodList}, {"token", "t"}}, 400, "bad datacenter id"},
      {"unknown key", nullptr, kOtherDatacenter, json{{"endpoints", goodList}, {"token", "t"}, {"x", 1}}, 400,
       "invalid JSON body"},
      {"not JSON", nullptr, kOtherDatacenter, "{", 400, "invalid JSON body"},
      {"no endpoint", nullptr, kOtherDatacenter, json{{"endpoints", json::array()}, {"token", "t"}}, 400,
       "provide 1..3 endpoint URLs"},
      {"four endpoints", nullptr, kOtherDatacenter,
       json{{"endpoints", {"https://a.example", "https://b.example", "https://c.example", "https://d.example"}},
            {"token", "t"}},
       400, "provide 1..3 endpoint URLs"},
      {"host and port only", nullptr, kOtherDatacenter, json{{"endpoints", {"cp.example:8443"}}, {"token", "t"}}, 400,
       "bad endpoint URL"},
      {"address and port only", nullptr, kOtherDatacenter, json{{"endpoints", {"10.0.0.5:8443"}}, {"token", "t"}},
       400, "bad endpoint URL"},
      {"no host", nullptr, kOtherDatacenter, json{{"endpoints", {"https://"}}, {"token", "t"}}, 400,
       "bad endpoint URL"},
      // Every endpoint is checked, not only the first.
      {"second is bad", nullptr, kOtherDatacenter, json{{"endpoints", {"https://a.example", "ftp://b.example"}},
                                                        {"token", "t"}},
       400, "endpoints must be https (http only in dev or cluster-internal)"},
      {"ftp towards the cluster", nullptr, kOtherDatacenter, json{{"endpoints", {"ftp://cp.ns.svc"}}, {"token", "t"}},
       400, "endpoints must be https (http only in dev or cluster-internal)"},
      {"http to an address in prod", prod.get(), kOtherDatacenter,
       json{{"endpoints", {"http://10.0.0.5"}}, {"token", "t"}}, 400,
       "endpoints must be https (http only in dev or cluster-internal)"},
      {"http to loopback address in prod", prod.get(), kOtherDatacenter,
       json{{"endpoints", {"http://127.0.0.1:8082"}}, {"token", "t"}}, 400,
       "endpoints must be https (http only in dev or cluster-internal)"},
      {"blank token", nullptr, kOtherDatacenter, json{{"endpoints", goodList}, {"token", " \t "}}, 400,
       "service token required"},
      {"no envelope", keyless.get(), kOtherDatacenter, json{{"endpoints", goodList}, {"token", "t"}}, 400,
       "server has no credential envelope (set QUORVEL_MASTER_KEY)"},
      {"unknown datacenter", nullptr, kUnknownID, json{{"endpoints", goodList}, {"token", "t"}}, 404,
       "datacenter not found"},
  };
  for (const Case& c : cases) {
    // A null server in a case means the default development harness h_.
    testroutes::Harness& server = c.server ? *c.server : *h_;
    testroutes::Call call;
    call.method = "PUT";
    call.path = connectionPath(c.dc);
    call.headers = session(admin_);
    call.headers.emplace_back("Content-Type", "application/json");
    // A string body is sent raw, so "{" reaches the parser unchanged; any other body is serialized
    // with dump().
    call.body = c.body.is_string() ? c.body.get<std::string>() : c.body.dump();
    http::Response w = server.call(server.noc, call);
    EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
    EXPECT_EQ(errOf(w), c.error) << c.name;
  }
  // None of the refused PUTs left a stored credential.
  EXPECT_EQ(one("SELECT count(*) FROM control_plane_credentials"), "0");

  // What production and development accept.
  struct Accepted {
    testroutes::Harness* server;
    std::string endpoint;
  } accepted[] = {{prod.get(), "http://cp.ns.svc"}, {prod.get(), "HTTP://localhost:8082"},
                  {prod.get(), "https://10.0.0.5"}, {h_.get(), "http://10.0.0.5"}};
  // In prod, http is accepted for a .svc name and for localhost (the upper-case scheme also
  // passes), and https for a bare address. In development, http to an address passes too.
  for (const Accepted& a : accepted) {
    testroutes::Call call;
    call.method = "PUT";
    call.path = connectionPath(kOtherDatacenter);
    call.headers = session(admin_);
    // No Content-Type header is sent here, and a 200 is still expected.
    call.body = json{{"endpoints", {a.endpoint}}, {"token", "t"}}.dump();
    http::Response w = a.server->call(a.server->noc, call);
    EXPECT_EQ(w.status, 200) << a.endpoint << ": " << w.body;
  }
}

TEST_F(RemoteTest, SetShowReplaceAndRemove) {
  const std::string path = connectionPath(kOtherDatacenter);
  // The leading and trailing spaces and the trailing slash are kept: both the response and the
  // stored list echo the endpoints exactly as sent.
  const json endpoints = {" https://cp.example/ ", "https://cp2.example"};
  http::Response set = putConnection(kOtherDatacenter, json{{"endpoints", endpoints}, {"token", "  first-token  "}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(bodyOf(set), (json{{"datacenter", kOtherDatacenter}, {"endpoints", endpoints}}));

  const std::string planeID = one("SELECT id FROM control_planes WHERE datacenter_id = $1", {kOtherDatacenter});
  const std::string sealed = one("SELECT token_ciphertext FROM control_plane_credentials");
  // The stored token carries the "quov1:" prefix and never contains the plaintext.
  EXPECT_EQ(sealed.rfind("quov1:", 0), 0u) << sealed;
  EXPECT_EQ(sealed.find("first-token"), std::string::npos);
  // A newly created control plane starts with status "unknown".
  EXPECT_EQ(one("SELECT status FROM control_planes WHERE id = $1", {planeID}), "unknown");
  EXPECT_EQ(json::parse(one("SELECT endpoints::text FROM control_planes WHERE id = $1", {planeID})), endpoints);
  EXPECT_EQ(one("SELECT updated_by FROM control_plane_credentials"), admin_.id);
  // Exactly one audit row per set. It names the operator as actor and "datacenter:<id>" as target,
  // and its detail holds only the endpoints, never the token.
  auto audits = auditRows("noc.dc-connection.set");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].kind, "operator");
  EXPECT_EQ(audits[0].actor, admin_.id);
  EXPECT_EQ(audits[0].target, std::string("datacenter:") + kOtherDatacenter);
  EXPECT_EQ(json::parse(audits[0].detail), (json{{"endpoints", endpoints}}));

  // Shown to an observer and to a service token; the token never is.
  for (const Headers& who : {session(observer_), bearer(serviceToken_)}) {
    http::Response got = noc("GET", path, who);
    ASSERT_EQ(got.status, 200) << got.body;
    json body = bodyOf(got);
    EXPECT_EQ(body["endpoints"], endpoints);
    EXPECT_EQ(body["has_credential"], true);
    EXPECT_EQ(body["mode"], "remote");
    EXPECT_TRUE(body["updated_at"].is_string());
    std::vector<std::string> keys;
    // ordered_json keeps the body's key order, so this check pins the field order, which a plain
    // json parse would lose.
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(got.body);
    for (auto& [k, v] : ordered.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"datacenter", "endpoints", "has_credential", "updated_at", "mode"}));
    EXPECT_EQ(got.body.find("first-token"), std::string::npos);
  }

  // Called at the first endpoint without its spaces and trailing slash,
  // with the token as set (trimmed).
  auto conn = async::runBlocking(resolveConnection(*h_->server, ctx::Context::background(), kOtherDatacenter));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->Endpoint, "https://cp.example");
  EXPECT_EQ(conn->Token, "first-token");

  // A second PUT keeps the control plane and replaces list, token and time.
  sql("UPDATE control_plane_credentials SET updated_at = now() - interval '1 day'");
  const std::string before = one("SELECT updated_at FROM control_plane_credentials");
  ASSERT_EQ(putConnection(kOtherDatacenter, json{{"endpoints", {"https://cp3.example"}}, {"token", "second"}}).status,
            200);
  EXPECT_EQ(one("SELECT id FROM control_planes WHERE datacenter_id = $1", {kOtherDatacenter}), planeID);
  // There is still a single credential row, so the PUT replaced the old one rather than adding
  // another.
  EXPECT_EQ(one("SELECT count(*) FROM control_plane_credentials"), "1");
  EXPECT_NE(one("SELECT updated_at FROM control_plane_credentials"), before);
  EXPECT_NE(one("SELECT token_ciphertext FROM control_plane_credentials"), sealed);
  conn = async::runBlocking(resolveConnection(*h_->server, ctx::Context::background(), kOtherDatacenter));
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(conn->Token, "second");

  http::Response removed = noc("DELETE", path, session(admin_));
  ASSERT_EQ(removed.status, 200);
  EXPECT_EQ(bodyOf(removed), (json{{"mode", "local"}}));
  // DELETE keeps the control plane row but empties its endpoint list, and it removes the
  // credential.
  EXPECT_EQ(one("SELECT count(*) FROM control_planes WHERE id = $1 AND endpoints = '[]'", {planeID}), "1");
  EXPECT_EQ(one("SELECT count(*) FROM control_plane_credentials"), "0");
  EXPECT_EQ(auditRows("noc.dc-connection.delete").size(), 1u);
  // After removal, the connection no longer resolves.
  EXPECT_FALSE(async::runBlocking(resolveConnection(*h_->server, ctx::Context::background(), kOtherDatacenter)));

  // The local form: after a delete, for the seeded default datacenter, for
  // an unknown id; removing nothing is not an error either.
  for (const std::string& dc : {std::string(kOtherDatacenter), std::string(kDefaultDatacenter), std::string(kUnknownID)}) {
    http::Response got = noc("GET", connectionPath(dc), session(observer_));
    EXPECT_EQ(got.status, 200) << dc;
    EXPECT_EQ(bodyOf(got), (json{{"datacenter", dc}, {"endpoints", json::array()}, {"has_credential", false},
                                 {"mode", "local"}}))
        << dc;
  }
  // Deleting for an unknown datacenter still answers 200.
  EXPECT_EQ(noc("DELETE", connectionPath(kUnknownID), session(admin_)).status, 200);
  // A malformed id is refused with 400 on GET and on DELETE alike.
  EXPECT_EQ(noc("GET", connectionPath("nope"), session(observer_)).status, 400);
  EXPECT_EQ(errOf(noc("DELETE", connectionPath("nope"), session(admin_))), "bad datacenter id");
}

// What makes a stored connection unusable reads as no connection at all.
TEST_F(RemoteTest, UnusableConnectionsResolveAsLocal) {
  // The connection stored through h_ resolves under that same harness.
  connect("https://cp.example");
  auto resolve = [&](testroutes::Harness& server) {
    return async::runBlocking(resolveConnection(*server.server, ctx::Context::background(), kOtherDatacenter));
  };
  ASSERT_TRUE(resolve(*h_));

  // A different master key cannot open the stored ciphertext, and a keyless server has no envelope
  // at all; both resolve to no connection.
  auto otherKey = harness({{"QUORVEL_MASTER_KEY", "another-master-key-0123456789abc"}});
  auto keyless = harness({{"QUORVEL_MASTER_KEY", ""}});
  EXPECT_FALSE(resolve(*otherKey));
  EXPECT_FALSE(resolve(*keyless));
  // The relays answer as for a local datacenter.
  testroutes::Call hosts;
  hosts.path = "/v1/noc/datacenters/" + std::string(kOtherDatacenter) + "/hosts";
  hosts.headers = session(observer_);
  // The hosts relay answers 400 with the local-datacenter error instead of failing on the
  // unopenable credential.
  http::Response w = otherKey->call(otherKey->noc, hosts);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(errOf(w), "datacenter has no remote connection");

  // Endpoints left without a credential, and a list with no http(s) URL.
  sql("UPDATE control_plane_credentials SET token_ciphertext = ''");
  EXPECT_FALSE(resolve(*h_));
  // The connection is stored again so that only the endpoint list is wrong in the next check: a
  // single ftp URL leaves no http(s) endpoint to call.
  connect("https://cp.example");
  sql("UPDATE control_planes SET endpoints = '[\"ftp://cp.example\"]' WHERE datacenter_id = $1", {kOtherDatacenter});
  EXPECT_FALSE(resolve(*h_));
}

// The actor named towards the remote: a human's own id whatever they send;
// a service token's relayed X-Noc-Actor when it is a UUID, else its own id.
TEST_F(RemoteTest, RemoteCallsNameTheActingOperator) {
  testing::FakeRemote remote;
  remote.on("GET", "/v1/noc/clusters", testing::FakeAnswer::standard(200, "[]"));
  connect(remote.base());
  // A fixed, well-formed UUID, used as the relayed actor in the service-token cases.
  const std::string relayed = "7d3c1e4a-93b2-4c55-8a0e-2f6b9d1c0a11";
  struct Case {
    std::string name;
    Headers headers;
    std::string actor;
  } cases[] = {
      {"human", session(observer_), observer_.id},
      {"human naming another", [&] {
         Headers h = session(observer_);
         h.emplace_back("X-Noc-Actor", relayed);
         return h;
       }(), observer_.id},
      {"service token relaying", [&] {
         Headers h = bearer(serviceToken_);
         // The spaces around the UUID are trimmed before the UUID check, so the relayed id is
         // still accepted.
         h.emplace_back("X-Noc-Actor", " " + relayed + " ");
         return h;
       }(), relayed},
      {"service token, not a UUID", [&] {
         Headers h = bearer(serviceToken_);
         h.emplace_back("X-Noc-Actor", "someone");
         return h;
       }(), serviceID_},
  };
  for (const Case& c : cases) {
    http::Response w = noc("GET", "/v1/noc/datacenters/" + std::string(kOtherDatacenter) + "/clusters", c.headers);
    ASSERT_EQ(w.status, 200) << c.name << ": " << w.body;
    // The last request the fake received carries the actor chosen for this case.
    EXPECT_EQ(remote.requests().back().header("X-Noc-Actor"), c.actor) << c.name;
    // Whoever calls, the remote always receives the stored connection token as its bearer.
    EXPECT_EQ(remote.requests().back().header("Authorization"), std::string("Bearer ") + kRemoteToken) << c.name;
    // A single relayed call sends no X-Noc-Fanout header.
    EXPECT_FALSE(remote.requests().back().hasHeader("X-Noc-Fanout")) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::api::noc::remote
