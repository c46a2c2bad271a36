// Traffic and availability figures against a real database: samples, roll-ups
// and alerts seeded at times relative to the database's now.
#include "internal/api/noc/views/figures.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/api/route_harness.h"
#include "tests/support/deploy_fixtures.h"
#include "tests/support/sql.h"

namespace quorvel::api::noc::views {
namespace {

using namespace std::chrono_literals;
using testsupport::AppSpec;
using testsupport::Sql;

// Ids of a datacenter and cluster that SetUp never inserts, so the test database must already hold
// them. The kOther pair below is inserted by SetUp as a second, separate scope.
constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";
constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";
constexpr const char* kOtherDatacenter = "0b0b0b0b-0000-4000-8000-000000000001";
constexpr const char* kOtherCluster = "0b0b0b0b-0000-4000-8000-000000000002";

// One sample of an application, `at` seconds from the start of the current
// minute (negative: before it).
struct Sample {
  // Offset in seconds added to minute_, so -120 places the sample at the start of the minute two
  // minutes before the current one.
  int at;
  // Counters as stored in app_metrics. The figures read the growth between samples rather than
  // single values, and latSum over latCt gives milliseconds per timed request.
  long long req, err, latSum, latCt;
};

// Each test gets its own database through db_. SetUp must run before app, samples or server, since
// they use sql_, tenant_, minute_ and h_.
class Figures : public ::testing::Test {
 protected:
  // Builds the route harness over the test database's pool with an empty settings map. It then
  // opens a separate Sql connection for seeding and inserts the second datacenter, its cluster and
  // the tenant that every app belongs to.
  void SetUp() override {
    h_ = std::make_unique<testroutes::Harness>(db_.pool, std::map<std::string, std::string>{});
    sql_ = std::make_unique<Sql>(db_.tdb.url());
    sql_->rows("INSERT INTO datacenters (id, slug, name) VALUES ($1, 'other', 'Other')", {kOtherDatacenter});
    sql_->rows("INSERT INTO clusters (id, datacenter_id, slug) VALUES ($1, $2, 'other-a')",
               {kOtherCluster, kOtherDatacenter});
    tenant_ = sql_->value(
        "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES (gen_random_uuid(), 'Acme', 'acme', '\\x00') "
        "RETURNING id");
    // The minute comes from the database's clock rather than the host's, so seeded timestamps line
    // up with the now() that the figure queries compare against.
    minute_ = std::stoll(sql_->value("SELECT extract(epoch FROM date_trunc('minute', now()))::bigint"));
  }

  // Inserts an app for tenant_ in the given cluster. For no cluster, the UPDATE sets cluster_id to
  // NULL whatever insertApp stored, which is the state the scope cases need.
  std::string app(const std::string& slug, std::optional<std::string> cluster) {
    const std::string id = testsupport::insertApp(*sql_, tenant_, AppSpec{.slug = slug, .clusterID = cluster});
    if (!cluster) sql_->rows("UPDATE apps SET cluster_id = NULL WHERE id = $1", {id});
    return id;
  }
  // Runs one INSERT per sample, each at minute_ + at seconds. An empty list inserts nothing.
  void samples(const std::string& appID, const std::vector<Sample>& list) {
    for (const Sample& s : list)
      sql_->rows("INSERT INTO app_metrics (app_id, ts, requests, errors, lat_sum_ms, lat_count) "
                 "VALUES ($1, to_timestamp($2::bigint), $3, $4, $5, $6)",
                 {appID, std::to_string(minute_ + s.at), std::to_string(s.req), std::to_string(s.err),
                  std::to_string(s.latSum), std::to_string(s.latCt)});
  }

  Server& server() { return *h_->server; }
  static ctx::Ctx bg() { return ctx::Context::background(); }

  testroutes::Database db_;
  std::unique_ptr<testroutes::Harness> h_;
  std::unique_ptr<Sql> sql_;
  std::string tenant_;
  long long minute_ = 0;
};

TEST_F(Figures, RateAndLatencyOverTheWindowByScope) {
  // 600 and 1,200 requests of growth over ten minutes: 1 + 2 per second. The
  // sample before the window would add growth if it were counted.
  const std::string a = app("a", kDefaultCluster);
  // A's first sample lies 1,800 s back, outside the 15-minute window. Its other two samples give
  // 600 requests, 30 timed requests (10 to 40) and 600 ms of latency growth.
  samples(a, {{-1800, 0, 0, 0, 0}, {-720, 100, 0, 100, 10}, {-120, 700, 0, 700, 40}});
  const std::string b = app("b", kDefaultCluster);
  // B grows by 1,200 requests over 600 s, but its lat_count stays at 5. Its 300 ms of latency
  // growth joins the sum without adding any timed request.
  samples(b, {{-720, 0, 0, 0, 5}, {-420, 500, 0, 100, 5}, {-120, 1200, 0, 300, 5}});
  // 59 seconds of samples add nothing to the rate; latency without any
  // timed request yields nothing either.
  const std::string c = app("c", kOtherCluster);
  // Over all scopes, C's 50 ms of latency growth still joins the sum with no timed request: (600 +
  // 300 + 50) / 30 gives the 950 / 30 expected below.
  samples(c, {{-180, 0, 0, 0, 7}, {-121, 1000, 0, 50, 7}});
  // Without a cluster an application takes part in no figure.
  const std::string loose = app("loose", std::nullopt);
  // If counted, this app would add 100 requests per second (60,000 over 600 s) to the unscoped
  // rate, which stays at 3.
  samples(loose, {{-720, 0, 0, 0, 0}, {-120, 60000, 0, 9000, 90}});

  // An empty rate or latency means the call must return no value at all, not zero. The other
  // datacenter paired with the default cluster is a cluster outside the named datacenter, and it
  // yields nothing.
  struct Case {
    std::optional<std::string> datacenter, cluster;
    std::optional<double> rate, latency;
  } cases[] = {
      {kDefaultDatacenter, std::nullopt, 3.0, 30.0},  // (600 + 300) / 30 timed requests
      {std::nullopt, kDefaultCluster, 3.0, 30.0},
      {kDefaultDatacenter, kDefaultCluster, 3.0, 30.0},
      {kOtherDatacenter, kDefaultCluster, std::nullopt, std::nullopt},
      {kOtherDatacenter, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, 3.0, 950.0 / 30},
      {"not-an-id", std::nullopt, std::nullopt, std::nullopt},  // the statement fails
  };
  for (const Case& k : cases) {
    // The trace names the scope, so a failing case can be told apart inside the loop.
    SCOPED_TRACE(k.datacenter.value_or("-") + " " + k.cluster.value_or("-"));
    auto rate = async::runBlocking(trafficRate(server(), bg(), k.datacenter, k.cluster, 15min));
    auto latency = async::runBlocking(avgLatency(server(), bg(), k.datacenter, k.cluster, 15min));
    // Presence is asserted before the value is read, so an unexpected empty result stops the case
    // instead of being dereferenced.
    ASSERT_EQ(rate.has_value(), k.rate.has_value());
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *k.rate);
    }
    ASSERT_EQ(latency.has_value(), k.latency.has_value());
    if (latency) {
      EXPECT_DOUBLE_EQ(*latency, *k.latency);
    }
  }
  // Eleven minutes leave A a single sample and B 700 requests over 300 s,
  // with nothing timed.
  auto recent = async::runBlocking(trafficRate(server(), bg(), kDefaultDatacenter, std::nullopt, 11min));
  // The 660 s window starts after A's sample at -720 but covers B's samples at -420 and -120. The
  // rate is therefore (1,200 - 500) / 300, and no lat_count grows.
  ASSERT_TRUE(recent);
  EXPECT_DOUBLE_EQ(*recent, 700.0 / 300);
  EXPECT_FALSE(async::runBlocking(avgLatency(server(), bg(), kDefaultDatacenter, std::nullopt, 11min)));
}

TEST_F(Figures, MinuteSeriesComparesEachSampledMinuteWithTheOneBefore) {
  // Summed per minute over A and B, A's largest counters within a minute:
  //   minute -6: 100 req, 1 err, 1000 ms over 10
  //   minute -5: 230 req, 1 err, 1600 ms over 20
  //   minute -4: no samples
  //   minute -3: 470 req, 4 err, 2200 ms over 20 (nothing more timed)
  //   minute -2: 100 req, 0 err, 50 ms over 2 (the gateway restarted)
  const std::string a = app("a", kDefaultCluster);
  // The -4,200 s sample lies 70 minutes back, outside the 60-minute series. Minute -6 therefore
  // has no earlier minute and gives no point of its own, so the first point is minute -5 measured
  // against minute -6.
  samples(a, {{-4200, 0, 0, 0, 0},
              {-350, 100, 1, 1000, 10},
              {-290, 150, 1, 1300, 15},
              {-260, 200, 1, 1600, 20},
              {-170, 400, 4, 2200, 20},
              {-110, 80, 0, 50, 2}});
  const std::string b = app("b", kDefaultCluster);
  // B adds 30 requests to minute -5 and smaller counts to its other minutes, and never any
  // latency.
  samples(b, {{-350, 0, 0, 0, 0}, {-290, 30, 0, 0, 0}, {-170, 70, 0, 0, 0}, {-110, 20, 0, 0, 0}});
  // Another cluster of the datacenter with samples in one minute only, and
  // another datacenter's application in the same minutes.
  const std::string second = testsupport::insertCluster(*sql_, "second");
  // App e in the second cluster has samples only in minute -5. Scoping to that cluster leaves a
  // single sampled minute and an empty series.
  samples(app("e", second), {{-290, 0, 0, 0, 0}, {-260, 0, 0, 0, 0}});
  // The other datacenter's app would add 99,999 requests to minute -5 if it leaked into the
  // default datacenter's scope.
  samples(app("far", kOtherCluster), {{-350, 0, 0, 0, 0}, {-290, 99999, 99, 9, 9}});

  // Minute -5: (230 - 100) / 60 s, no error growth, and (1600 - 1000) / (20 - 10) = 60 ms. Minute
  // -3 is compared with minute -5 across the empty minute -4, so over 120 s, with no latency
  // because lat_count stays at 20. Minute -2's counters fall below minute -3's, so that point
  // shows 0.
  const std::vector<FigurePoint> want = {
      {std::chrono::system_clock::time_point(std::chrono::seconds(minute_ - 300)), 130.0 / 60, 0, 60.0},
      {std::chrono::system_clock::time_point(std::chrono::seconds(minute_ - 180)), 240.0 / 120, 3.0 / 120,
       std::nullopt},
      {std::chrono::system_clock::time_point(std::chrono::seconds(minute_ - 120)), 0, 0, std::nullopt},
  };
  // The datacenter is a plain string here, and the cluster narrows the scope within it. A minutes
  // value outside the accepted range is expected to fall back to 60.
  struct Case {
    std::string datacenter;
    std::optional<std::string> cluster;
    int minutes;
    std::optional<std::vector<FigurePoint>> points;
  } cases[] = {
      {kDefaultDatacenter, std::nullopt, 60, want},
      {kDefaultDatacenter, kDefaultCluster, 0, want},    // out of range: 60
      {kDefaultDatacenter, kDefaultCluster, 181, want},  // likewise
      {kDefaultDatacenter, second, 60, std::vector<FigurePoint>{}},
      {kOtherDatacenter, kDefaultCluster, 60, std::vector<FigurePoint>{}},
      {"not-an-id", std::nullopt, 60, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.datacenter + " " + k.cluster.value_or("-") + " " + std::to_string(k.minutes));
    auto got = async::runBlocking(trafficSeries(server(), bg(), k.datacenter, k.cluster, k.minutes));
    ASSERT_EQ(got.has_value(), k.points.has_value());
    // Only a failed statement yields no series; an empty scope yields an empty vector.
    if (!got) continue;
    ASSERT_EQ(got->size(), k.points->size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      const FigurePoint &g = (*got)[i], &w = (*k.points)[i];
      EXPECT_EQ(g.t, w.t) << i;
      EXPECT_DOUBLE_EQ(g.reqPerS, w.reqPerS) << i;
      EXPECT_DOUBLE_EQ(g.errPerS, w.errPerS) << i;
      // Compares the optionals themselves, so an empty latency must match an empty one rather than
      // a number.
      EXPECT_EQ(g.avgLatMs, w.avgLatMs) << i;
    }
  }
  // Writes the unscoped 60-minute series through seriesJSON: three objects whose latency is a
  // number or JSON null. An absent series becomes null as a whole.
  const json::Json written =
      seriesJSON(async::runBlocking(trafficSeries(server(), bg(), kDefaultDatacenter, std::nullopt, 60)));
  ASSERT_EQ(written.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : written[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "req_per_s", "err_per_s", "avg_lat_ms"}));
  EXPECT_EQ(written[0]["t"], json::jsonTime(want[0].t));
  EXPECT_EQ(written[0]["avg_lat_ms"], 60.0);
  EXPECT_TRUE(written[2]["avg_lat_ms"].is_null());
  EXPECT_TRUE(seriesJSON(std::nullopt).is_null());
}

TEST_F(Figures, RollupSeriesReadsTheScopesHours) {
  // Start of the database's current hour in epoch seconds. Rollup rows are placed whole hours
  // before it.
  const std::string hour = sql_->value("SELECT extract(epoch FROM date_trunc('hour', now()))::bigint");
  // Inserts one hourly rollup for a scope kind and id, hoursAgo hours before that hour.
  auto rollup = [&](const std::string& kind, const std::string& id, int hoursAgo, long long req, long long err,
                    long long latSum, long long latCt) {
    sql_->rows("INSERT INTO metric_rollups_hourly (scope_kind, scope_id, hour, requests, errors, lat_sum_ms, "
               "lat_count) VALUES ($1, $2, to_timestamp($3::bigint - $4::bigint * 3600), $5, $6, $7, $8)",
               {kind, id, hour, std::to_string(hoursAgo), std::to_string(req), std::to_string(err),
                std::to_string(latSum), std::to_string(latCt)});
  };
  // The two recent rows give 2 and 1 requests per second over 3,600 s, 36 / 3,600 = 0.01 errors
  // per second, and 500 / 100 = 5 ms. The 30-hour-old row shows only in a 168-hour series, and the
  // cluster-kind row never shows in the datacenter's.
  rollup("datacenter", kDefaultDatacenter, 1, 7200, 36, 500, 100);
  rollup("datacenter", kDefaultDatacenter, 2, 3600, 0, 10, 0);
  rollup("datacenter", kDefaultDatacenter, 30, 1, 1, 1, 1);
  rollup("cluster", kDefaultDatacenter, 1, 99, 99, 99, 99);  // same id, other kind

  // A value of 169 or 0 gives the same two points as 24, so both are expected to become a 24-hour
  // window. The value 168 below does reach the 30-hour row.
  for (int hours : {24, 169, 0}) {
    SCOPED_TRACE(hours);
    auto got = async::runBlocking(rollupSeries(server(), bg(), "datacenter", kDefaultDatacenter, hours));
    ASSERT_TRUE(got);
    // Points run oldest first: two hours back, then one hour back.
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].t, std::chrono::system_clock::time_point(std::chrono::seconds(std::stoll(hour) - 7200)));
    EXPECT_DOUBLE_EQ((*got)[0].reqPerS, 1.0);
    EXPECT_DOUBLE_EQ((*got)[0].errPerS, 0);
    EXPECT_EQ((*got)[0].avgLatMs, std::nullopt);  // nothing timed in that hour
    EXPECT_DOUBLE_EQ((*got)[1].reqPerS, 2.0);
    EXPECT_DOUBLE_EQ((*got)[1].errPerS, 0.01);
    EXPECT_EQ((*got)[1].avgLatMs, 5.0);
  }
  auto week = async::runBlocking(rollupSeries(server(), bg(), "datacenter", kDefaultDatacenter, 168));
  ASSERT_TRUE(week);
  EXPECT_EQ(week->size(), 3u);
  // A malformed datacenter id makes the statement fail, which yields no series.
  EXPECT_EQ(async::runBlocking(rollupSeries(server(), bg(), "datacenter", "not-an-id", 24)), std::nullopt);
}

TEST_F(Figures, UptimeMergesCriticalSpansOfTheLast30Days) {
  // Alerts as (start, end) in hours before now; no end: still open.
  struct Alert {
    double from;
    std::optional<double> to;
    // The defaults give a critical alert in the default datacenter.
    std::string severity = "critical";
    const char* datacenter = kDefaultDatacenter;
  };
  // downMinutes is out of 30 days' 43,200 minutes. Overlapping (5-4 and 4.5-3) and adjoining spans
  // merge into 5-3, two hours; spans that lie apart add up to two; and a contained span adds
  // nothing to 5-2's three hours. An open alert first seen 29 days ago counts 29 × 1,440 minutes,
  // while one first seen 31 days ago is expected to count nothing.
  struct Case {
    const char* name;
    std::vector<Alert> alerts;
    double downMinutes;
  } cases[] = {
      {"none", {}, 0},
      {"overlapping", {{5, 4}, {4.5, 3}}, 120},
      {"adjoining", {{5, 4}, {4, 3}}, 120},
      {"apart", {{10, 9}, {5, 4}}, 120},
      {"contained", {{5, 2}, {4, 3}}, 180},
      {"not critical", {{5, 4, "warning"}}, 0},
      {"another datacenter", {{5, 4, "critical", kOtherDatacenter}}, 0},
      {"ends before it starts", {{4, 5}}, 0},
      {"open, first seen 29 days ago", {{29 * 24, std::nullopt}}, 29 * 1440},
      {"open, first seen 31 days ago", {{31 * 24, std::nullopt}}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case starts from an empty alerts table, so alerts from earlier cases do not add to the
    // count.
    sql_->rows("DELETE FROM alerts");
    // One statement per case, so every alert is placed from the same now.
    std::string values;
    testsupport::SqlParams params;
    for (const Alert& a : k.alerts) {
      // Placeholders are numbered from the parameters already pushed, four per alert, so the
      // second alert uses $5 to $8.
      const int n = static_cast<int>(params.size());
      values += std::string(values.empty() ? "" : ", ") + "(gen_random_uuid(), $" + std::to_string(n + 1) +
                "::uuid, gen_random_uuid()::text, $" + std::to_string(n + 2) + ", now() - make_interval(secs => $" +
                std::to_string(n + 3) + "::float8), now() - make_interval(secs => $" + std::to_string(n + 4) +
                "::float8))";
      params.push_back(a.datacenter);
      params.push_back(a.severity);
      params.push_back(std::to_string(a.from * 3600));
      // No end binds SQL NULL, which leaves resolved_at empty and the alert open.
      params.push_back(a.to ? std::optional<std::string>(std::to_string(*a.to * 3600)) : std::nullopt);
    }
    // The none case has no VALUES, and an INSERT with an empty list would be invalid SQL.
    if (!values.empty())
      sql_->rows("INSERT INTO alerts (id, datacenter_id, fingerprint, severity, first_seen_at, resolved_at) VALUES " +
                     values,
                 params);
    auto got = async::runBlocking(dcUptime30d(server(), bg(), kDefaultDatacenter));
    ASSERT_TRUE(got);
    // A tolerance of 1e-6 of the ratio is about 2.6 s out of 30 days. This leaves room for the
    // query's now() to fall after the insert's.
    EXPECT_NEAR(*got, 1 - k.downMinutes / 43200, 1e-6);
  }
  // The "at least 0" floor, which 30 days of alerts can never reach, in the
  // merge itself.
  EXPECT_EQ(uptimeOf({{0, 43200 * 60 + 60}}), 0);
  // A malformed datacenter id makes the query fail and returns no value.
  EXPECT_EQ(async::runBlocking(dcUptime30d(server(), bg(), "not-an-id")), std::nullopt);
}

}  // namespace
}  // namespace quorvel::api::noc::views
