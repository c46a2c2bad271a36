// GET /metrics through the real route table: the page's form (read by
// promtool as outside monitoring would), its figures over a small fleet, the
// page without a database, and where the route is open.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "internal/api/counters.h"
#include "tests/api/route_harness.h"
#include "tests/support/deploy_fixtures.h"
#include "tests/support/sql.h"

namespace quorvel::testroutes {
namespace {

using testsupport::AppSpec;
using testsupport::DeploymentSpec;
using testsupport::Sql;

// The nineteen gauge names the page must carry, in the order it prints them; the form test
// compares the parsed names to this list exactly. Its expected 19 help-less findings are one per
// name here, and its 5 suffix findings are the five names here that end in _total.
const std::vector<std::string> kNames = {
    "quorvel_databases_primary",
    "quorvel_databases_replica",
    "quorvel_deployments_by_status_unknown",
    "quorvel_deployments_created_total",
    "quorvel_deployments_failed_total",
    "quorvel_deployments_pending",
    "quorvel_deployments_running",
    "quorvel_deployments_unhealthy",
    "quorvel_heartbeat_age_seconds",
    "quorvel_heartbeats_total",
    "quorvel_nodes_dead",
    "quorvel_nodes_ready",
    "quorvel_oldest_pending_deployment_age_seconds",
    "quorvel_oldest_pending_task_age_seconds",
    "quorvel_replicas_desired",
    "quorvel_replicas_serving",
    "quorvel_s3_pools_degraded",
    "quorvel_tasks_claimed_total",
    "quorvel_tasks_failed_total",
};
// What the page still shows when no query reaches the database, in page order;
// PageWithoutADatabase expects exactly these six and nothing else.
const std::vector<std::string> kProcessCounters = {
    "quorvel_deployments_created_total", "quorvel_deployments_failed_total", "quorvel_deployments_running",
    "quorvel_heartbeats_total",          "quorvel_tasks_claimed_total",      "quorvel_tasks_failed_total",
};

// The page as (name, value) pairs in page order; a line out of the
// "# TYPE <name> gauge" / "<name> <value>" pattern fails the test.
std::vector<std::pair<std::string, long long>> gauges(const std::string& page) {
  // Pairs are read two lines at a time: a TYPE line, then a sample whose name must equal the
  // TYPE's. An empty page gives an empty list. At the first broken pair the failure is recorded
  // and the pairs read so far are returned, so a later comparison with kNames fails as well. The
  // value pattern takes only an optional minus and digits, so a fractional value breaks the pair.
  std::vector<std::pair<std::string, long long>> out;
  std::istringstream in(page);
  std::string type, sample;
  // Static, so each pattern is compiled once for all calls; regex_match needs the whole line to
  // fit, so a trailing blank or a label set fails the pair.
  static const std::regex typeLine(R"(# TYPE ([a-z0-9_]+) gauge)");
  static const std::regex sampleLine(R"(([a-z0-9_]+) (-?[0-9]+))");
  while (std::getline(in, type)) {
    std::smatch t, s;
    // A TYPE line with no line after it fails through the second getline.
    if (!std::regex_match(type, t, typeLine) || !std::getline(in, sample) || !std::regex_match(sample, s, sampleLine) ||
        t[1] != s[1]) {
      ADD_FAILURE() << "not a gauge: " << type << " / " << sample;
      return out;
    }
    out.emplace_back(s[1], std::stoll(s[2]));
  }
  return out;
}

// Keeps page order, so the result compares directly with kNames or kProcessCounters.
std::vector<std::string> namesOf(const std::vector<std::pair<std::string, long long>>& g) {
  std::vector<std::string> out;
  for (const auto& [name, value] : g) out.push_back(name);
  return out;
}

// One Database serves the whole suite. Only Figures writes rows, so its exact counts hold as long
// as no other test here adds nodes, deployments, databases or pools.
class Metrics : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new Database(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  // Sets only the path and the given headers; which listener is passed, internal or public,
  // decides the answer.
  http::Response get(Harness& h, http::ServeMux& mux, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    Call c;
    c.path = "/metrics";
    c.headers = headers;
    return h.call(mux, c);
  }

  static Database* db_;
};

Database* Metrics::db_ = nullptr;

// promtool's findings on the page: the help lines it lacks and the counters
// it declares as gauges, nothing else, and no parse error (exit 1).
TEST_F(Metrics, PageFormAsMonitoringReadsIt) {
  Harness h(db_->pool, {});
  const http::Response w = get(h, h.internal);
  EXPECT_EQ(w.status, 200);
  // The plain-text exposition format, version 0.0.4, as scrapers read it.
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; version=0.0.4");
  EXPECT_EQ(namesOf(gauges(w.body)), kNames);

  const std::string dir = ::testing::TempDir();
  const std::string page = dir + "metrics-page.txt", findings = dir + "promtool-findings.txt";
  {
    // Binary mode, so the checker reads exactly the bytes served.
    std::FILE* f = std::fopen(page.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(w.body.data(), 1, w.body.size(), f);
    std::fclose(f);
  }
  // Runs through the shell: the page on standard input, standard output and errors together into
  // the findings file, one finding per line.
  const int status = std::system(("promtool check metrics < " + page + " > " + findings + " 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // 127 is the shell's status for a command it could not find.
  if (WEXITSTATUS(status) == 127) FAIL() << "promtool is missing: scripts/install-deps.sh installs it";
  // Status 3, not the parse error's 1: the run ended with findings, and each finding must then
  // fall into one of the two kinds counted below.
  EXPECT_EQ(WEXITSTATUS(status), 3);
  std::ifstream in(findings);
  int noHelp = 0, totalSuffix = 0;
  std::string line;
  while (std::getline(in, line)) {
    // 13 is the length of " no help text"; the size test keeps the compare's start inside the
    // line.
    if (line.size() > 13 && line.compare(line.size() - 13, 13, " no help text") == 0) {
      ++noHelp;
    } else if (line.find("non-counter metrics should not have \"_total\" suffix") != std::string::npos) {
      ++totalSuffix;
    } else {
      ADD_FAILURE() << "unexpected promtool finding: " << line;
    }
  }
  EXPECT_EQ(noHelp, 19);
  EXPECT_EQ(totalSuffix, 5);
}

TEST_F(Metrics, Figures) {
  // Rows go straight into the suite's database, outside the server, before the page is read.
  Sql sql(db_->tdb.url());
  const std::string tenant = sql.value(
      "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES (gen_random_uuid(), 'Fleet', 'fleet', '\\x00') "
      "RETURNING id");
  // Each node starts from the helper's row; its status and last heartbeat are then set to the
  // given state and to silentSeconds ago.
  auto node = [&](const std::string& status, int silentSeconds) {
    const std::string id = testsupport::insertNode(sql, "10.0.0.1");
    sql.rows("UPDATE nodes SET status = $2, last_seen_at = now() - make_interval(secs => $3::int) WHERE id = $1",
             {id, status, std::to_string(silentSeconds)});
    return id;
  };
  // Both ready nodes count as ready, heard 5 s and 900 s ago. The heartbeat age comes out as 5:
  // the newest heartbeat among the ready and draining nodes (5, 900, 60) wins, and the dead node,
  // heard 1 s ago, is not among them.
  const std::string ready = node("ready", 5);
  node("ready", 900);
  node("draining", 60);
  node("dead", 1);
  // Desired replicas expect 3: the web app's 3, without the cache app's 5.
  const std::string web = testsupport::insertApp(sql, tenant, AppSpec{.slug = "web", .replicas = 3});
  const std::string cache = testsupport::insertApp(sql, tenant, AppSpec{.slug = "cache", .replicas = 5, .flag = "is_cache"});
  auto deployment = [&](const std::string& app, const std::string& status, const std::string& health, int age) {
    return testsupport::insertDeployment(
        sql, DeploymentSpec{.appID = app, .tenantID = tenant, .status = status, .health = health, .ageSeconds = age});
  };
  // Of the four running deployments, serving counts 2: web's unknown and healthy ones. Web's
  // unhealthy one and the cache's are left out. Health unknown is on three rows, one running and
  // two pending, and the unknown figure expects 1.
  deployment(web, "running", "unhealthy", 0);
  deployment(web, "running", "unknown", 0);
  deployment(web, "running", "healthy", 0);
  deployment(cache, "running", "healthy", 0);
  // Two pending deployments, 600 s and 30 s old, give pending 2 and an oldest age of 600. The
  // task, pending for 300 s on the first ready node, gives the task age.
  const std::string pending = deployment(web, "pending", "unknown", 600);
  deployment(web, "pending", "unknown", 30);
  sql.rows("INSERT INTO tasks (id, deployment_id, node_id, type, status, created_at) "
           "VALUES (gen_random_uuid(), $1, $2, 'boot_vm', 'pending', now() - interval '300 seconds')",
           {pending, ready});
  // Each database gets its own app flagged is_database. A replica's replica_of is looked up by the
  // slug 'primary', so the primary must be inserted first; for the others the CASE yields NULL.
  auto database = [&](const std::string& slug, const std::string& status, bool replica) {
    const std::string app = testsupport::insertApp(sql, tenant, AppSpec{.slug = "db-" + slug, .flag = "is_database"});
    sql.rows("INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, status, db_user, "
             "db_password, db_name, replica_of) VALUES (gen_random_uuid(), $1, $2, $3, '16', 'postgres:16', 1024, $4, "
             "'u', 'p', 'd', CASE WHEN $5 THEN (SELECT id FROM databases WHERE slug = 'primary') END)",
             {tenant, app, slug, status, replica ? "true" : "false"});
  };
  // Expected: one primary and one replica; the third row, with no replica_of and still
  // provisioning, counts as neither.
  database("primary", "running", false);
  database("replica", "running", true);
  database("stopped", "provisioning", false);
  const std::string pool = testsupport::insertApp(sql, tenant, AppSpec{.slug = "s3", .flag = "is_s3_pool"});
  sql.rows("INSERT INTO s3_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, admin_token) "
           "VALUES (gen_random_uuid(), $1, $2, 's3', 'v2', 'garage', 1024, 'degraded', 't')",
           {pool, tenant});

  Harness h(db_->pool, {});
  // The heartbeat counter lives in this process, and other tests may have raised it. The test
  // therefore adds one and expects the value read before plus one, not a fixed number.
  const auto before = api::counters::heartbeatsTotal.load();
  api::counters::add(api::counters::heartbeatsTotal);
  const http::Response w = get(h, h.internal);
  ASSERT_EQ(w.status, 200);
  std::map<std::string, long long> got;
  for (const auto& [name, value] : gauges(w.body)) got[name] = value;
  const std::map<std::string, long long> exact = {
      {"quorvel_nodes_ready", 2},
      {"quorvel_nodes_dead", 1},
      {"quorvel_deployments_pending", 2},
      {"quorvel_deployments_unhealthy", 1},
      {"quorvel_deployments_by_status_unknown", 1},
      {"quorvel_replicas_desired", 3},
      // Unknown health serves; the cache's replicas do not count.
      {"quorvel_replicas_serving", 2},
      {"quorvel_s3_pools_degraded", 1},
      {"quorvel_databases_primary", 1},
      {"quorvel_databases_replica", 1},
      {"quorvel_heartbeats_total", static_cast<long long>(before) + 1},
  };
  // got[name] gives 0 for a name the page lacks, and every exact value expected is above zero, so
  // a missing gauge fails as a wrong value.
  for (const auto& [name, value] : exact) EXPECT_EQ(got[name], value) << name;
  // Ages in whole seconds, from the newest heartbeat of a ready or draining
  // node and the oldest pending deployment and task; a slow run may add one.
  const std::map<std::string, long long> ages = {{"quorvel_heartbeat_age_seconds", 5},
                                                 {"quorvel_oldest_pending_deployment_age_seconds", 600},
                                                 {"quorvel_oldest_pending_task_age_seconds", 300}};
  for (const auto& [name, value] : ages) {
    EXPECT_GE(got[name], value) << name;
    // The upper bound allows two seconds over the age the row was given, for the time between the
    // inserts and the query.
    EXPECT_LE(got[name], value + 2) << name;
  }
}

// A database that accepts connections and never answers: the figures share
// one 3-second budget, so the page comes with the process counters alone
// instead of after thirteen connection time-outs.
TEST_F(Metrics, PageWithoutADatabase) {
  // The pool, four connections, points at a server that accepts and never answers.
  testsupport::HungDatabase hung;
  auto pool = std::make_shared<db::Pool>(hung.conninfo(), 4);
  Harness h(pool, {});
  const auto started = std::chrono::steady_clock::now();
  const http::Response w = get(h, h.internal);
  // A loose ceiling for slow machines; the single 3-second budget keeps the page far below it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(w.status, 200);
  // Only the six in-process figures, in page order; no database figure appears, not even as 0.
  EXPECT_EQ(namesOf(gauges(w.body)), kProcessCounters);
}

TEST_F(Metrics, WhereThePageIsOpen) {
  struct Case {
    const char* env;
    bool publicListener;
    const char* bearer;
    int status;
  };
  const std::string token = "metrics-gateway-token-0123456789";
  // In prod the public listener needs the gateway token as bearer, and a wrong or absent one gives
  // 401. The internal listener stays open in prod. "Prod" with a capital letter is not prod and
  // opens the page, as dev does.
  for (const Case& c : std::vector<Case>{{"prod", true, "", 401},
                                         {"prod", true, "wrong", 401},
                                         {"prod", true, token.c_str(), 200},
                                         {"prod", false, "", 200},
                                         {"Prod", true, "", 200},
                                         {"dev", true, "", 200}}) {
    // Each case builds its own Harness with its own environment.
    Harness h(db_->pool, {{"QUORVEL_ENV", c.env}, {"GATEWAY_TOKEN", token}});
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty bearer sends no Authorization header at all.
    if (*c.bearer) headers.emplace_back("Authorization", std::string("Bearer ") + c.bearer);
    const http::Response w = get(h, c.publicListener ? h.pub : h.internal, headers);
    const std::string where = std::string(c.env) + (c.publicListener ? " public " : " internal ") + c.bearer;
    EXPECT_EQ(w.status, c.status) << where;
    if (c.status == 401) {
      EXPECT_EQ(w.body, errBody("unauthorized")) << where;
    }
  }
}

}  // namespace
}  // namespace quorvel::testroutes
