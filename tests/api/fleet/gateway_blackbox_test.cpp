// The gateway route feed seen from outside: the served revision of each
// application, what is never served, the cluster scope of gateway
// credentials, and the object-storage and registry routes.
#include <gtest/gtest.h>

#include "tests/support/deploy_fixtures.h"

namespace quorvel {
namespace {

using testsupport::AppSpec;
using testsupport::bearer;
using testsupport::DeploymentSpec;
using testsupport::HttpResult;
using testsupport::httpRequest;
using testsupport::kDefaultCluster;

// Key order is part of the feed's shape.
using Json = nlohmann::ordered_json;

// Sent by default from feed(), this token is the global one: it sees routes in every cluster,
// unlike the per-cluster credentials inserted in later tests.
constexpr const char* kGatewayToken = "gw-global-token-for-route-tests";
// Appended by host() and used for the platform hosts, so e.g. s3.apps.test and registry.apps.test.
constexpr const char* kDomain = "apps.test";

class GatewayRoutes : public testsupport::TenantStackTest {
 protected:
  // Passes the global token and the route domain to the stack, the same values feed() and host()
  // use.
  std::map<std::string, std::string> serverEnv() const override {
    return {{"GATEWAY_TOKEN", kGatewayToken}, {"ROUTE_DOMAIN", kDomain}};
  }

  // Failures are reported but not fatal; parse is called with exceptions off, so a non-JSON body
  // yields a discarded value rather than throwing.
  Json feed(const std::string& token = kGatewayToken) {
    HttpResult res = httpRequest("GET", stack_->internal("/v1/gateway/routes"), bearer(token));
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body, nullptr, false);
  }

  // The routes of the feed by host.
  std::map<std::string, Json> byHost(const Json& routes) {
    std::map<std::string, Json> out;
    // A host that appears twice keeps only its last route, so the map's size counts distinct
    // hosts, not routes.
    for (const auto& r : routes) out[r["host"].get<std::string>()] = r;
    return out;
  }

  // For owner slug "acme", host("web") is "web-acme.apps.test".
  std::string host(const std::string& appSlug) { return appSlug + "-" + owner_.slug + "." + kDomain; }

  // age is how many seconds in the past the deployment was created; newer revisions and older pool
  // members are picked by it, so tests pass distinct ages.
  DeploymentSpec running(const std::string& app, const std::string& ip, int age = 0) {
    DeploymentSpec d;
    d.appID = app;
    d.tenantID = owner_.id;
    d.vmIP = ip;
    d.vmID = "vm-" + ip;
    d.ageSeconds = age;
    return d;
  }

  void insertS3Pool(const std::string& slug, const std::string& deploymentID, const std::optional<std::string>& vmIP,
                    const std::string& clusterKey, int age) {
    // Copies app_id and tenant_id from the deployment row; a deploymentID that matches no row
    // inserts nothing, without error. A nullopt vmIP becomes SQL NULL.
    sql().rows(
        "INSERT INTO s3_pools (id, app_id, tenant_id, slug, version, image, size_mb, status, deployment_id, vm_ip, "
        "admin_token, cluster_key, created_at) "
        "SELECT gen_random_uuid(), app_id, tenant_id, $1, 'v1', 'garage', 1024, 'running', id, $2, 'x', $3, "
        "now() - make_interval(secs => $4::int) FROM deployments WHERE id = $5",
        {slug, vmIP, clusterKey, std::to_string(age), deploymentID});
  }
  void insertRegistryPool(const std::string& slug, const std::string& deploymentID,
                          const std::optional<std::string>& vmIP, int age) {
    // Same shape as the S3 insert, but with no cluster key, so registry pools are never grouped.
    sql().rows(
        "INSERT INTO registry_pools (id, app_id, tenant_id, slug, status, deployment_id, vm_ip, created_at) "
        "SELECT gen_random_uuid(), app_id, tenant_id, $1, 'running', id, $2, now() - make_interval(secs => $3::int) "
        "FROM deployments WHERE id = $4",
        {slug, vmIP, std::to_string(age), deploymentID});
  }
};

TEST_F(GatewayRoutes, NewestRevisionWithAHealthyInstanceIsServed) {
  // With no applications the feed is an empty JSON array, not null or an object.
  EXPECT_EQ(feed(), Json::array());

  const std::string app = testsupport::insertApp(sql(), owner_.id, {.slug = "web", .port = 3000});
  const std::string revA = "aaaaaaaa-0000-4000-8000-000000000001";
  const std::string revB = "bbbbbbbb-0000-4000-8000-000000000002";
  // Revision A is older (300 and 290 seconds) than B (100), so B wins while it has a healthy
  // instance.
  DeploymentSpec a1 = running(app, "10.0.0.9", 300), a2 = running(app, "10.0.0.10", 290);
  a1.revisionID = a2.revisionID = revA;
  // The second instance of revision A gets its own replica index alongside a1.
  a2.replicaIndex = 2;
  testsupport::insertDeployment(sql(), a1);
  testsupport::insertDeployment(sql(), a2);
  DeploymentSpec b1 = running(app, "10.0.0.20", 100);
  b1.revisionID = revB;
  const std::string b = testsupport::insertDeployment(sql(), b1);
  // A newer instance of B that has not booted does not count.
  DeploymentSpec b2 = running(app, "", 50);
  b2.revisionID = revB;
  b2.status = "booting";
  b2.vmIP.reset();
  testsupport::insertDeployment(sql(), b2);

  Json routes = feed();
  ASSERT_EQ(routes.size(), 1u) << routes;
  // Compared via dump() because ordered_json keeps key order, so this also checks host, upstream,
  // upstreams, tenant_id, app_id come in that order.
  EXPECT_EQ(routes[0].dump(), Json({{"host", host("web")},
                                                      {"upstream", "10.0.0.20:3000"},
                                                      {"upstreams", {"10.0.0.20:3000"}},
                                                      {"tenant_id", owner_.id},
                                                      {"app_id", app}})
                                  .dump());

  // With B's only instance unhealthy, A is served again, endpoints in text order.
  sql().rows("UPDATE deployments SET health = 'unhealthy' WHERE id = $1", {b});
  routes = feed();
  ASSERT_EQ(routes.size(), 1u) << routes;
  EXPECT_EQ(routes[0]["upstreams"], Json({"10.0.0.10:3000", "10.0.0.9:3000"}));
  EXPECT_EQ(routes[0]["upstream"], "10.0.0.10:3000");

  // A deployment without a revision is a revision of its own.
  testsupport::insertDeployment(sql(), running(app, "10.0.0.30", 10));
  routes = feed();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["upstreams"], Json({"10.0.0.30:3000"}));
}

TEST_F(GatewayRoutes, OnlyRunningAddressedTenantApplicationsAreServed) {
  struct Case {
    std::string slug;
    std::string flag;
    std::string status;
    std::optional<std::string> ip;
    bool served;
  };
  // A route needs status running, a non-empty address, and none of the database, cache or secrets
  // flags; the S3 pool flag does not exclude the app's own route.
  const std::vector<Case> cases = {
      {"plain", "", "running", "10.1.0.1", true},
      {"healthy", "", "running", "10.1.0.2", true},
      {"no-address", "", "running", std::nullopt, false},
      {"empty-address", "", "running", "", false},
      {"booting", "", "booting", "10.1.0.3", false},
      {"stopping", "", "stopping", "10.1.0.4", false},
      {"db-x", "is_database", "running", "10.1.0.5", false},
      {"cache-x", "is_cache", "running", "10.1.0.6", false},
      {"secrets-x", "is_secrets", "running", "10.1.0.7", false},
      {"s3-app", "is_s3_pool", "running", "10.1.0.8", true},
  };
  for (const Case& c : cases) {
    const std::string app = testsupport::insertApp(sql(), owner_.id, {.slug = c.slug, .flag = c.flag});
    // Starts from an empty address and then overwrites it with the case's optional, so nullopt
    // (NULL) and "" are both checked.
    DeploymentSpec d = running(app, "");
    d.vmIP = c.ip;
    d.status = c.status;
    // Only this case sets health explicitly; "plain" is served too, so an unset health does not
    // block a route.
    if (c.slug == "healthy") d.health = "healthy";
    testsupport::insertDeployment(sql(), d);
  }
  auto routes = byHost(feed());
  for (const Case& c : cases) EXPECT_EQ(routes.count(host(c.slug)), c.served ? 1u : 0u) << c.slug;
  // Ordered by application slug.
  Json list = feed();
  // Exactly the three served cases; slug order gives healthy, plain, s3-app.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["host"], host("healthy"));
  EXPECT_EQ(list[1]["host"], host("plain"));
  EXPECT_EQ(list[2]["host"], host("s3-app"));
}

TEST_F(GatewayRoutes, ClusterCredentialsSeeTheirClusterOnly) {
  const std::string east = testsupport::insertCluster(sql(), "east");
  testsupport::insertGatewayCredential(sql(), kDefaultCluster, "gw-cred-default-0001");
  testsupport::insertGatewayCredential(sql(), east, "gw-cred-east-0001");
  const std::string home = testsupport::insertApp(sql(), owner_.id, {.slug = "home"});
  // home has no cluster given; the default-cluster credential sees it, while away lives only in
  // east.
  const std::string away = testsupport::insertApp(sql(), owner_.id, {.slug = "away", .clusterID = east});
  testsupport::insertDeployment(sql(), running(home, "10.2.0.1"));
  testsupport::insertDeployment(sql(), running(away, "10.3.0.1"));

  auto global = byHost(feed());
  EXPECT_EQ(global.size(), 2u);
  auto local = byHost(feed("gw-cred-default-0001"));
  EXPECT_EQ(local.size(), 1u);
  EXPECT_EQ(local.count(host("home")), 1u);
  auto remote = byHost(feed("gw-cred-east-0001"));
  EXPECT_EQ(remote.size(), 1u);
  EXPECT_EQ(remote.count(host("away")), 1u);

  // An unknown token and an empty one are both refused with 401 and the error "unauthorized".
  for (const char* token : {"wrong", ""}) {
    HttpResult res = httpRequest("GET", stack_->internal("/v1/gateway/routes"), bearer(token));
    EXPECT_EQ(res.status, 401) << token;
    EXPECT_EQ(testsupport::errorOf(res), "unauthorized");
  }
  // Revokes every credential; a revoked one is refused like an unknown one.
  sql().rows("UPDATE gateway_credentials SET revoked_at = now()");
  EXPECT_EQ(httpRequest("GET", stack_->internal("/v1/gateway/routes"), bearer("gw-cred-east-0001")).status, 401);
}

TEST_F(GatewayRoutes, PoolRoutes) {
  const std::string east = testsupport::insertCluster(sql(), "east");
  testsupport::insertGatewayCredential(sql(), kDefaultCluster, "gw-cred-default-0002");
  const std::string s3app = testsupport::insertApp(sql(), owner_.id, {.slug = "s3-pool", .flag = "is_s3_pool"});
  const std::string regApp =
      testsupport::insertApp(sql(), owner_.id, {.slug = "registry-pool", .flag = "is_registry_pool"});
  // Pool deployments carry no address of their own here, so they give no
  // application route.
  auto poolDeployment = [&](const std::string& app, const std::optional<std::string>& cluster) {
    DeploymentSpec d = running(app, "");
    d.vmIP.reset();
    d.clusterID = cluster;
    return testsupport::insertDeployment(sql(), d);
  };
  // The three S3 pools share this cluster key, forming one pool cluster.
  const std::string key = "cccccccc-0000-4000-8000-000000000003";

  // A pool cluster whose oldest member runs in another cluster: only the
  // global token is given it.
  insertS3Pool("s3-a", poolDeployment(s3app, east), "10.4.0.1", key, 300);
  insertS3Pool("s3-b", poolDeployment(s3app, std::nullopt), "10.4.0.2", key, 200);
  // Running without an address: neither chosen nor a member.
  insertS3Pool("s3-c", poolDeployment(s3app, std::nullopt), std::nullopt, key, 400);
  insertRegistryPool("reg-a", poolDeployment(regApp, std::nullopt), std::nullopt, 300);

  auto global = byHost(feed());
  ASSERT_EQ(global.count("s3.apps.test"), 1u) << feed();
  // Pool routes use port 3900 for S3 and carry empty tenant_id and app_id, being platform routes
  // rather than tenant applications.
  EXPECT_EQ(global["s3.apps.test"].dump(), Json({{"host", "s3.apps.test"},
                                                                    {"upstream", "10.4.0.1:3900"},
                                                                    {"upstreams", {"10.4.0.1:3900", "10.4.0.2:3900"}},
                                                                    {"tenant_id", ""},
                                                                    {"app_id", ""}})
                                               .dump());
  EXPECT_EQ(global.count("registry.apps.test"), 0u) << "a registry pool without an address";
  auto local = byHost(feed("gw-cred-default-0002"));
  // The member running here is chosen, and its pool cluster comes with it,
  // the older member first.
  ASSERT_EQ(local.count("s3.apps.test"), 1u);
  // The default credential picks s3-b, the member in its cluster, but the upstreams still list the
  // whole keyed group in age order.
  EXPECT_EQ(local["s3.apps.test"]["upstreams"], Json({"10.4.0.1:3900", "10.4.0.2:3900"}));

  // A lone pool in another cluster is not the local gateway's at all.
  sql().rows("UPDATE s3_pools SET cluster_key = NULL");
  // With the key cleared and s3-b degraded, the only running addressed pool is s3-a in east, so
  // the default cluster gets no S3 route.
  sql().rows("UPDATE s3_pools SET status = 'degraded' WHERE slug = 's3-b'");
  local = byHost(feed("gw-cred-default-0002"));
  EXPECT_EQ(local.count("s3.apps.test"), 0u);
  global = byHost(feed());
  ASSERT_EQ(global.count("s3.apps.test"), 1u);
  EXPECT_EQ(global["s3.apps.test"]["upstreams"], Json({"10.4.0.1:3900"}));

  // The registry route uses port 5050 and appears once a running pool has an address.
  insertRegistryPool("reg-b", poolDeployment(regApp, std::nullopt), "10.5.0.1", 100);
  global = byHost(feed());
  ASSERT_EQ(global.count("registry.apps.test"), 1u);
  EXPECT_EQ(global["registry.apps.test"]["upstreams"], Json({"10.5.0.1:5050"}));
  EXPECT_EQ(global["registry.apps.test"]["upstream"], "10.5.0.1:5050");
  // The platform routes come after the applications'.
  Json list = feed();
  // The registry route is last, after the tenant and S3 routes.
  EXPECT_EQ(list.back()["host"], "registry.apps.test");
}

}  // namespace
}  // namespace quorvel
