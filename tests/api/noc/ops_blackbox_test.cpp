// The datacenter records and the operations seen from outside: the real
// binary on both listeners that carry the operator API, operators through
// bootstrap and login, service tokens minted through the API, and the races
// the conditional updates and the drain's locks decide.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/noc/operator_blackbox.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/sql.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testsupport::httpRequest;
using testsupport::HttpResult;

constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";
constexpr const char* kUnknownID = "0e0e0e0e-0000-4000-8000-00000000dead";

// Fixture for the running binary: it starts the server with a 30-second node TTL, then mints one
// observer and one infra service token through the admin API, so each test has a bearer token for
// each non-admin role.
class NocOpsBlackbox : public testsupport::OperatorBlackbox {
 protected:
  void SetUp() override {
    // The fresh/stale/unknown telemetry labels that RecordsServeTheirBrandingAndInventory expects
    // are measured against this TTL.
    start({{"NODE_TTL", "30s"}});
    // A fatal failure inside start only returns from start, so this check stops SetUp before it
    // mints tokens against a server that never came up.
    ASSERT_FALSE(HasFatalFailure());
    observerToken_ = mint("observer");
    infraToken_ = mint("infra");
  }

  // Posts on the noc listener as the admin operator and names the token after the role plus
  // "-robot". It returns the token from the 201 body. On any other status it records a non-fatal
  // failure and returns an empty string, so later requests carry a bare "Bearer " header and fail
  // without a crash.
  std::string mint(const std::string& role) {
    auto res = httpRequest("POST", noc("/v1/noc/service-tokens"), admin(ports_.noc),
                           json{{"name", role + "-robot"}, {"role", role}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.status == 201 ? res.json()["token"].get<std::string>() : "";
  }
  // Headers that authenticate as the admin operator on the listener at the given port.
  Headers admin(int port) const { return as(admin_, port); }
  static Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  // Opens the database connection on first use and reuses it for the rest of the test.
  testsupport::Sql& sql() {
    if (!sql_) sql_ = std::make_unique<testsupport::Sql>(tdb_.url());
    return *sql_;
  }

  std::unique_ptr<testsupport::Sql> sql_;
  std::string observerToken_, infraToken_;
};

// Authorization matrix. Roles rank observer < infra < admin, so observer routes refuse no token,
// infra routes refuse the observer token, and admin routes refuse both tokens. Every route must
// also answer 401 to a request with no credentials.
TEST_F(NocOpsBlackbox, EveryRouteAdmitsItsRoleOnBothListeners) {
  struct Route {
    std::string method, path, role;
  };
  // An id that matches no record, so each handler gets past authorization and then fails on lookup
  // instead of changing data.
  const std::string id = kUnknownID;
  const std::vector<Route> routes = {
      {"POST", "/v1/noc/datacenters", "admin"},
      {"POST", "/v1/noc/datacenters/" + id + "/clusters", "admin"},
      {"PUT", "/v1/noc/datacenters/" + id + "/whitelabel", "admin"},
      {"GET", "/v1/noc/datacenters", "observer"},
      {"GET", "/v1/noc/clusters", "observer"},
      {"GET", "/v1/noc/hosts", "observer"},
      {"GET", "/v1/noc/hosts/" + id, "observer"},
      {"POST", "/v1/noc/hosts/" + id + "/cordon", "infra"},
      {"POST", "/v1/noc/hosts/" + id + "/drain", "infra"},
      {"POST", "/v1/noc/hosts/" + id + "/undrain", "infra"},
      {"GET", "/v1/noc/incidents", "observer"},
      {"POST", "/v1/noc/incidents", "infra"},
      {"POST", "/v1/noc/incidents/" + id + "/ack", "infra"},
      {"POST", "/v1/noc/incidents/" + id + "/resolve", "infra"},
      {"GET", "/v1/noc/backups", "observer"},
      {"GET", "/v1/noc/certificates", "observer"},
      {"GET", "/v1/noc/audit", "observer"},
  };
  // Runs every route on both listeners, since both must carry the same operator API with the same
  // rules.
  for (int port : {ports_.noc, ports_.pub}) {
    for (const Route& route : routes) {
      SCOPED_TRACE(route.method + " " + route.path + " on " + std::to_string(port));
      const std::string url = base(port) + route.path;
      auto anonymous = httpRequest(route.method, url);
      EXPECT_EQ(anonymous.status, 401);
      EXPECT_EQ(anonymous.errorText(), "operator session or service token required");
      std::vector<std::string> refused;
      // A lower-ranked role's token must get 403, not 401: it is authenticated but not permitted.
      if (route.role != "observer") refused.push_back(observerToken_);
      if (route.role == "admin") refused.push_back(infraToken_);
      for (const std::string& token : refused) {
        auto res = httpRequest(route.method, url, bearer(token));
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.errorText(), "forbidden");
      }
      // Admin routes are exercised with the admin operator's credentials, because the fixture
      // mints only observer and infra tokens.
      const Headers allowed = route.role == "observer" ? bearer(observerToken_)
                              : route.role == "infra"  ? bearer(infraToken_)
                                                       : admin(port);
      auto passed = httpRequest(route.method, url, allowed);
      // Passing means anything other than 401 or 403 and below 500. A 404 for the unknown id or a
      // 400 for a missing body counts as success, because only authorization is under test here.
      EXPECT_NE(passed.status, 401) << passed.body;
      EXPECT_NE(passed.status, 403) << passed.body;
      EXPECT_LT(passed.status, 500) << passed.body;
    }
  }
}

TEST_F(NocOpsBlackbox, RecordsServeTheirBrandingAndInventory) {
  // The slug is sent in mixed case; the listing below shows it stored as "eu-west" while the name
  // keeps "EU-West".
  auto created = httpRequest("POST", noc("/v1/noc/datacenters"), admin(ports_.noc), json{{"slug", "EU-West"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string dc = created.json()["id"];
  // The conflict is checked on the other listener with a lowercase slug, so slug uniqueness
  // ignores case and holds across both listeners.
  auto taken = httpRequest("POST", base(ports_.pub) + "/v1/noc/datacenters", admin(ports_.pub),
                           json{{"slug", "eu-west"}}.dump());
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.errorText(), "datacenter slug taken");
  auto cluster = httpRequest("POST", noc("/v1/noc/datacenters/" + dc + "/clusters"), admin(ports_.noc),
                             json{{"slug", "a1"}, {"region", "eu"}}.dump());
  EXPECT_EQ(cluster.status, 201) << cluster.body;

  const std::string whitelabel = noc("/v1/noc/datacenters/" + dc + "/whitelabel");
  auto set = httpRequest("PUT", whitelabel, admin(ports_.noc),
                         json{{"brand_name", "Brand"}, {"domain", "Brand.Example"}, {"verified", true}}.dump());
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body, "{\"ok\":true}\n");
  // The theme is written straight into the database. The second PUT must leave it alone, which the
  // branding response below checks by still showing the teal accent.
  sql().rows("UPDATE whitelabels SET theme = '{\"accent\": \"teal\"}' WHERE datacenter_id = $1", {dc});
  auto again = httpRequest("PUT", whitelabel, admin(ports_.noc),
                           json{{"brand_name", "Brand 2"}, {"domain", "Brand.Example"}, {"verified", true}}.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  // The Host header is lowercase and carries a port while the stored domain is "Brand.Example", so
  // branding lookup ignores case and the port.
  auto branding = httpRequest("GET", base(ports_.pub) + "/v1/branding", {{"Host", "brand.example:8080"}});
  ASSERT_EQ(branding.status, 200) << branding.body;
  EXPECT_EQ(branding.json(), json::parse(R"({"brand_name":"Brand 2","datacenter":"eu-west",
                                              "theme":{"accent":"teal"},"support":{}})"));

  auto dcs = httpRequest("GET", noc("/v1/noc/datacenters"), bearer(observerToken_));
  ASSERT_EQ(dcs.status, 200) << dcs.body;
  // Two datacenters: the seeded one first, then the one created here at index 1.
  ASSERT_EQ(dcs.json().size(), 2u);
  EXPECT_EQ(dcs.json()[1]["slug"], "eu-west");
  EXPECT_EQ(dcs.json()[1]["name"], "EU-West");
  EXPECT_EQ(dcs.json()[1]["clusters"], 1);

  // Against the 30s TTL, hosts seen 45 and 60 seconds ago fall on either side of the fresh/stale
  // boundary. The empty string becomes a NULL last_seen_at, a host never seen.
  for (const auto& [name, ago] : std::vector<std::pair<std::string, std::string>>{
           {"h-fresh", "45 seconds"}, {"h-stale", "60 seconds"}, {"h-never", ""}}) {
    sql().rows("INSERT INTO nodes (id, hostname, status, cluster_id, last_seen_at) VALUES (gen_random_uuid(), $1, "
               "'ready', $2, now() - $3::interval)",
               {name, std::string(kDefaultCluster), ago.empty() ? std::nullopt : std::optional<std::string>(ago)});
  }
  auto hosts = httpRequest("GET", base(ports_.pub) + "/v1/noc/hosts?cluster_id=" + kDefaultCluster,
                           bearer(observerToken_));
  ASSERT_EQ(hosts.status, 200) << hosts.body;
  std::vector<std::string> labels;
  for (const json& h : hosts.json()) labels.push_back(h["hostname"].get<std::string>() + ":" + h["telemetry"].get<std::string>());
  // Hosts come back ordered by hostname, and a NULL heartbeat is labelled "unknown".
  EXPECT_EQ(labels, (std::vector<std::string>{"h-fresh:fresh", "h-never:unknown", "h-stale:stale"}));
}

// Ten threads acknowledge the same open incident at once. The conditional update must let exactly
// one succeed, and only that one may write an audit entry.
TEST_F(NocOpsBlackbox, OfConcurrentAcknowledgementsExactlyOneWins) {
  auto opened = httpRequest("POST", noc("/v1/noc/incidents"), bearer(infraToken_),
                            json{{"severity", "critical"}, {"title", "Disk"}}.dump());
  ASSERT_EQ(opened.status, 201) << opened.body;
  const std::string url = noc("/v1/noc/incidents/" + opened.json()["id"].get<std::string>() + "/ack");
  std::atomic<int> won{0}, lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&] {
      auto res = httpRequest("POST", url, bearer(infraToken_));
      if (res.status == 200) ++won;
      // A response with any other status counts as neither won nor lost, so a 500 under contention
      // makes the totals fall short of 10.
      if (res.status == 409 && res.errorText() == "incident not in a transitionable state") ++lost;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), 9);
  EXPECT_EQ(sql().value("SELECT count(*) FROM audit_log WHERE action = 'noc.incident.acknowledged'"), "1");
}

// Each round puts two ready hosts, each running one deployment, in their own cluster and drains
// both at once. Each drain checks that another schedulable node remains. Without the drain's
// locks, both could see the other as still ready and both go to draining.
TEST_F(NocOpsBlackbox, TwoDrainsCannotEmptyACluster) {
  // The tenant and app exist only to own the deployments placed on the hosts below.
  const std::string tenant = sql().value(
      "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES (gen_random_uuid(), 'Acme', 'acme', '\\x00') "
      "RETURNING id");
  const std::string app = sql().value(
      "INSERT INTO apps (id, tenant_id, name, slug, image) VALUES (gen_random_uuid(), $1, 'web', 'web', 'nginx') "
      "RETURNING id",
      {tenant});
  // Several rounds, each a cluster of two busy hosts drained at once.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A fresh cluster under the seeded 'default' datacenter each round, so hosts from earlier
    // rounds never count as peers.
    const std::string cluster = sql().value(
        "INSERT INTO clusters (id, datacenter_id, slug) SELECT gen_random_uuid(), id, $1 FROM datacenters "
        "WHERE slug = 'default' RETURNING id",
        {"pair-" + std::to_string(round)});
    std::vector<std::string> hosts;
    for (const char* side : {"a", "b"}) {
      hosts.push_back(sql().value(
          "INSERT INTO nodes (id, hostname, status, cluster_id, last_seen_at) VALUES (gen_random_uuid(), $1, "
          "'ready', $2, now()) RETURNING id",
          {"pair-" + std::to_string(round) + side, cluster}));
      sql().rows("INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id) "
                 "VALUES (gen_random_uuid(), $1, $2, 'nginx', 'running', $3)",
                 {app, tenant, hosts.back()});
    }
    std::atomic<int> drained{0}, refused{0};
    std::vector<std::thread> threads;
    for (const std::string& host : hosts) {
      // The host id is captured by value so each thread keeps its own id after the loop moves on.
      threads.emplace_back([&, host] {
        auto res = httpRequest("POST", noc("/v1/noc/hosts/" + host + "/drain"), bearer(infraToken_));
        // A winning drain must report the one running deployment on its host.
        if (res.status == 200 && res.json()["running_vms"] == 1) ++drained;
        if (res.status == 409) ++refused;
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(drained.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    // Exactly one of the pair must still be ready after the round.
    EXPECT_EQ(sql().value("SELECT count(*) FROM nodes WHERE cluster_id = $1 AND status = 'ready'", {cluster}), "1");
  }
}

TEST_F(NocOpsBlackbox, AuditShowsTheHostActionsByPrefix) {
  const std::string host = sql().value(
      "INSERT INTO nodes (id, hostname, status, cluster_id, last_seen_at) VALUES (gen_random_uuid(), 'h1', 'ready', "
      "$1, now()) RETURNING id",
      {std::string(kDefaultCluster)});
  auto cordoned = httpRequest("POST", noc("/v1/noc/hosts/" + host + "/cordon"), bearer(infraToken_));
  // The cordon reply carries maintenance as the string "true", not a JSON boolean.
  EXPECT_EQ(cordoned.body, "{\"maintenance\":\"true\"}\n");
  EXPECT_EQ(httpRequest("POST", noc("/v1/noc/hosts/" + host + "/drain"), bearer(infraToken_)).status, 200);
  // The undrain is sent by the admin operator. It is still an operator action, so the actor filter
  // below counts it.
  EXPECT_EQ(httpRequest("POST", noc("/v1/noc/hosts/" + host + "/undrain"), admin(ports_.noc)).status, 200);

  auto actions = [&](const std::string& query) {
    auto res = httpRequest("GET", base(ports_.pub) + "/v1/noc/audit?" + query, bearer(observerToken_));
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::string> out;
    for (const json& e : res.json()) out.push_back(e["action"]);
    return out;
  };
  // The audit list is newest first, and the action filter matches by prefix: "noc.host" selects
  // all three host actions.
  EXPECT_EQ(actions("action=noc.host"),
            (std::vector<std::string>{"noc.host.undrain", "noc.host.drain", "noc.host.cordon"}));
  EXPECT_EQ(actions("action=noc.host.drain"), std::vector<std::string>{"noc.host.drain"});
  // The actor filter must return as many entries as the table holds for operators, whichever
  // operator performed them.
  EXPECT_EQ(actions("actor=operator").size(),
            std::stoul(sql().value("SELECT count(*) FROM audit_log WHERE actor_kind = 'operator'")));
}

}  // namespace
}  // namespace quorvel
