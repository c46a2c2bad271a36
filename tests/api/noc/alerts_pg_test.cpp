// Alerts: the ingest with a gateway credential or an operator session, the
// list, and acknowledgement and resolution across datacenters.
#include "tests/api/noc/records_fixture.h"

namespace quorvel::api::noc {
namespace {

// Fixture whose SetUp mints one live gateway credential for each of the two clusters, so every
// test starts with a token that ingests into the default cluster and one for the other cluster.
class Alerts : public NocRecordsTest {
 protected:
  void SetUp() override {
    NocRecordsTest::SetUp();
    credential_ = mintCredential(kDefaultCluster, "edge-1");
    otherCredential_ = mintCredential(kOtherCluster, "edge-2");
  }
  // Mints through the collection endpoint with the infra_ operator's session and returns the
  // response's token field; a status other than 201 is recorded as a failure but still returns
  // whatever token field the body holds.
  std::string mintCredential(const std::string& cluster, const std::string& name) {
    auto w = noc("POST", "/v1/noc/clusters/" + cluster + "/gateway-credentials", session(infra_), json{{"name", name}});
    EXPECT_EQ(w.status, 201) << w.body;
    return bodyOf(w)["token"];
  }
  http::Response ingest(const Headers& who, const json& body) {
    return noc("POST", "/v1/noc/alerts/ingest", who, body);
  }

  // credential_ belongs to kDefaultCluster; otherCredential_ belongs to kOtherCluster under the
  // name edge-2, which the refusal test revokes.
  std::string credential_, otherCredential_;
};

TEST_F(Alerts, GatewayReportIsRedactedAndResentReportsShareTheRow) {
  const json report{{"fingerprint", " disk-full "},
                    {"severity", "critical"},
                    {"state", "active"},
                    {"title", "Disk"},
                    {"body", {{"api_token", "x"}, {"n", {{"password", "y"}}}}}};
  auto first = ingest(bearer(credential_), report);
  ASSERT_EQ(first.status, 202) << first.body;
  // The reply echoes the fingerprint with its surrounding spaces trimmed, so " disk-full " is
  // stored and matched as "disk-full".
  EXPECT_EQ(first.body, "{\"fingerprint\":\"disk-full\",\"state\":\"active\"}\n");
  db::Result row =
      sql("SELECT datacenter_id, cluster_id, body::text, first_seen_at, last_seen_at, resolved_at "
          "FROM alerts WHERE fingerprint = 'disk-full'");
  ASSERT_EQ(row.rows(), 1);
  EXPECT_EQ(row.str(0, 0), kDefaultDatacenter);
  EXPECT_EQ(row.str(0, 1), kDefaultCluster);
  // Redaction reaches into nested objects: both the top-level api_token and the password under n
  // become "[redacted]".
  EXPECT_EQ(json::parse(row.str(0, 2)), (json{{"api_token", "[redacted]"}, {"n", {{"password", "[redacted]"}}}}));
  EXPECT_TRUE(row.isNull(0, 5));

  // Resent, resolved, with the credential's own cluster named as sent.
  json resolved = report;
  resolved["state"] = "resolved";
  // Naming the credential's own cluster explicitly is accepted, in contrast with naming another
  // cluster.
  resolved["cluster_id"] = kDefaultCluster;
  ASSERT_EQ(ingest(bearer(credential_), resolved).status, 202);
  // The first report's timestamps are passed back as parameters, proving the resend updated the
  // same row: first_seen_at unchanged, last_seen_at later.
  db::Result after =
      sql("SELECT first_seen_at = $1::timestamptz, last_seen_at > $2::timestamptz, state, "
          "resolved_at IS NOT NULL FROM alerts WHERE fingerprint = 'disk-full'",
          {row.str(0, 3), row.str(0, 4)});
  ASSERT_EQ(after.rows(), 1);
  EXPECT_TRUE(after.boolean(0, 0));
  EXPECT_TRUE(after.boolean(0, 1));
  EXPECT_EQ(after.str(0, 2), "resolved");
  EXPECT_TRUE(after.boolean(0, 3));

  // The ingest writes no audit record.
  EXPECT_EQ(one("SELECT count(*) FROM audit_log WHERE action LIKE 'noc.alert%'"), "0");
}

// The table is ordered by which check refuses first: the first three cases carry no credentials
// yet get 400, so body validation runs before authentication, and the 403 cluster checks come
// after the 401s.
TEST_F(Alerts, IngestRefusalsInTheirOrder) {
  // The other cluster's id has letters to put in capitals.
  const std::string otherLive = mintCredential(kOtherCluster, "edge-upper");
  auto upper = std::string(kOtherCluster);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const json good{{"fingerprint", "f"}, {"severity", "info"}, {"state", "active"}};
  // Copies the valid body and overrides only the listed keys, so each case differs from an
  // accepted report by one field.
  auto with = [&](std::initializer_list<std::pair<const char*, json>> changes) {
    json b = good;
    for (const auto& [k, v] : changes) b[k] = v;
    return b;
  };
  // A session cookie with no Origin header, to reach the origin check that the session helper's
  // headers pass.
  Headers noOrigin = {{"Cookie", "quorvel_session=" + infra_.session}};
  // Revokes otherCredential_, which was minted under the name edge-2.
  sql("UPDATE gateway_credentials SET revoked_at = now() WHERE name = 'edge-2'");
  struct Case {
    const char* what;
    Headers who;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"stale without credentials", {}, with({{"state", "stale"}}), 400, "state must be active|resolved"},
      {"bad severity without credentials",
       {},
       with({{"severity", "Critical"}}),
       400,
       "severity must be critical|warning|info"},
      {"blank fingerprint", {}, with({{"fingerprint", "   "}}), 400, "fingerprint required (max 200 chars)"},
      {"201-byte fingerprint", bearer(credential_), with({{"fingerprint", std::string(201, 'f')}}), 400,
       "fingerprint required (max 200 chars)"},
      {"unknown key", bearer(credential_), with({{"labels", "x"}}), 400, "invalid JSON body"},
      {"body not an object", bearer(credential_), with({{"body", "text"}}), 400, "body must be an object"},
      {"no credentials", {}, good, 401, "unauthorized"},
      {"global gateway token", bearer("global-gateway-token"), good, 401, "unauthorized"},
      {"service token", bearer(serviceToken_), with({{"cluster_id", kDefaultCluster}}), 401, "unauthorized"},
      {"revoked credential", bearer(otherCredential_), good, 401, "unauthorized"},
      {"another cluster's id", bearer(credential_), with({{"cluster_id", kOtherCluster}}), 403,
       "origin cluster mismatch"},
      {"own id in capitals", bearer(otherLive), with({{"cluster_id", upper}}), 403, "origin cluster mismatch"},
      {"session without Origin", noOrigin, with({{"cluster_id", kDefaultCluster}}), 403, "invalid origin"},
      {"session without cluster", session(observer_), good, 400, "cluster_id required for operator ingest"},
      {"session with unknown cluster", session(observer_), with({{"cluster_id", kUnknownID}}), 400, "unknown cluster"},
  };
  for (const Case& c : cases) {
    auto w = ingest(c.who, c.body);
    EXPECT_EQ(w.status, c.status) << c.what << ": " << w.body;
    EXPECT_EQ(errOf(w), c.error) << c.what;
  }
  // None of the refused requests wrote a row.
  EXPECT_EQ(one("SELECT count(*) FROM alerts"), "0");

  // Any operator session may report, whatever its role, naming the cluster.
  auto byPerson =
      ingest(session(observer_), with({{"cluster_id", kOtherCluster}, {"fingerprint", std::string(200, 'f')}}));
  EXPECT_EQ(byPerson.status, 202) << byPerson.body;
  EXPECT_EQ(one("SELECT datacenter_id FROM alerts"), kOtherDatacenter);
}

// The kept prefixes end on whole multi-byte sequences: 300 bytes is 150 two-byte units and 120
// bytes is 40 three-byte units, and the title's padding spaces are trimmed first.
TEST_F(Alerts, TitleAndOriginAreCutOnCharacterBoundaries) {
  std::string title, origin;
  for (int i = 0; i < 200; ++i) title += "\xC3\xA9";       // 400 bytes
  for (int i = 0; i < 100; ++i) origin += "\xE2\x82\xAC";  // 300 bytes
  auto w = ingest(bearer(credential_), json{{"fingerprint", "cut"},
                                            {"severity", "warning"},
                                            {"state", "active"},
                                            {"title", "  " + title + "  "},
                                            {"origin", origin}});
  ASSERT_EQ(w.status, 202) << w.body;
  EXPECT_EQ(one("SELECT title FROM alerts"), title.substr(0, 300));
  EXPECT_EQ(one("SELECT origin FROM alerts"), origin.substr(0, 120));
  // With no body sent, the stored body is an empty JSON object.
  EXPECT_EQ(one("SELECT body::text FROM alerts"), "{}");
}

TEST_F(Alerts, AckAndResolveActInEveryDatacenterAndTheListFilters) {
  const json report{{"fingerprint", "disk full/sda"}, {"severity", "warning"}, {"state", "active"}};
  ASSERT_EQ(ingest(bearer(credential_), report).status, 202);
  // The same fingerprint from a cluster in the other datacenter makes a second row rather than
  // reusing the first, hence the count of two.
  ASSERT_EQ(ingest(bearer(mintCredential(kOtherCluster, "edge-3")), report).status, 202);
  ASSERT_EQ(
      ingest(bearer(credential_), json{{"fingerprint", "cpu"}, {"severity", "critical"}, {"state", "active"}}).status,
      202);
  EXPECT_EQ(one("SELECT count(*) FROM alerts WHERE fingerprint = 'disk full/sda'"), "2");

  // The space and slash are percent-encoded in the path; one acknowledgement updates the
  // fingerprint's rows in both datacenters.
  auto ack = noc("POST", "/v1/noc/alerts/disk%20full%2Fsda/ack", session(infra_));
  ASSERT_EQ(ack.status, 200) << ack.body;
  EXPECT_EQ(ack.body, "{\"fingerprint\":\"disk full/sda\"}\n");
  EXPECT_EQ(one("SELECT count(*) FROM alerts WHERE assignee = $1 AND acknowledged_at IS NOT NULL AND state = 'active'",
                {infra_.id}),
            "2");

  auto all = bodyOf(noc("GET", "/v1/noc/alerts", session(observer_)));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["fingerprint"], "cpu");  // newest report first
  EXPECT_TRUE(all[0]["assignee"].is_null());
  // Each list entry has twelve fields and leaves out the alert body.
  EXPECT_EQ(all[0].size(), 12u);
  EXPECT_EQ(all[0].count("body"), 0u);
  // Only the disk row reported through the other cluster lies in kOtherDatacenter.
  EXPECT_EQ(
      bodyOf(noc("GET", std::string("/v1/noc/alerts?datacenter_id=") + kOtherDatacenter, session(observer_))).size(),
      1u);
  // Only the cpu alert is both critical and active.
  EXPECT_EQ(bodyOf(noc("GET", "/v1/noc/alerts?severity=critical&state=active", session(observer_))).size(), 1u);
  auto badFilter = noc("GET", "/v1/noc/alerts?cluster_id=nope", session(observer_));
  // An unparseable cluster_id filter is pinned to this status and message.
  EXPECT_EQ(badFilter.status, 500);
  EXPECT_EQ(errOf(badFilter), "internal error");

  // A later acknowledgement replaces the earlier; a service token's leaves
  // no operator of record.
  ASSERT_EQ(noc("POST", "/v1/noc/alerts/cpu/ack", session(infra_)).status, 200);
  ASSERT_EQ(noc("POST", "/v1/noc/alerts/cpu/ack", bearer(serviceToken_)).status, 200);
  // The service token's acknowledgement overwrites the operator's assignment with no assignee.
  EXPECT_EQ(one("SELECT assignee FROM alerts WHERE fingerprint = 'cpu'"), "<null>");

  auto resolve = noc("POST", "/v1/noc/alerts/disk%20full%2Fsda/resolve", session(infra_));
  ASSERT_EQ(resolve.status, 200);
  EXPECT_EQ(one("SELECT count(*) FROM alerts WHERE state = 'resolved' AND resolved_at IS NOT NULL"), "2");
  // Reported active again: back to active, the acknowledgement kept.
  ASSERT_EQ(ingest(bearer(credential_), report).status, 202);
  EXPECT_EQ(one("SELECT state || ' ' || (resolved_at IS NULL) || ' ' || assignee FROM alerts "
                "WHERE fingerprint = 'disk full/sda' AND datacenter_id = $1",
                {kDefaultDatacenter}),
            "active true " + infra_.id);

  auto unknown = noc("POST", "/v1/noc/alerts/nothing/ack", session(infra_));
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(errOf(unknown), "alert not found");
  // An observer may ingest and list but is refused resolution.
  EXPECT_EQ(noc("POST", "/v1/noc/alerts/cpu/resolve", session(observer_)).status, 403);

  auto acks = auditOf("noc.alert.ack");
  // Three acknowledgements were audited, two by infra_ and then one by the service token, and the
  // first and last entries' actors match that call order.
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[0].first, infra_.id);
  EXPECT_EQ(acks[2].first, serviceID_);
  // The resolution is audited with the decoded fingerprint as its target.
  EXPECT_EQ(one("SELECT target_id FROM audit_log WHERE action = 'noc.alert.resolve'"), "disk full/sda");
}

}  // namespace
}  // namespace quorvel::api::noc
