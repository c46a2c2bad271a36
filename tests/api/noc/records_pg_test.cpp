// Datacenter, cluster and white-label records against a real database: what
// is stored, what is refused before anything is written, and what the
// schema refuses on its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/api/noc/records_fixture.h"

namespace quorvel::api::noc {
namespace {

using NocRecords = NocRecordsTest;

TEST_F(NocRecords, DatacenterSlugIsStoredLowerCasedAndNamedAsSent) {
  // A whitespace-only name is replaced by the slug as sent, so the name keeps "EU-West" while the
  // slug is lowercased.
  auto created = noc("POST", "/v1/noc/datacenters", session(admin_), json{{"slug", "EU-West"}, {"name", "  "}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = bodyOf(created)["id"];
  // Status was not sent, so "active" is filled in without the request naming it.
  EXPECT_EQ(one("SELECT slug || '|' || name || '|' || status FROM datacenters WHERE id = $1", {id}),
            "eu-west|EU-West|active");
  // The audit detail keeps the slug as sent and carries no name.
  EXPECT_EQ(auditOf("noc.datacenter.create"),
            (std::vector<std::pair<std::string, std::string>>{{admin_.id, R"({"slug": "EU-West"})"}}));

  struct Case {
    json body;
    int status;
    std::string error;
  };
  // Each body is refused and nothing is written. "eu-west" collides after lowercasing, and 1 or 64
  // chars fall outside 2..63. The underscore and the leading dash pass the length check but are
  // refused by the schema, which surfaces as a 500. An unknown field such as region fails
  // decoding.
  const std::vector<Case> refused = {
      {{{"slug", "eu-west"}}, 409, "datacenter slug taken"},
      {{{"slug", "a"}}, 400, "slug must be 2..63 chars"},
      {{{"slug", std::string(64, 'a')}}, 400, "slug must be 2..63 chars"},
      {{{"slug", "eu_west"}}, 500, "internal error"},
      {{{"slug", "-eu"}}, 500, "internal error"},
      {{{"slug", "eu-east"}, {"region", "x"}}, 400, "invalid JSON body"},
  };
  for (const Case& c : refused) {
    auto res = noc("POST", "/v1/noc/datacenters", session(admin_), c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(errOf(res), c.error) << c.body;
  }
  // Three rows: the default datacenter, the one SetUp adds, and eu-west; the refusals add none and
  // are not audited.
  EXPECT_EQ(one("SELECT count(*) FROM datacenters"), "3");
  EXPECT_EQ(auditOf("noc.datacenter.create").size(), 1u);
  // 63 chars is the top of the range and is accepted.
  auto longest = noc("POST", "/v1/noc/datacenters", session(admin_), json{{"slug", std::string(63, 'b')}});
  EXPECT_EQ(longest.status, 201) << longest.body;
}

TEST_F(NocRecords, ClusterSlugIsUniqueWithinItsDatacenter) {
  const std::string path = std::string("/v1/noc/datacenters/") + kOtherDatacenter + "/clusters";
  auto created = noc("POST", path, session(admin_), json{{"slug", "Edge-1"}, {"name", "Edge"}, {"region", "eu"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = bodyOf(created)["id"];
  // In Postgres, || yields NULL if any part is NULL. The trailing empty field therefore shows
  // failure_domain is stored as an empty string, since one() would otherwise return "<null>".
  EXPECT_EQ(one("SELECT datacenter_id || '|' || slug || '|' || name || '|' || region || '|' || failure_domain "
                "FROM clusters WHERE id = $1",
                {id}),
            std::string(kOtherDatacenter) + "|edge-1|Edge|eu|");
  EXPECT_EQ(auditOf("noc.cluster.create"),
            (std::vector<std::pair<std::string, std::string>>{{admin_.id, R"({"slug": "Edge-1"})"}}));
  // The same slug elsewhere is another cluster.
  auto elsewhere = noc("POST", std::string("/v1/noc/datacenters/") + kDefaultDatacenter + "/clusters",
                       session(admin_), json{{"slug", "edge-1"}});
  EXPECT_EQ(elsewhere.status, 201) << elsewhere.body;

  struct Case {
    std::string path;
    json body;
    int status;
    std::string error;
  };
  // An unknown datacenter and a duplicate slug give the same 409 and message, while a path id that
  // is not a UUID gives 400. A space in the slug comes back as 500, and status is not an accepted
  // field.
  const std::vector<Case> refused = {
      {path, {{"slug", "edge-1"}}, 409, "cluster slug taken or datacenter unknown"},
      {std::string("/v1/noc/datacenters/") + kUnknownID + "/clusters", {{"slug", "edge-2"}}, 409,
       "cluster slug taken or datacenter unknown"},
      {"/v1/noc/datacenters/x/clusters", {{"slug", "edge-2"}}, 400, "bad datacenter id"},
      {path, {{"slug", "e"}}, 400, "slug must be 2..63 chars"},
      {path, {{"slug", "edge 2"}}, 500, "internal error"},
      {path, {{"slug", "edge-2"}, {"status", "active"}}, 400, "invalid JSON body"},
  };
  for (const Case& c : refused) {
    auto res = noc("POST", c.path, session(admin_), c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(errOf(res), c.error) << c.path << " " << c.body;
  }
  // Two creates, one per datacenter; none of the refused bodies was audited.
  EXPECT_EQ(auditOf("noc.cluster.create").size(), 2u);
}

TEST_F(NocRecords, WhitelabelReplacesBrandAndDomainButKeepsThemeAndSupport) {
  const std::string path = std::string("/v1/noc/datacenters/") + kOtherDatacenter + "/whitelabel";
  struct Case {
    json body;
    int status;
    std::string error;
  };
  // An apostrophe counts as markup just as '<' does. Brand names are limited to 100 chars, a
  // 254-char domain is too long, and theme cannot be set through this body.
  const std::vector<Case> refused = {
      {{{"brand_name", "O'Brien"}}, 400, "no markup allowed in branding"},
      {{{"domain", "a<b.example"}}, 400, "no markup allowed in branding"},
      {{{"brand_name", std::string(101, 'b')}}, 400, "brand/domain too long"},
      {{{"domain", std::string(254, 'd')}}, 400, "brand/domain too long"},
      {{{"brand_name", "x"}, {"theme", json::object()}}, 400, "invalid JSON body"},
  };
  for (const Case& c : refused) {
    auto res = noc("PUT", path, session(admin_), c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(errOf(res), c.error) << c.body;
  }
  // The refusals wrote nothing, so the later PUTs start with no row for this datacenter.
  EXPECT_EQ(one("SELECT count(*) FROM whitelabels WHERE datacenter_id = $1", {kOtherDatacenter}), "0");

  // 100 chars is accepted, one below the refused 101.
  auto first = noc("PUT", path, session(admin_), json{{"brand_name", std::string(100, 'b')}, {"domain", "x.example"}});
  ASSERT_EQ(first.status, 200) << first.body;
  // The exact text includes the trailing newline the encoder writes.
  EXPECT_EQ(first.body, "{\"ok\":true}\n");
  // Sets theme and support directly and ages updated_at by a day, so the next PUT can be shown to
  // keep the first two and refresh the third.
  sql("UPDATE whitelabels SET theme = '{\"accent\":\"teal\"}', support = '{\"mail\":\"help@x\"}', "
      "updated_at = now() - interval '1 day' WHERE datacenter_id = $1",
      {kOtherDatacenter});
  auto second = noc("PUT", path, session(admin_),
                    json{{"brand_name", "Brand"}, {"domain", "Brand.Example"}, {"verified", true}});
  ASSERT_EQ(second.status, 200) << second.body;
  // Expected: brand replaced, domain lowercased, verified set, theme and support untouched, and
  // updated_at within the last minute.
  EXPECT_EQ(one("SELECT brand_name || '|' || domain || '|' || verified || '|' || (theme->>'accent') || '|' || "
                "(support->>'mail') || '|' || (updated_at > now() - interval '1 minute') "
                "FROM whitelabels WHERE datacenter_id = $1",
                {kOtherDatacenter}),
            "Brand|brand.example|true|teal|help@x|true");
  // The audit keeps the domain as sent; an absent flag is false.
  auto third = noc("PUT", path, session(admin_), json{{"brand_name", ""}, {"domain", ""}});
  ASSERT_EQ(third.status, 200) << third.body;
  // verified is absent from the third body and reads back false, not the earlier true.
  EXPECT_EQ(one("SELECT verified::text FROM whitelabels WHERE datacenter_id = $1", {kOtherDatacenter}), "false");
  const auto audits = auditOf("noc.whitelabel.update");
  ASSERT_EQ(audits.size(), 3u);
  // audits[1] is the second PUT; brand_name is not part of the detail.
  EXPECT_EQ(audits[1].second, R"({"domain": "Brand.Example", "verified": true})");

  auto unknown = noc("PUT", std::string("/v1/noc/datacenters/") + kUnknownID + "/whitelabel", session(admin_),
                     json{{"brand_name", "x"}});
  // An unknown datacenter here yields 500, unlike the 409 for clusters, while a non-UUID id is
  // still refused with 400.
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(errOf(unknown), "internal error");
  EXPECT_EQ(errOf(noc("PUT", "/v1/noc/datacenters/x/whitelabel", session(admin_), json{{"brand_name", "x"}})),
            "bad datacenter id");
}

}  // namespace
}  // namespace quorvel::api::noc
