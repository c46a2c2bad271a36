// Custom domains in-process on a fresh database: registration with its
// refusals, listing and deletion, the issuer's callback and the gateways'
// feed in their cluster scope.
#include <gtest/gtest.h>

#include <cctype>

#include "tests/api/tenant_harness.h"
#include "tests/support/deploy_fixtures.h"

namespace quorvel::testroutes {
namespace {

using Json = nlohmann::ordered_json;

// Custom-domain registration, listing, deletion, the issuer's status callback and the gateway feed
// are exercised through the in-process harness against a fresh database. The fixture gives the
// server a route domain, a registry host and a gateway token, then creates two tenants and one
// application owned by the first. Helpers wrap the public endpoints, which take a tenant key, and
// the internal gateway endpoints, which take a bearer. The feed test also writes running
// deployments directly with SQL, so that issued domains have addresses to serve. kGateway is
// passed to the server as GATEWAY_TOKEN and is the default bearer for report and feed.
constexpr const char* kGateway = "domains-gateway-token";

std::string upper(std::string s) {
  // Each char goes through unsigned char first, because std::toupper is undefined for negative
  // values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class CustomDomainsPg : public TenantHarnessTest {
 protected:
  std::map<std::string, std::string> serverEnv() override {
    // The route domain and the registry host are the names RegistrationRefusals expects to be
    // refused with 409 as already in use.
    return {{"ROUTE_DOMAIN", "apps.test"}, {"QUORVEL_REGISTRY_HOST", "cr.example.net"}, {"GATEWAY_TOKEN", kGateway}};
  }
  void SetUp() override {
    // The base SetUp must run first, because tenant() and sql() depend on what it prepares.
    TenantHarnessTest::SetUp();
    owner_ = tenant();
    other_ = tenant();
    app_ = sql().insertApp(owner_.id, "web");
  }

  // A unique name under example.test.
  static std::string name(const std::string& label) { return label + "-" + auth::newUUID().substr(0, 8) + ".example.test"; }

  // Sends the body {"domain": domain} exactly as given, with no trimming or case change, so tests
  // can check what the server normalises.
  http::Response create(const Tenant& t, const std::string& appID, const std::string& domain) {
    return call(t, "POST", "/v1/apps/" + appID + "/custom-domains", Json{{"domain", domain}}.dump());
  }
  Json list(const Tenant& t, const std::string& appID) {
    http::Response w = call(t, "GET", "/v1/apps/" + appID + "/custom-domains");
    // A foreign or unknown application still answers 200 with an empty array, so this check also
    // holds in those cases.
    EXPECT_EQ(w.status, 200) << w.body;
    return Json::parse(w.body);
  }
  std::string created(const std::string& appID, const std::string& domain) {
    http::Response w = create(owner_, appID, domain);
    EXPECT_EQ(w.status, 201) << w.body;
    // Yields an empty id when the body has no "id". A status other than 201 is recorded as a
    // failure, but the test carries on.
    return Json::parse(w.body).value("id", "");
  }
  http::Response report(const std::string& id, const std::string& body, const std::string& bearer = kGateway) {
    // The bearer defaults to the gateway token. An empty bearer is how the "no token" case sends
    // no credential.
    return internal("POST", "/v1/gateway/custom-domains/" + id + "/status", bearer, body);
  }
  // host → the whole route, as the bearer's feed gives it.
  std::map<std::string, Json> feed(const std::string& bearer) {
    http::Response w = internal("GET", "/v1/gateway/custom-domains", bearer);
    EXPECT_EQ(w.status, 200) << w.body;
    std::map<std::string, Json> out;
    // Keyed by host, so a host that appeared twice would keep only its last route. The map also
    // gives a host-sorted, order-free view.
    for (const auto& route : Json::parse(w.body)) out[route["host"]] = route;
    return out;
  }
  // A running instance of the application's one revision.
  void serve(const std::string& appID, const std::string& ip, const std::string& cluster = testsupport::kDefaultCluster) {
    testsupport::SqlWorker::DeploymentRow row;
    row.status = "running";
    row.vmIP = ip;
    // Derives the revision id from an md5 of the app id, cast to a uuid. Every deployment served
    // for the same application therefore shares one revision.
    row.revisionID = sql().value("SELECT uuid_in(md5($1)::cstring)", {appID});
    const std::string id = sql().insertDeployment(appID, row);
    // Done as a separate update after the insert, because the deployment row fixture has no
    // cluster field. The default argument puts the deployment in the default cluster.
    sql().query("UPDATE deployments SET cluster_id = $2 WHERE id = $1", {id, cluster});
  }

  Tenant owner_, other_;
  std::string app_;
};

TEST_F(CustomDomainsPg, RegisteredNamesAreStoredPlainAndListedOldestFirst) {
  const std::string host = name("www");
  // Surrounding spaces and capitals are sent, and the expectations below require the stored and
  // returned name to be the plain lowercase host.
  http::Response w = create(owner_, app_, "  " + upper(host) + " ");
  ASSERT_EQ(w.status, 201) << w.body;
  Json out = Json::parse(w.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // The ordered_json parse keeps the response's key order, so this checks both the exact set of
  // keys and their order. There is no "error" key while the domain is pending.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "app_id", "domain", "status", "created_at", "updated_at"}));
  EXPECT_EQ(out["domain"], host);
  EXPECT_EQ(out["status"], "pending");
  EXPECT_EQ(out["tenant_id"], owner_.id);
  EXPECT_EQ(out["app_id"], app_);
  EXPECT_EQ(sql().value("SELECT domain FROM custom_domains WHERE id = $1", {out["id"].get<std::string>()}), host);

  const std::string second = name("api");
  created(app_, second);
  Json listed = list(owner_, app_);
  ASSERT_EQ(listed.size(), 2u);
  // The listed entry must equal the creation response exactly. Comparing it with the first item of
  // the list also shows that the first-registered domain comes first.
  EXPECT_EQ(listed[0], out);
  EXPECT_EQ(listed[1]["domain"], second);
  EXPECT_EQ(list(other_, app_), Json::array());  // another tenant sees none
  EXPECT_EQ(list(owner_, auth::newUUID()), Json::array());
  // A malformed app id is refused with 400, whereas a well-formed but unknown id gets the empty
  // list.
  EXPECT_EQ(call(owner_, "GET", "/v1/apps/x/custom-domains").body, errBody("invalid app id"));
}

TEST_F(CustomDomainsPg, RegistrationRefusals) {
  const std::string held = name("held");
  const std::string foreignApp = sql().insertApp(other_.id, "theirs");
  // Registered by the other tenant, so the "held" cases below collide with a domain that belongs
  // to someone else.
  http::Response first = create(other_, foreignApp, held);
  ASSERT_EQ(first.status, 201) << first.body;

  struct Case {
    std::string name, appID, body;
    int status;
    std::string answer;
  };
  // Builds the {"domain": d} body with the JSON library, so any special characters are escaped in
  // the request.
  auto body = [](const std::string& d) { return Json{{"domain", d}}.dump(); };
  const std::vector<Case> cases = {
      {"single label", app_, body("localhost"), 400, "domain must be a plain hostname"},
      {"trailing dot", app_, body("a.b."), 400, "domain must be a plain hostname"},
      {"underscore", app_, body("a_b.c"), 400, "domain must be a plain hostname"},
      {"leading hyphen", app_, body("-a.b.c"), 400, "domain must be a plain hostname"},
      {"wildcard", app_, body("*.b.c"), 400, "domain must be a plain hostname"},
      {"empty", app_, "{}", 400, "domain must be a plain hostname"},
      // 4 labels of 63 and "com": 256 characters, a DNS name's limit passed.
      {"longer than a DNS name", app_, body(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                            std::string(63, 'c') + "." + std::string(63, 'd') + ".com"),
       400, "domain must be at most 253 characters"},
      {"NUL inside", app_, body(std::string("a\0b.example.test", 16)), 400, "domain must not contain NUL characters"},
      {"undeclared key", app_, R"({"domain":"a.b","x":1})", 400, "invalid JSON body"},
      {"held by another tenant", app_, body(held), 409, "domain already in use"},
      {"held, in capitals", app_, body(upper(held)), 409, "domain already in use"},
      {"under the route domain", app_, body("web-" + other_.slug + ".apps.test"), 409, "domain already in use"},
      {"the route domain", app_, body("APPS.test"), 409, "domain already in use"},
      {"the registry host", app_, body("cr.example.net"), 409, "domain already in use"},
      {"another tenant's app", foreignApp, body(name("x")), 404, "app not found"},
      {"no such app", auth::newUUID(), body(name("x")), 404, "app not found"},
      {"not an id", "x", body(name("x")), 400, "invalid app id"},
  };
  // All the cases are sent as the owner, in order. Because every one is refused, no earlier case
  // can affect a later one.
  for (const Case& tc : cases) {
    http::Response w = call(owner_, "POST", "/v1/apps/" + tc.appID + "/custom-domains", tc.body);
    EXPECT_EQ(w.status, tc.status) << tc.name << ": " << w.body;
    EXPECT_EQ(w.body, errBody(tc.answer)) << tc.name;
  }
  // Confirms that every refusal, including the 409s and 404s, left no row for the owner.
  EXPECT_EQ(sql().value("SELECT count(*) FROM custom_domains WHERE tenant_id = $1", {owner_.id}), "0");
  // A name that merely ends like the route domain is a tenant's own.
  EXPECT_EQ(create(owner_, app_, name("myapps") + ".test").status, 201);
  // Shows that the reserved-name check is not a plain suffix match: "shopapps.test" does not end
  // at a label boundary before apps.test, so it is accepted.
  EXPECT_EQ(create(owner_, app_, "shopapps.test").status, 201);
}

TEST_F(CustomDomainsPg, DeletionByNameInAnyCase) {
  const std::string host = name("shop");
  created(app_, host);
  struct Case {
    std::string name;
    const Tenant* tenant;
    std::string path;
    int status;
    std::string body;
  };
  // Order matters. The other tenant's attempt and the malformed id come before the successful
  // deletion, and the final case repeats the deletion to get 404 once the domain is gone.
  const std::vector<Case> cases = {
      {"another tenant", &other_, app_ + "/custom-domains/" + host, 404, errBody("custom domain not found")},
      {"not an id", &owner_, "x/custom-domains/" + host, 400, errBody("invalid app id")},
      {"in capitals", &owner_, app_ + "/custom-domains/" + upper(host), 204, ""},
      {"gone already", &owner_, app_ + "/custom-domains/" + host, 404, errBody("custom domain not found")},
  };
  for (const Case& tc : cases) {
    // The path names the domain itself, not its id.
    http::Response w = call(*tc.tenant, "DELETE", "/v1/apps/" + tc.path);
    EXPECT_EQ(w.status, tc.status) << tc.name << ": " << w.body;
    EXPECT_EQ(w.body, tc.body) << tc.name;
  }
  // The capitalised deletion removed the lowercase-stored domain, leaving the owner's list empty.
  EXPECT_EQ(list(owner_, app_), Json::array());
}

TEST_F(CustomDomainsPg, IssuerCallback) {
  const std::string id = created(app_, name("cb"));
  const std::string cluster = sql().insertCluster("cb-" + auth::newUUID().substr(0, 8));
  testsupport::Sql fixtures(db_->tdb.url());
  // This credential belongs to a cluster. The second case shows it is refused (401) on the issuer
  // callback, while feeds accept such credentials.
  testsupport::insertGatewayCredential(fixtures, cluster, "cluster-credential-cb");

  struct Case {
    std::string name, id, body, bearer;
    int status;
    std::string answer;
  };
  // Every refusal comes before the one accepted "failed" report, so the domain's final state here
  // is failed with that error message. Status values must be lowercase "issued" or "failed", and
  // "pending" is refused.
  const std::vector<Case> cases = {
      {"no token", id, R"({"status":"issued"})", "", 401, errBody("unauthorized")},
      {"a cluster credential", id, R"({"status":"issued"})", "cluster-credential-cb", 401, errBody("unauthorized")},
      {"not an id", "x", R"({"status":"issued"})", kGateway, 400, errBody("invalid custom domain id")},
      {"capitals", id, R"({"status":"ISSUED"})", kGateway, 400, errBody("status must be issued|failed")},
      {"pending", id, R"({"status":"pending"})", kGateway, 400, errBody("status must be issued|failed")},
      {"bad body", id, "[]", kGateway, 400, errBody("invalid JSON body")},
      {"unknown", auth::newUUID(), R"({"status":"issued"})", kGateway, 404, errBody("custom domain not found")},
      {"failed", id, R"({"status":"failed","error":"challenge timed out"})", kGateway, 200, "{\"ok\":\"true\"}\n"},
  };
  for (const Case& tc : cases) {
    http::Response w = report(tc.id, tc.body, tc.bearer);
    EXPECT_EQ(w.status, tc.status) << tc.name << ": " << w.body;
    EXPECT_EQ(w.body, tc.answer) << tc.name;
  }
  Json listed = list(owner_, app_);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "failed");
  EXPECT_EQ(listed[0]["error"], "challenge timed out");
  std::vector<std::string> keys;
  for (const auto& [k, v] : listed[0].items()) keys.push_back(k);
  // Index 5 puts "error" right after the six fixed keys up to "status" and before created_at and
  // updated_at.
  EXPECT_EQ(keys[5], "error");  // between status and the times

  // A later success clears the error; repeated reports are accepted.
  for (int i = 0; i < 2; ++i) {
    http::Response w = report(id, R"({"status":"issued"})");
    EXPECT_EQ(w.status, 200) << w.body;
  }
  listed = list(owner_, app_);
  EXPECT_EQ(listed[0]["status"], "issued");
  EXPECT_FALSE(listed[0].contains("error")) << listed.dump();
  // Postgres prints the boolean as "t". The error column must be NULL, and updated_at must have
  // moved past created_at.
  EXPECT_EQ(sql().value("SELECT error IS NULL AND updated_at > created_at FROM custom_domains WHERE id = $1", {id}), "t");
}

TEST_F(CustomDomainsPg, FeedServesIssuedDomainsOfRunningApplications) {
  const std::string cluster = sql().insertCluster("feed-" + auth::newUUID().substr(0, 8));
  testsupport::Sql fixtures(db_->tdb.url());
  // One credential belongs to the default cluster, where serve() places deployments unless told
  // otherwise. The other belongs to a new cluster with nothing running yet.
  testsupport::insertGatewayCredential(fixtures, testsupport::kDefaultCluster, "credential-default-cluster");
  testsupport::insertGatewayCredential(fixtures, cluster, "credential-other-cluster");

  serve(app_, "10.0.0.9");
  serve(app_, "10.0.0.10");
  // Two running instances listening on port 3000. The database application keeps its default port,
  // which shows in the feed as 8080 below.
  sql().query("UPDATE apps SET port = 3000 WHERE id = $1", {app_});
  const std::string idle = sql().insertApp(owner_.id, "idle");
  // The idle application has only a stopped deployment, so its issued domain has nowhere to route.
  sql().insertDeployment(idle, "stopped", std::nullopt, "10.0.1.1");
  // The feed tests no application flag: a database's hidden application
  // with a domain is served too.
  const std::string database = sql().insertApp(owner_.id, "db-main");
  sql().query("UPDATE apps SET is_database = true WHERE id = $1", {database});
  serve(database, "10.0.2.1");

  const std::string issued = name("shop"), pending = name("soon"), idleHost = name("idle"), dbHost = name("db");
  for (const auto& [appID, host] : std::vector<std::pair<std::string, std::string>>{
           {app_, issued}, {app_, pending}, {idle, idleHost}, {database, dbHost}}) {
    const std::string id = created(appID, host);
    // The "soon" domain is never reported, so it stays pending and must be left out of every feed.
    if (host != pending) {
      ASSERT_EQ(report(id, R"({"status":"issued"})").status, 200);
    }
  }

  for (const std::string& bearer : {std::string(kGateway), std::string("credential-default-cluster")}) {
    auto routes = feed(bearer);
    // Two routes: the issued domain of app_ and the database's domain. The pending one and the
    // idle one are absent.
    EXPECT_EQ(routes.size(), 2u) << bearer;
    EXPECT_EQ(routes.count(pending), 0u);
    EXPECT_EQ(routes.count(idleHost), 0u);
    ASSERT_EQ(routes.count(issued), 1u) << bearer;
    EXPECT_EQ(routes[issued].dump(), Json({{"host", issued},
                                           {"upstream", "10.0.0.10:3000"},
                                           {"upstreams", {"10.0.0.10:3000", "10.0.0.9:3000"}},
                                           {"tenant_id", owner_.id},
                                           {"app_id", app_}})
                                         .dump());
    ASSERT_EQ(routes.count(dbHost), 1u);
    EXPECT_EQ(routes[dbHost]["upstream"], "10.0.2.1:8080");
  }
  // The other cluster's credential sees nothing, because every running deployment so far is in the
  // default cluster.
  EXPECT_TRUE(feed("credential-other-cluster").empty());
  serve(idle, "10.0.1.2", cluster);
  // After a running instance of the idle application is placed in that cluster, its issued domain
  // becomes the only route that credential sees.
  auto scoped = feed("credential-other-cluster");
  EXPECT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped.count(idleHost), 1u);

  http::Response w = internal("GET", "/v1/gateway/custom-domains", "");
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(w.body, errBody("unauthorized"));
}

}  // namespace
}  // namespace quorvel::testroutes
