// Enrollment tokens: minted, listed and revoked by operators, spent by node
// registration.
#include <openssl/sha.h>

#include <regex>

#include "tests/api/noc/records_fixture.h"

namespace quorvel::api::noc {
namespace {

using EnrollmentTokens = NocRecordsTest;

// Hashes the token text the way the server is expected to store it: SHA-256 over the raw bytes,
// with each of the 32 digest bytes written as two lowercase hex digits, high nibble first. A byte
// 0xA7 becomes "a7", so the result is always 64 characters and matches PostgreSQL's encode(...,
// 'hex') output in the query below.
std::string sha256Hex(const std::string& text) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    out += hex[b >> 4];
    out += hex[b & 0xf];
  }
  return out;
}

// Follows one token through its whole life: minted by an infra operator, spent by a single
// registration, refused on reuse, listed without its secret, refused for revocation once used, and
// audited once.
TEST_F(EnrollmentTokens, MintedTokenRegistersOnceThenIsListedUsedWithoutItsText) {
  const std::string path = std::string("/v1/noc/clusters/") + kOtherCluster + "/enrollment-tokens";
  auto minted = noc("POST", path, session(infra_), json{{"role", "edge"}, {"ttl_hours", 1}});
  ASSERT_EQ(minted.status, 201) << minted.body;
  json m = bodyOf(minted);
  const std::string token = m["token"];
  // The token is a fixed prefix followed by 48 lowercase hex digits; both later checks for leaked
  // text rely on that prefix length.
  EXPECT_TRUE(std::regex_match(token, std::regex("^quoenr_[0-9a-f]{48}$"))) << token;
  EXPECT_EQ(m["cluster_id"], kOtherCluster);
  EXPECT_EQ(m["role"], "edge");
  EXPECT_EQ(m["ttl_hours"], 1);
  const std::string id = m["id"];
  // The table keeps only a digest, and it must equal the digest of the text the client was given,
  // so a registration can be matched by hashing the presented token.
  EXPECT_EQ(one("SELECT encode(token_hash, 'hex') FROM cluster_install_tokens WHERE id = $1", {id}), sha256Hex(token));
  EXPECT_EQ(one("SELECT created_by FROM cluster_install_tokens WHERE id = $1", {id}), infra_.id);
  // ttl_hours 1 must become exactly 3600 seconds between created_at and expires_at; round() drops
  // any sub-second difference between the two timestamps.
  EXPECT_EQ(one("SELECT round(extract(epoch FROM expires_at - created_at))::text FROM cluster_install_tokens "
                "WHERE id = $1",
                {id}),
            "3600");

  // The node lands in the token's cluster whatever its body names.
  const json node{{"hostname", "edge-host-1"}, {"cluster_id", kDefaultCluster}, {"enrollment_token", token}};
  // Registration goes to the internal listener with no auth headers, so the token in the body is
  // the only credential; the body names kDefaultCluster, yet the reply must name kOtherCluster.
  auto registered = call("internal", "POST", "/agent/nodes/register", {}, node.dump());
  ASSERT_EQ(registered.status, 201) << registered.body;
  EXPECT_EQ(bodyOf(registered)["cluster_id"], kOtherCluster);
  // A second host presenting the same token is refused with 401, so each token admits exactly one
  // registration.
  auto again = call("internal", "POST", "/agent/nodes/register", {},
                    json{{"hostname", "edge-host-2"}, {"enrollment_token", token}}.dump());
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(errOf(again), "invalid or expired enrollment token");

  // An observer session is enough to list tokens, although it cannot mint them.
  auto listed = noc("GET", path, session(observer_));
  ASSERT_EQ(listed.status, 200) << listed.body;
  json list = bodyOf(listed);
  ASSERT_EQ(list.size(), 1u);
  std::vector<std::string> keys;
  // Gathers the listed record's keys so the check below proves the listing holds exactly these
  // five fields: no token text, digest, cluster or creator.
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "expires_at", "id", "role", "used_at"}));
  // used_at was set by the registration above.
  EXPECT_FALSE(list[0]["used_at"].is_null());
  // substr(7) drops the seven-character "quoenr_" prefix, so this searches the whole response for
  // the 48 secret hex digits.
  EXPECT_EQ(listed.body.find(token.substr(7)), std::string::npos);

  // Spent by the registration, so not revocable.
  auto revoke = noc("DELETE", "/v1/noc/enrollment-tokens/" + id, session(infra_));
  // A used token answers 404 with the same message as an unknown one, so a revoke cannot tell the
  // two cases apart.
  EXPECT_EQ(revoke.status, 404);
  EXPECT_EQ(errOf(revoke), "token not found or already used");

  // Audit entries are (actor id, detail JSON) pairs; the mint's detail carries only role and
  // ttl_hours, never the token.
  auto mintAudit = auditOf("noc.enrollment.mint");
  ASSERT_EQ(mintAudit.size(), 1u);
  EXPECT_EQ(mintAudit[0].first, infra_.id);
  EXPECT_EQ(json::parse(mintAudit[0].second), (json{{"role", "edge"}, {"ttl_hours", 1}}));
}

// Mints with a service token, revokes twice, then shows that both a revoked token and an expired
// one fail registration.
TEST_F(EnrollmentTokens, RevokeStopsRegistrationAndAnswers404TheSecondTime) {
  const std::string path = std::string("/v1/noc/clusters/") + kDefaultCluster + "/enrollment-tokens";
  // A service-token caller mints without an operator of record.
  auto minted = noc("POST", path, bearer(serviceToken_), json{{"role", "worker"}, {"ttl_hours", 72}});
  ASSERT_EQ(minted.status, 201) << minted.body;
  const std::string id = bodyOf(minted)["id"], token = bodyOf(minted)["token"];
  // With no operator behind the call, created_by is SQL NULL, which the one() helper renders as
  // "<null>".
  EXPECT_EQ(one("SELECT created_by FROM cluster_install_tokens WHERE id = $1", {id}), "<null>");

  auto first = noc("DELETE", "/v1/noc/enrollment-tokens/" + id, session(infra_));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"ok\":true}\n");
  // A second revoke of the same id is refused with 404 and the same message as a token that was
  // used.
  auto second = noc("DELETE", "/v1/noc/enrollment-tokens/" + id, session(infra_));
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(errOf(second), "token not found or already used");
  // The revoked token no longer registers a node.
  auto reg = call("internal", "POST", "/agent/nodes/register", {},
                  json{{"hostname", "late-host"}, {"enrollment_token", token}}.dump());
  EXPECT_EQ(reg.status, 401);

  // An expired token registers nothing either.
  auto other = noc("POST", path, session(infra_), json{{"role", "worker"}, {"ttl_hours", 1}});
  // Moves expires_at one second into the past so this freshly minted token counts as expired
  // without waiting an hour.
  sql("UPDATE cluster_install_tokens SET expires_at = now() - interval '1 second' WHERE id = $1",
      {std::string(bodyOf(other)["id"])});
  reg = call("internal", "POST", "/agent/nodes/register", {},
             json{{"hostname", "late-host"}, {"enrollment_token", bodyOf(other)["token"]}}.dump());
  EXPECT_EQ(reg.status, 401);

  // The first mint entry is the service token's, and the audit log names the service identity even
  // though created_by stayed NULL.
  EXPECT_EQ(auditOf("noc.enrollment.mint")[0].first, serviceID_);
  auto revokes = auditOf("noc.enrollment.revoke");
  ASSERT_EQ(revokes.size(), 1u);
  // Only the successful revoke is audited, and its detail is an empty object; the refused second
  // revoke left no entry.
  EXPECT_EQ(revokes[0], std::make_pair(infra_.id, std::string("{}")));
}

TEST_F(EnrollmentTokens, RefusalsWriteNothing) {
  const std::string path = std::string("/v1/noc/clusters/") + kDefaultCluster + "/enrollment-tokens";
  // Each case is one refused mint. "Edge" with 73 reports the role error, so role is checked
  // before ttl_hours. 1.5 and the unknown key "extra" fail as invalid JSON. A missing ttl_hours
  // falls under the range error, as 0 and -1 do. A malformed cluster id gives 400 but a
  // well-formed unknown one gives 404.
  struct Case {
    std::string path;
    Headers who;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/v1/noc/clusters/nope/enrollment-tokens", session(infra_), R"({"role":"edge","ttl_hours":1})", 400,
       "bad cluster id"},
      {path, session(infra_), R"({"role":"edge","ttl_hours":1.5})", 400, "invalid JSON body"},
      {path, session(infra_), R"({"role":"edge","ttl_hours":1,"extra":1})", 400, "invalid JSON body"},
      {path, session(infra_), R"({"role":"Edge","ttl_hours":73})", 400, "role must be edge|worker"},
      {path, session(infra_), R"({"role":"","ttl_hours":1})", 400, "role must be edge|worker"},
      {path, session(infra_), R"({"role":"edge","ttl_hours":73})", 400, "ttl_hours must be 1..72"},
      {path, session(infra_), R"({"role":"edge","ttl_hours":0})", 400, "ttl_hours must be 1..72"},
      {path, session(infra_), R"({"role":"edge","ttl_hours":-1})", 400, "ttl_hours must be 1..72"},
      {path, session(infra_), R"({"role":"edge"})", 400, "ttl_hours must be 1..72"},
      {std::string("/v1/noc/clusters/") + kUnknownID + "/enrollment-tokens", session(infra_),
       R"({"role":"edge","ttl_hours":1})", 404, "cluster not found"},
      {path, session(observer_), R"({"role":"edge","ttl_hours":1})", 403, "forbidden"},
      {path, {}, R"({"role":"edge","ttl_hours":1})", 401, "operator session or service token required"},
  };
  // Each case must fail with its own status and message; the counts that follow prove none of them
  // wrote anything.
  for (const Case& c : cases) {
    auto w = noc("POST", c.path, c.who, c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " " << w.body;
    EXPECT_EQ(errOf(w), c.error) << c.body;
  }
  // No token rows and no enrollment audit entries after all twelve refusals, so every check runs
  // before any write.
  EXPECT_EQ(one("SELECT count(*) FROM cluster_install_tokens"), "0");
  EXPECT_EQ(one("SELECT count(*) FROM audit_log WHERE action LIKE 'noc.enrollment.%'"), "0");

  // Listing for a well-formed but unknown cluster returns an empty array with 200, whereas minting
  // for it returns 404.
  auto unknownList =
      noc("GET", std::string("/v1/noc/clusters/") + kUnknownID + "/enrollment-tokens", session(observer_));
  EXPECT_EQ(unknownList.status, 200);
  EXPECT_EQ(unknownList.body, "[]\n");
  // Ids that fail the format check are refused by name, for revocation and for listing alike.
  EXPECT_EQ(errOf(noc("DELETE", "/v1/noc/enrollment-tokens/x", session(infra_))), "bad token id");
  EXPECT_EQ(errOf(noc("GET", "/v1/noc/clusters/x/enrollment-tokens", session(observer_))), "bad cluster id");
}

}  // namespace
}  // namespace quorvel::api::noc
