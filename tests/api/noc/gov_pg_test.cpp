// Restore drills and service-level objectives: records, refusals, and the
// objective figures computed from traffic samples at fixed offsets from now.
#include "tests/api/noc/records_fixture.h"

namespace quorvel::api::noc {
namespace {

using RestoreDrills = NocRecordsTest;

// Records two drills, reads them back whole and filtered by kind, then shows that bad bodies and
// observers write nothing and that each recorded drill is audited.
TEST_F(RestoreDrills, RecordedListedByKindAndRefused) {
  auto cache = noc("POST", "/v1/noc/restores", session(infra_),
                   json{{"kind", "cache"},
                        {"resource_id", "c-1"},
                        {"success", true},
                        {"duration_s", 86400},
                        {"note", "restored in staging"}});
  // duration_s 86400 is the largest accepted value; 86401 is refused below.
  ASSERT_EQ(cache.status, 201) << cache.body;
  // Without success: a failed drill; by a service token: no recording operator.
  ASSERT_EQ(
      noc("POST", "/v1/noc/restores", bearer(serviceToken_), json{{"kind", "database"}, {"duration_s", 0}}).status,
      201);

  // The kind filter returns only the cache drill.
  auto only = bodyOf(noc("GET", "/v1/noc/restores?kind=cache", session(observer_)));
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["id"], bodyOf(cache)["id"]);
  // "by" is the recording operator's email address.
  EXPECT_EQ(only[0]["by"], infra_.email);
  EXPECT_EQ(only[0]["success"], true);
  EXPECT_EQ(only[0]["duration_s"], 86400);
  EXPECT_EQ(only[0]["note"], "restored in staging");
  // A listed drill has eight fields.
  EXPECT_EQ(only[0].size(), 8u);
  auto all = bodyOf(noc("GET", "/v1/noc/restores", session(observer_)));
  ASSERT_EQ(all.size(), 2u);
  // The later-recorded database drill comes first; success defaults to false when omitted, and
  // "by" is an empty string when a service token recorded it.
  EXPECT_EQ(all[0]["kind"], "database");
  EXPECT_EQ(all[0]["success"], false);
  EXPECT_EQ(all[0]["by"], "");
  // An unrecognised kind filter yields an empty array, not an error.
  EXPECT_EQ(noc("GET", "/v1/noc/restores?kind=tape", session(observer_)).body, "[]\n");

  // "Cache" with -1 reports the kind error, so kind is checked before duration_s. A string
  // duration fails JSON decoding before any range check.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"kind":"Cache","duration_s":-1})", 400, "kind must be database|cache|secrets|control-plane"},
      {R"({"kind":"","duration_s":1})", 400, "kind must be database|cache|secrets|control-plane"},
      {R"({"kind":"cache","duration_s":86401})", 400, "bad duration_s"},
      {R"({"kind":"cache","duration_s":-1})", 400, "bad duration_s"},
      {R"({"kind":"cache","duration_s":"1"})", 400, "invalid JSON body"},
  };
  for (const Case& c : cases) {
    auto w = noc("POST", "/v1/noc/restores", session(infra_), c.body);
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(errOf(w), c.error) << c.body;
  }
  // Observers cannot record drills.
  EXPECT_EQ(noc("POST", "/v1/noc/restores", session(observer_), json{{"kind", "cache"}}).status, 403);
  // Still only the two drills recorded at the start.
  EXPECT_EQ(one("SELECT count(*) FROM restore_validations"), "2");

  auto records = auditOf("noc.restore.record");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, infra_.id);
  // The audit detail keeps kind and success only.
  EXPECT_EQ(json::parse(records[0].second), (json{{"kind", "cache"}, {"success", true}}));
  EXPECT_EQ(records[1].first, serviceID_);
}

// Adds helpers that seed applications with cumulative traffic samples and create or list
// objectives, so each figure in the tests can be traced from the inserted numbers.
class Objectives : public NocRecordsTest {
 protected:
  // An application of the cluster with cumulative samples (minutes before
  // now, requests, errors).
  void appWithSamples(const std::string& cluster, std::initializer_list<std::tuple<int, int, int>> samples) {
    // One tenant is created on first use and shared by every application seeded later in the same
    // test.
    if (tenant_.empty()) {
      tenant_ = auth::newUUID();
      sql("INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, 'slo', 'slo', '\\x00')", {tenant_});
    }
    // Each call adds a new application in the given cluster, so its samples are counted
    // separately.
    const std::string app = auth::newUUID();
    sql("INSERT INTO apps (id, tenant_id, name, slug, image, cluster_id) VALUES ($1, $2, $3, $3, 'nginx', $4)",
        {app, tenant_, "app-" + app, cluster});
    // Each sample is stamped minutesAgo before now(). Counts are cumulative, so only differences
    // between samples inside a window count.
    for (const auto& [minutesAgo, requests, errors] : samples) {
      sql("INSERT INTO app_metrics (app_id, ts, requests, errors) "
          "VALUES ($1, now() - make_interval(mins => $2::int), $3, $4)",
          {app, minutesAgo, requests, errors});
    }
  }
  // Creates an objective as admin and returns its id, or "" after recording a failure when the
  // create is refused.
  std::string createSLO(const std::string& name, const std::string& datacenter, double target, int windowDays = 7) {
    auto w = noc("POST", "/v1/noc/slos", session(admin_),
                 json{{"datacenter_id", datacenter}, {"name", name}, {"target", target}, {"window_days", windowDays}});
    EXPECT_EQ(w.status, 201) << w.body;
    return w.status == 201 ? std::string(bodyOf(w)["id"]) : "";
  }
  // Lists objectives as an observer, with an optional query string.
  json listed(const std::string& query = "") {
    auto w = noc("GET", "/v1/noc/slos" + query, session(observer_));
    EXPECT_EQ(w.status, 200) << w.body;
    return bodyOf(w);
  }
  // Empty until the first appWithSamples call creates the tenant.
  std::string tenant_;
};

TEST_F(Objectives, BudgetConsumedAndBurnRatesFromTheSamples) {
  // Default datacenter: 10,000 requests and 5 errors within the hour, all
  // before the last five minutes.
  appWithSamples(kDefaultCluster, {{50, 0, 0}, {10, 10000, 5}});
  // A single sample counts nothing.
  appWithSamples(kDefaultCluster, {{20, 777, 7}});
  // Other datacenter: 1,000/10 over the hour, 100/2 of them within 5 minutes.
  appWithSamples(kOtherCluster, {{50, 0, 0}, {4, 900, 8}, {1, 1000, 10}});
  // Forty days ago: inside a 90-day window only.
  appWithSamples(kOtherCluster, {{40 * 1440, 0, 0}, {40 * 1440 - 1, 500000, 500000}});

  // The three objectives cover 7-, 30- and 90-day windows: default alone, then two on the other
  // datacenter.
  createSLO("availability", kDefaultDatacenter, 0.999);
  createSLO("edge", kOtherDatacenter, 0.99, 30);
  createSLO("quiet", kOtherDatacenter, 0.5, 90);

  // Ordered by datacenter slug, then name; compared as the text the client
  // reads, so the shortest round-trip forms are checked too.
  json list = listed();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["datacenter"], "default");
  // budget is 1 - 0.999 in double arithmetic, which prints as 0.0010000000000000009.
  EXPECT_EQ(list[0]["target"].dump(), "0.999");
  EXPECT_EQ(list[0]["window_days"], 7);
  EXPECT_EQ(list[0]["budget"].dump(), "0.0010000000000000009");
  EXPECT_EQ(list[0]["window_requests"], 10000);
  EXPECT_EQ(list[0]["window_errors"], 5);
  // Worked figure: 5 errors / 10,000 requests = 0.0005, divided by the budget
  // 0.0010000000000000009 gives 0.49999999999999956.
  EXPECT_EQ(list[0]["budget_consumed"].dump(), "0.49999999999999956");
  EXPECT_TRUE(list[0]["burn_1h"].is_null());  // nothing in the last 5 minutes
  EXPECT_TRUE(list[0]["burn_6h"].is_null());  // the 30-minute window saw one sample
  // 4320 and 360 minutes both hold 10,000/5: the long rate twice.
  EXPECT_EQ(list[0]["burn_3d"].dump(), "0.49999999999999956");

  // Budget for 0.99 is about 0.01. Over the hour, samples at 50 and 1 minutes give 1,000/10, a
  // rate near 1.0; the last five minutes, samples at 4 and 1, give 100/2, near 2.0. The expected
  // 1.4999999999999987 matches the mean of the two.
  EXPECT_EQ(list[1]["name"], "edge");
  EXPECT_EQ(list[1]["datacenter"], "other");
  EXPECT_EQ(list[1]["window_requests"], 1000);
  EXPECT_EQ(list[1]["burn_1h"].dump(), "1.4999999999999987");
  // 360 and 30 minutes see the same samples as 60 and 5.
  EXPECT_EQ(list[1]["burn_6h"].dump(), "1.4999999999999987");
  // 4320 and 360 minutes both hold 1,000/10: the long rate twice.
  EXPECT_EQ(list[1]["burn_3d"].dump(), json(10.0 / 1000.0 / (1 - 0.99)).dump());
  EXPECT_EQ(list[2]["name"], "quiet");
  // 501,000 = 1,000 from the recent samples plus 500,000 from the forty-day-old pair, which only
  // the 90-day window reaches.
  EXPECT_EQ(list[2]["window_requests"], 501000);

  // Filtering by datacenter leaves only the default's objective.
  EXPECT_EQ(listed(std::string("?datacenter_id=") + kDefaultDatacenter).size(), 1u);
  auto bad = noc("GET", "/v1/noc/slos?datacenter_id=nope", session(observer_));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(errOf(bad), "internal error");
}

// Covers an objective with no traffic at all and one whose traffic has no errors.
TEST_F(Objectives, WithoutErrorsOrSamplesTheRatiosAreNull) {
  appWithSamples(kOtherCluster, {{50, 0, 0}, {4, 50, 0}, {1, 100, 0}});
  createSLO("idle", kDefaultDatacenter, 0.999);
  createSLO("clean", kOtherDatacenter, 0.999);
  json list = listed();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "idle");
  // No samples in the default datacenter: both window counts are zero.
  EXPECT_EQ(list[0]["window_requests"], 0);
  EXPECT_EQ(list[0]["window_errors"], 0);
  EXPECT_EQ(list[1]["name"], "clean");
  // The clean objective has 100 requests and 0 errors, so budget_consumed is 0.0 rather than null,
  // while every burn rate is still null.
  EXPECT_EQ(list[1]["budget_consumed"], 0.0);
  for (const char* key : {"burn_1h", "burn_6h", "burn_3d"}) {
    EXPECT_TRUE(list[0][key].is_null()) << key;
    EXPECT_TRUE(list[1][key].is_null()) << key;
  }
  // With zero requests, budget_consumed is null instead of a division by zero.
  EXPECT_TRUE(list[0]["budget_consumed"].is_null());
  // A listed objective has twelve fields.
  EXPECT_EQ(list[0].size(), 12u);
}

TEST_F(Objectives, CreationRefusals) {
  const std::string eighty(80, 'n');
  // Every case is refused before any write. A blank name counts as missing, and 81 characters
  // exceed the 80 allowed. target must lie strictly between 0 and 1, window_days must be 7, 30 or
  // 90, an unknown datacenter gives 409, and infra operators are forbidden.
  struct Case {
    Headers who;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {session(admin_),
       {{"datacenter_id", "dc"}, {"name", "a"}, {"target", 0.9}, {"window_days", 7}},
       400,
       "bad datacenter_id"},
      {session(admin_),
       {{"datacenter_id", kDefaultDatacenter}, {"name", " "}, {"target", 0.9}, {"window_days", 7}},
       400,
       "name required (max 80)"},
      {session(admin_),
       {{"datacenter_id", kDefaultDatacenter}, {"name", eighty + "n"}, {"target", 0.9}, {"window_days", 7}},
       400,
       "name required (max 80)"},
      {session(admin_),
       {{"datacenter_id", kDefaultDatacenter}, {"name", "a"}, {"target", 1}, {"window_days", 7}},
       400,
       "target must be 0 < t < 1 (e.g. 0.999)"},
      {session(admin_),
       {{"datacenter_id", kDefaultDatacenter}, {"name", "a"}, {"target", 0}, {"window_days", 7}},
       400,
       "target must be 0 < t < 1 (e.g. 0.999)"},
      {session(admin_),
       {{"datacenter_id", kDefaultDatacenter}, {"name", "a"}, {"target", 0.9}, {"window_days", 14}},
       400,
       "window_days must be 7|30|90"},
      {session(admin_),
       {{"datacenter_id", kUnknownID}, {"name", "a"}, {"target", 0.9}, {"window_days", 7}},
       409,
       "SLO name taken or datacenter unknown"},
      {session(infra_),
       {{"datacenter_id", kDefaultDatacenter}, {"name", "a"}, {"target", 0.9}, {"window_days", 7}},
       403,
       "forbidden"},
  };
  for (const Case& c : cases) {
    auto w = noc("POST", "/v1/noc/slos", c.who, c.body);
    EXPECT_EQ(w.status, c.status) << c.body.dump() << " " << w.body;
    EXPECT_EQ(errOf(w), c.error) << c.body.dump();
  }
  // None of the refused bodies stored an objective.
  EXPECT_EQ(one("SELECT count(*) FROM slos"), "0");

  // Exactly 80 characters is accepted.
  const std::string id = createSLO(eighty, kDefaultDatacenter, 0.999);
  // The target is stored as the exact decimal 0.999.
  EXPECT_EQ(one("SELECT target::text FROM slos WHERE id = $1", {id}), "0.999");
  EXPECT_EQ(one("SELECT created_by FROM slos WHERE id = $1", {id}), admin_.id);
  // The same name on the same datacenter is refused even with a different target and window.
  auto taken = noc("POST", "/v1/noc/slos", session(admin_),
                   json{{"datacenter_id", kDefaultDatacenter}, {"name", eighty}, {"target", 0.9}, {"window_days", 30}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(errOf(taken), "SLO name taken or datacenter unknown");

  auto creates = auditOf("noc.slo.create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].first, admin_.id);
  // The create audit keeps target and window_days only.
  EXPECT_EQ(json::parse(creates[0].second), (json{{"target", 0.999}, {"window_days", 7}}));
}

}  // namespace
}  // namespace quorvel::api::noc
