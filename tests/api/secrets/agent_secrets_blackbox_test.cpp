// The node-agent secrets feed seen from outside: nodes registered by fake
// agents, the application, deployment and boot task written as the worker
// program writes them, values served from a FakeBao, against the real
// binary.
#include <gtest/gtest.h>

#include "tests/api/secrets/secrets_fixture.h"

namespace quorvel {
namespace {

using testsupport::FakeAgent;
using testsupport::FakeBao;
using testsupport::HttpResult;
using testsupport::SecretsStack;
using Tenant = testsupport::TenantAPIServer::Tenant;

constexpr const char* kRefs =
    R"([{"slug":"db-pass","env":"DB_PASS"},{"slug":"","env":"X"},{"slug":"missing","env":"M"},)"
    R"({"slug":"api","env":"DB_PASS"}])";

struct FeedStack {
  FeedStack() : s(2) {
    if (!s.ok()) return;
    t = s.api.createTenant("acme");
    for (const auto& [slug, value] : std::vector<std::pair<std::string, std::string>>{
             {"db-pass", "value-of-db-pass"}, {"api", "value-of-api"}}) {
      HttpResult res = s.api.call(t, "POST", "/v1/secrets", nlohmann::json{{"slug", slug}, {"value", value}}.dump());
      EXPECT_EQ(res.status, 201) << res.body;
    }
    n1 = s.agents[0].get();
    n2 = s.agents[1].get();
  }

  // An application of the tenant with the references, and a deployment
  // whose boot_vm task the node holds in the given status; the deployment.
  std::string bootingApp(const std::string& slug, const std::string& refs, FakeAgent& node,
                         const std::string& taskStatus = "claimed", const std::string& project = "") {
    const std::string app = s.sql->insertApp(t.id, slug);
    s.sql->query("UPDATE apps SET secrets = $2::jsonb WHERE id = $1", {app, refs});
    if (!project.empty()) s.sql->query("UPDATE apps SET project_id = $2 WHERE id = $1", {app, project});
    const std::string deployment = s.sql->insertDeployment(app, "scheduled", node.nodeID());
    const std::string task = s.sql->insertTask(node.nodeID(), "boot_vm", "{}", deployment);
    s.sql->query("UPDATE tasks SET status = $2 WHERE id = $1", {task, taskStatus});
    return deployment;
  }

  HttpResult feed(FakeAgent& node, const std::string& tenantID, const std::string& deploymentID) {
    return node.call("GET", "/agent/secrets?tenant_id=" + tenantID + "&deployment_id=" + deploymentID);
  }

  SecretsStack s;
  Tenant t;
  FakeAgent* n1 = nullptr;
  FakeAgent* n2 = nullptr;
};

TEST(AgentSecretsBlackbox, ServesOnlyTheBootingNode) {
  FeedStack f;
  ASSERT_TRUE(f.s.ok());
  const std::string deployment = f.bootingApp("web", kRefs, *f.n1);

  // The later reference to a variable wins; the empty and unknown ones are left out.
  HttpResult res = f.feed(*f.n1, f.t.id, deployment);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (nlohmann::json{{"DB_PASS", "value-of-api"}}));

  const std::string other = f.s.sql->insertTenant("other");
  const std::string pending = f.bootingApp("queued", kRefs, *f.n1, "pending");
  const std::string project = f.s.sql->value(
      "INSERT INTO projects (id, tenant_id, slug, name) VALUES (gen_random_uuid(), $1, 'side', 'Side') RETURNING id",
      {f.t.id});
  const std::string elsewhere = f.bootingApp("side-app", kRefs, *f.n1, "running", project);
  const std::string noRefs = f.bootingApp("plain", "[]", *f.n1);
  const std::string notJSONList = f.bootingApp("odd", R"({"slug":"api","env":"A"})", *f.n1);
  const std::string deadRefs = f.bootingApp("dead", R"([{"slug":"missing","env":"M"}])", *f.n1);

  struct Case {
    const char* name;
    FakeAgent* node;
    std::string tenant;
    std::string deployment;
    int status;
    std::string error;
  };
  const std::size_t before = f.s.bao->requests().size();
  for (const Case& c : std::vector<Case>{
           {"another node", f.n2, f.t.id, deployment, 204, ""},
           {"boot still pending", f.n1, f.t.id, pending, 204, ""},
           {"another tenant", f.n1, other, deployment, 204, ""},
           {"another project", f.n1, f.t.id, elsewhere, 204, ""},
           {"no references", f.n1, f.t.id, noRefs, 204, ""},
           {"references not a list", f.n1, f.t.id, notJSONList, 204, ""},
           {"only references to no secret", f.n1, f.t.id, deadRefs, 204, ""},
           {"bad tenant id", f.n1, "acme", deployment, 400, "tenant_id required"},
           {"bad deployment id", f.n1, f.t.id, "", 400, "deployment_id required"},
       }) {
    SCOPED_TRACE(c.name);
    res = f.feed(*c.node, c.tenant, c.deployment);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.errorText(), c.error);
    if (c.status == 204) {
      EXPECT_EQ(res.body, "");
    }
  }
  EXPECT_EQ(f.s.bao->requests().size(), before) << "a refused feed asked the pool";

  // Once the pending boot is claimed, it is served.
  f.s.sql->query("UPDATE tasks SET status = 'claimed' WHERE deployment_id = $1", {pending});
  EXPECT_EQ(f.feed(*f.n1, f.t.id, pending).status, 200);

  f.s.expectNowhere("value-of-api");
}

TEST(AgentSecretsBlackbox, DeadSecretsLeftOutAndPoolTroubleIsAnError) {
  FeedStack f;
  ASSERT_TRUE(f.s.ok());
  const std::string deployment = f.bootingApp("web", kRefs, *f.n1);
  const nlohmann::json dbPass{{"DB_PASS", "value-of-db-pass"}};

  // A deleted or expired secret's last value never reaches a VM, and its
  // path is not even read.
  struct Case {
    const char* name;
    const char* change;
  };
  for (const Case& c : std::vector<Case>{
           {"deleted", "UPDATE secrets SET status = 'deleted' WHERE slug = 'api'"},
           {"expired", "UPDATE secrets SET status = 'ready', expires_at = now() - interval '1 second'"
                       " WHERE slug = 'api'"},
       }) {
    SCOPED_TRACE(c.name);
    f.s.sql->query(c.change);
    const std::size_t reads = f.s.bao->requestsTo("GET", "/v1/secret/data/acme/api").size();
    HttpResult res = f.feed(*f.n1, f.t.id, deployment);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json(), dbPass);
    EXPECT_EQ(f.s.bao->requestsTo("GET", "/v1/secret/data/acme/api").size(), reads);
  }

  // A live secret the pool has no entry for is left out, the rest served.
  f.s.sql->query(
      "INSERT INTO secrets (id, tenant_id, slug, path, status) VALUES (gen_random_uuid(), $1, 'ghost',"
      " 'secret/acme/ghost', 'ready')",
      {f.t.id});
  const std::string withGhost =
      f.bootingApp("haunted", R"([{"slug":"ghost","env":"G"},{"slug":"db-pass","env":"DB_PASS"}])", *f.n1);
  HttpResult res = f.feed(*f.n1, f.t.id, withGhost);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), dbPass);

  // A pool that cannot answer is not an empty feed: the VM would boot
  // without its secrets.
  f.s.bao->fail("GET", "/v1/secret/data/", FakeBao::Fault::answer(500, "internal"));
  res = f.feed(*f.n1, f.t.id, deployment);
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(res.json(), (nlohmann::json{{"error", "secrets pool is not available right now"}}));
  f.s.bao->clearFaults();
  f.s.bao->setHealth(FakeBao::Health::kSealed);
  res = f.feed(*f.n1, f.t.id, deployment);
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(res.errorText(), "secrets pool is not available right now");
}

}  // namespace
}  // namespace quorvel
