// Alert silences: created with a scope and a reason, listed until they
// expire, deleted by id.
#include "tests/api/noc/records_fixture.h"

namespace quorvel::api::noc {
namespace {

using Silences = NocRecordsTest;

// Three silences: a person's on a cluster, a service token's on a fingerprint with spaces plus a
// datacenter, and a third that is backdated below.
TEST_F(Silences, ListedWithTheirCreatorUntilExpiryAndDeletedOnce) {
  auto byPerson = noc("POST", "/v1/noc/silences", session(infra_),
                      json{{"cluster_id", kOtherCluster}, {"minutes", 1440}, {"reason", "maintenance"}});
  ASSERT_EQ(byPerson.status, 201) << byPerson.body;
  const std::string id = bodyOf(byPerson)["id"];
  auto byRobot =
      noc("POST", "/v1/noc/silences", bearer(serviceToken_),
          json{{"fingerprint", " disk "}, {"datacenter_id", kDefaultDatacenter}, {"minutes", 5}, {"reason", "known"}});
  ASSERT_EQ(byRobot.status, 201) << byRobot.body;
  auto expired = noc("POST", "/v1/noc/silences", session(infra_),
                     json{{"fingerprint", "old"}, {"minutes", 30}, {"reason", "gone soon"}});
  const std::string expiredID = bodyOf(expired)["id"];
  // Both timestamps are moved into the past so the silence counts as expired without the test
  // having to wait.
  sql("UPDATE alert_silences SET created_at = now() - interval '2 hours', expires_at = now() - interval '1 hour' "
      "WHERE id = $1",
      {expiredID});

  auto listed = noc("GET", "/v1/noc/silences", session(observer_));
  ASSERT_EQ(listed.status, 200);
  json list = bodyOf(listed);
  // The expired silence is left out, leaving the two live ones.
  ASSERT_EQ(list.size(), 2u);
  // Soonest expiry first; the fingerprint stored as sent.
  EXPECT_EQ(list[0]["fingerprint"], " disk ");
  // A silence made with a service token has an empty created_by; a person's carries their email.
  EXPECT_EQ(list[0]["created_by"], "");
  EXPECT_TRUE(list[0]["cluster_id"].is_null());
  EXPECT_EQ(list[0]["datacenter_id"], kDefaultDatacenter);
  EXPECT_EQ(list[1]["id"], id);
  EXPECT_EQ(list[1]["created_by"], infra_.email);
  EXPECT_EQ(list[1]["fingerprint"], "");
  // Each listed silence has exactly eight fields.
  EXPECT_EQ(list[1].size(), 8u);

  // An expired silence can still be deleted by id; the second delete finds nothing.
  EXPECT_EQ(noc("DELETE", "/v1/noc/silences/" + expiredID, session(infra_)).status, 200);
  auto again = noc("DELETE", "/v1/noc/silences/" + expiredID, session(infra_));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(errOf(again), "silence not found");

  auto creates = auditOf("noc.silence.create");
  // All three creates are audited, the expired one included; the service token's create is
  // attributed to its id, and the detail keeps only minutes and reason.
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[0].first, infra_.id);
  EXPECT_EQ(json::parse(creates[0].second), (json{{"minutes", 1440}, {"reason", "maintenance"}}));
  EXPECT_EQ(creates[1].first, serviceID_);
  EXPECT_EQ(auditOf("noc.silence.delete").size(), 1u);
}

// Each body breaks more than one rule, so the error shows which check comes first: minutes, then
// reason, then datacenter_id before cluster_id, and scope last; blank reason and fingerprint count
// as missing, and a missing minutes gets the range message.
TEST_F(Silences, RefusalsInTheirOrder) {
  struct Case {
    json body;
    int status;
    std::string error;
  } cases[] = {
      {{{"minutes", 4}, {"reason", "r"}, {"fingerprint", "f"}}, 400, "minutes must be 5..1440"},
      {{{"minutes", 1441}, {"reason", "r"}, {"fingerprint", "f"}}, 400, "minutes must be 5..1440"},
      {{{"reason", "r"}, {"fingerprint", "f"}}, 400, "minutes must be 5..1440"},
      {{{"minutes", 5}, {"reason", "  "}, {"datacenter_id", "bad"}}, 400, "reason required"},
      {{{"minutes", 5}, {"reason", "r"}, {"datacenter_id", "bad"}, {"cluster_id", "bad"}}, 400, "bad datacenter_id"},
      {{{"minutes", 5}, {"reason", "r"}, {"cluster_id", "bad"}}, 400, "bad cluster_id"},
      {{{"minutes", 5}, {"reason", "r"}, {"fingerprint", "   "}},
       400,
       "scope required (datacenter, cluster or fingerprint)"},
      {{{"minutes", 5}, {"reason", "r"}, {"datacenter_id", kUnknownID}}, 500, "internal error"},
  };
  for (const Case& c : cases) {
    auto w = noc("POST", "/v1/noc/silences", session(infra_), c.body);
    EXPECT_EQ(w.status, c.status) << c.body.dump() << " " << w.body;
    EXPECT_EQ(errOf(w), c.error) << c.body.dump();
  }
  // None of the refused bodies left a row behind.
  EXPECT_EQ(one("SELECT count(*) FROM alert_silences"), "0");
  // An observer may list silences but not create them.
  EXPECT_EQ(
      noc("POST", "/v1/noc/silences", session(observer_), json{{"minutes", 5}, {"reason", "r"}, {"fingerprint", "f"}})
          .status,
      403);
  // A non-UUID id is refused as malformed before any lookup.
  EXPECT_EQ(errOf(noc("DELETE", "/v1/noc/silences/x", session(infra_))), "bad silence id");
}

}  // namespace
}  // namespace quorvel::api::noc
