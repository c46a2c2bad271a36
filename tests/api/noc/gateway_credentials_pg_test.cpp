// Gateway credentials: created, listed and revoked by operators, presented by
// edge gateways on the gateway feeds.
#include <regex>

#include "tests/api/noc/records_fixture.h"

namespace quorvel::api::noc {
namespace {

using GatewayCredentials = NocRecordsTest;

// One credential's life: created by infra, accepted on the gateway route feed, listed by a service
// token without its secret, revoked, refused on the feed, and then its name is tried again.
TEST_F(GatewayCredentials, CredentialServesTheFeedUntilRevoked) {
  const std::string path = std::string("/v1/noc/clusters/") + kDefaultCluster + "/gateway-credentials";
  auto created = noc("POST", path, session(infra_), json{{"name", "edge-1"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = bodyOf(created)["id"], token = bodyOf(created)["token"];
  // The credential is the "quogw_" prefix plus 48 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(token, std::regex("^quogw_[0-9a-f]{48}$"))) << token;
  // The create reply holds only id and token.
  EXPECT_EQ(bodyOf(created).size(), 2u);

  EXPECT_EQ(call("internal", "GET", "/v1/gateway/routes", bearer(token)).status, 200);

  // A service token can list credentials; the listed record has four fields, none of them the
  // token.
  auto listed = noc("GET", path, bearer(serviceToken_));
  ASSERT_EQ(listed.status, 200);
  json list = bodyOf(listed);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "edge-1");
  EXPECT_TRUE(list[0]["revoked_at"].is_null());
  EXPECT_EQ(list[0].size(), 4u);
  // substr(6) drops the six-character prefix and searches the listing for the secret digits.
  EXPECT_EQ(listed.body.find(token.substr(6)), std::string::npos);

  auto revoked = noc("DELETE", "/v1/noc/gateway-credentials/" + id, session(infra_));
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"ok\":true}\n");
  auto feed = call("internal", "GET", "/v1/gateway/routes", bearer(token));
  EXPECT_EQ(feed.status, 401);
  EXPECT_EQ(errOf(feed), "unauthorized");
  // A second revoke is refused with 404.
  auto again = noc("DELETE", "/v1/noc/gateway-credentials/" + id, session(infra_));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errOf(again), "credential not found or already revoked");
  // Revoked credentials stay in the listing, with revoked_at now filled in.
  EXPECT_FALSE(bodyOf(noc("GET", path, session(observer_)))[0]["revoked_at"].is_null());

  // A revoked credential keeps its name taken in its cluster, not elsewhere.
  auto reused = noc("POST", path, session(infra_), json{{"name", "edge-1"}});
  // Duplicate names and unknown clusters share one 409 message; a revoked credential still holds
  // its name.
  EXPECT_EQ(reused.status, 409);
  EXPECT_EQ(errOf(reused), "name taken or cluster unknown");
  EXPECT_EQ(noc("POST", std::string("/v1/noc/clusters/") + kOtherCluster + "/gateway-credentials", session(infra_),
                json{{"name", "edge-1"}})
                .status,
            201);

  auto creates = auditOf("noc.gateway-cred.create");
  ASSERT_EQ(creates.size(), 2u);
  // The detail is compared as stored text, so its exact spacing is part of the check; it holds
  // only the name.
  EXPECT_EQ(creates[0], std::make_pair(infra_.id, std::string(R"({"name": "edge-1"})")));
  EXPECT_EQ(auditOf("noc.gateway-cred.revoke").size(), 1u);
  // No audit detail anywhere contains a gateway token's prefix.
  EXPECT_EQ(one("SELECT count(*) FROM audit_log WHERE detail::text LIKE '%quogw_%'"), "0");
}

TEST_F(GatewayCredentials, NameRulesAndUnknownClusters) {
  const std::string path = std::string("/v1/noc/clusters/") + kDefaultCluster + "/gateway-credentials";
  // Length is judged after trimming but the name is stored untrimmed: " a " trims to 1 character
  // and is refused, while "  ab  " trims to 2 and is accepted. Sixty-four characters pass and 65
  // fail. An unknown cluster gives 409 here, not 404 as it does for enrollment tokens.
  struct Case {
    std::string path;
    std::string name;
    int status;
    std::string error;
  } cases[] = {
      {path, "a", 400, "name must be 2..64 chars"},
      {path, " a ", 400, "name must be 2..64 chars"},
      {path, std::string(65, 'n'), 400, "name must be 2..64 chars"},
      {path, std::string(64, 'n'), 201, "<none>"},
      {path, "  ab  ", 201, "<none>"},
      {std::string("/v1/noc/clusters/") + kUnknownID + "/gateway-credentials", "edge-9", 409,
       "name taken or cluster unknown"},
      {"/v1/noc/clusters/not-a-uuid/gateway-credentials", "edge-9", 400, "bad cluster id"},
  };
  for (const Case& c : cases) {
    auto w = noc("POST", c.path, session(infra_), json{{"name", c.name}});
    EXPECT_EQ(w.status, c.status) << c.name << " " << w.body;
    EXPECT_EQ(errOf(w), c.error) << c.name;
  }
  // Stored as sent, surrounding spaces included.
  EXPECT_EQ(one("SELECT count(*) FROM gateway_credentials WHERE name = '  ab  '"), "1");
  // Observers cannot create credentials.
  EXPECT_EQ(noc("POST", path, session(observer_), json{{"name", "edge-x"}}).status, 403);
  EXPECT_EQ(noc("GET", std::string("/v1/noc/clusters/") + kUnknownID + "/gateway-credentials", session(observer_)).body,
            "[]\n");
  // A malformed credential id is refused before any lookup.
  EXPECT_EQ(errOf(noc("DELETE", "/v1/noc/gateway-credentials/x", session(infra_))), "bad credential id");
}

}  // namespace
}  // namespace quorvel::api::noc
