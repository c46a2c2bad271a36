// Deletion and the gateway and agent feeds of managed services seen from
// outside: what a gateway and a booting VM's agent receive, the backup
// callbacks, and what a deletion stops, against the real binary with nodes
// played by fake agents.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tests/api/services/service_stack.h"
#include "tests/support/deploy_fixtures.h"

namespace quorvel {
namespace {

using testservices::FakeAgent;
using testservices::HttpResult;
using testservices::kGatewayToken;
using testservices::ServiceStack;
using testservices::SqlWorker;
using testsupport::errorOf;

// The feed's entries by slug.
std::map<std::string, nlohmann::json> bySlug(const HttpResult& res) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& e : res.json()) out[e.value("slug", "")] = e;
  return out;
}

std::string passwordOf(ServiceStack& s, const std::string& id) {
  const std::string conn = s.call("GET", "/v1/databases/" + id).json().value("connection_string", "");
  std::smatch m;
  if (!std::regex_search(conn, m, std::regex("^postgres://[^:]+:([0-9a-f]+)@"))) return "";
  return m[1];
}

// Which rows the gateway's database feed serves, to which token, and what happens to a row whose
// stored password cannot be opened.
TEST(ServiceFeedsBlackbox, GatewayDatabaseFeed) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  HttpResult res = s.internal("GET", "/v1/gateway/databases", kGatewayToken);
  EXPECT_EQ(res.status, 200);
  // With no service running, the feed is still an empty JSON array with a trailing newline, not an
  // empty body.
  EXPECT_EQ(res.body, "[]\n");
  // std::string() sends no token at all; both the missing and the wrong token must be refused the
  // same way.
  for (const std::string& token : {std::string(), std::string("wrong")}) {
    res = s.internal("GET", "/v1/gateway/databases", token);
    EXPECT_EQ(res.status, 401) << token;
    EXPECT_EQ(errorOf(res), "unauthorized") << token;
  }

  const std::string orders = s.database("orders");
  s.up("databases", orders, "10.240.0.5");
  const std::string billing = s.database("billing");
  s.up("databases", billing, "10.240.0.6");
  // Created but never brought up, so it has no address.
  const std::string idle = s.database("idle");
  // Running without an address is not served either.
  s.sql->query("UPDATE databases SET status = 'running' WHERE id = $1", {idle});

  res = s.internal("GET", "/v1/gateway/databases", kGatewayToken);
  ASSERT_EQ(res.status, 200) << res.body;
  auto feed = bySlug(res);
  // Two entries: the running "idle" row with no address is left out.
  ASSERT_EQ(feed.size(), 2u) << res.body;
  EXPECT_EQ(feed["orders"], (nlohmann::json{{"id", orders},
                                            {"slug", "orders"},
                                            {"db_user", "quorvel"},
                                            {"password", passwordOf(s, orders)},
                                            {"db_name", "orders"},
                                            {"vm_ip", "10.240.0.5"},
                                            {"tenant_slug", "acme"}}));
  EXPECT_EQ(feed["billing"].value("password", ""), passwordOf(s, billing));
  // passwordOf accepts only hex digits, so together with the equality above this pins the password
  // to 48 hex characters.
  EXPECT_EQ(feed["orders"].value("password", "").size(), 48u);

  // A per-cluster credential sees its own cluster only.
  const std::string cluster = s.sql->insertCluster("east");
  // The cluster credential is written straight into the API's database, beside the process under
  // test.
  testsupport::Sql fixtures(s.api.databaseURL());
  testsupport::insertGatewayCredential(fixtures, cluster, "east-gateway-credential");
  // Billing moves to the east cluster. The global token must still see both rows, while the east
  // credential sees billing alone.
  s.sql->query("UPDATE databases SET cluster_id = $1 WHERE id = $2", {cluster, billing});
  res = s.internal("GET", "/v1/gateway/databases", "east-gateway-credential");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(bySlug(res).size(), 1u);
  EXPECT_EQ(bySlug(res).count("billing"), 1u) << res.body;
  EXPECT_EQ(bySlug(s.internal("GET", "/v1/gateway/databases", kGatewayToken)).size(), 2u);

  // A password that cannot be opened drops its row, and is recorded.
  s.sql->query("UPDATE databases SET db_password = 'quov1:' || kek_id || ':AAAA' WHERE id = $1", {orders});
  res = s.internal("GET", "/v1/gateway/databases", kGatewayToken);
  ASSERT_EQ(res.status, 200) << res.body;
  feed = bySlug(res);
  EXPECT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed.count("billing"), 1u);
  // The failure is recorded once as an event naming the row's id and table, with no tenant
  // attached.
  EXPECT_EQ(s.sql->value("SELECT payload->>'id' FROM events WHERE type = 'secret_unwrap_failed' "
                         "AND payload->>'table' = 'databases' AND tenant_id IS NULL"),
            orders);
  // Plain passwords never reach the log.
  const std::string plain = feed["billing"].value("password", "");
  // Searches every line the API process wrote to stdout for billing's password, which the feed has
  // just returned in plain form.
  for (const std::string& line : s.api.process().stdoutLines()) EXPECT_EQ(line.find(plain), std::string::npos) << line;
}

// A stored password that cannot be opened refuses each request that needs
// it with its service's own 500, before anything is made of it.
TEST(ServiceFeedsBlackbox, UnopenablePasswordRefusesItsReaders) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  const std::string orders = s.database("orders");
  s.up("databases", orders, "10.240.0.5");
  const std::string sessions = s.cache("sessions", "standalone");
  s.up("caches", sessions, "10.240.1.5");
  // Both the database's and the cache's stored secret are made unopenable.
  s.sql->query("UPDATE databases SET db_password = 'quov1:' || kek_id || ':AAAA' WHERE id = $1", {orders});
  s.sql->query("UPDATE caches SET password = 'quov1:' || kek_id || ':AAAA' WHERE id = $1", {sessions});

  struct Case {
    std::string method, path, error;
  };
  // Each route reads the credential: fetching the database, adding a replica, and the two
  // on-demand backups. Each answers with its own service's message rather than a generic one.
  const Case cases[] = {
      {"GET", "/v1/databases/" + orders, "cannot access database credentials"},
      {"POST", "/v1/databases/" + orders + "/replicas", "cannot access database credentials"},
      {"POST", "/v1/databases/" + orders + "/backup", "cannot access database credentials"},
      {"POST", "/v1/caches/" + sessions + "/backup", "cannot access cache credentials"},
  };
  for (const Case& c : cases) {
    HttpResult res = s.call(c.method, c.path);
    EXPECT_EQ(res.status, 500) << c.method << " " << c.path << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.method << " " << c.path;
  }
  // The refused replica left no row behind.
  EXPECT_EQ(s.count("SELECT count(*) FROM databases"), 1);
}

// The gateway's backup-done callback stamps the database, accepts ids that match no row, rejects
// malformed ids, and takes only the global token.
TEST(ServiceFeedsBlackbox, BackupDoneCallback) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  const std::string orders = s.database("orders");
  HttpResult res = s.internal("POST", "/v1/gateway/databases/" + orders + "/backup", kGatewayToken);
  EXPECT_EQ(res.status, 200);
  // The body's "true" is a JSON string, not a boolean.
  EXPECT_EQ(res.body, "{\"ok\":\"true\"}\n");
  // updated_at must equal the new last_backup_at, so both are set in the same write.
  EXPECT_EQ(s.sql->value("SELECT last_backup_at > now() - interval '1 minute' AND updated_at = last_backup_at "
                         "FROM databases WHERE id = $1",
                         {orders}),
            "t");
  // An id with no row is answered like a known one.
  res = s.internal("POST", "/v1/gateway/databases/9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d/backup", kGatewayToken);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":\"true\"}\n");
  res = s.internal("POST", "/v1/gateway/databases/x/backup", kGatewayToken);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "invalid database id");
  // The callbacks take the global token only.
  const std::string cluster = s.sql->insertCluster("east");
  testsupport::Sql fixtures(s.api.databaseURL());
  testsupport::insertGatewayCredential(fixtures, cluster, "east-gateway-credential");
  // A per-cluster credential that reads the feeds is refused here.
  EXPECT_EQ(s.internal("POST", "/v1/gateway/databases/" + orders + "/backup", "east-gateway-credential").status, 401);
}

// A deployment of a tenant application whose boot_vm task the agent has
// claimed; the application in the given project (the default one when
// empty).
std::string bootingApp(ServiceStack& s, FakeAgent& agent, const std::string& tenantID, const std::string& slug,
                       const std::string& projectID = "") {
  // The application goes into the tenant's default project unless projectID moves it.
  const std::string app = s.sql->insertApp(tenantID, slug);
  if (!projectID.empty()) {
    s.sql->query("UPDATE apps SET project_id = $1 WHERE id = $2", {projectID, app});
  }
  const std::string deployment = s.sql->insertDeployment(app);
  // The agent claims the next task, so any task still pending on that node would be returned
  // instead and fail the check below. DeletingADatabase clears pending tasks before calling this
  // for that reason.
  const std::string task = s.sql->scheduleDeployment(deployment, agent.nodeID());
  nlohmann::json claimed = agent.pollTask();
  EXPECT_EQ(claimed.value("task_id", ""), task) << claimed.dump();
  return deployment;
}

// What a booting VM's agent is told about the tenant's database: only its own node, project and
// tenant get an answer, and only from a running primary.
TEST(ServiceFeedsBlackbox, AgentDatabaseFeed) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  const std::string orders = s.database("orders");
  s.up("databases", orders, "10.240.0.5");
  FakeAgent& booter = *s.agents[0];
  FakeAgent& bystander = *s.agents[1];
  const std::string web = bootingApp(s, booter, s.tenant.id, "web");
  // Both ids travel in the query string. Which node is asking comes from the agent making the
  // call.
  auto feed = [&](FakeAgent& agent, const std::string& tenantID, const std::string& deploymentID) {
    return agent.call("GET", "/agent/databases?tenant_id=" + tenantID + "&deployment_id=" + deploymentID);
  };

  HttpResult res = feed(booter, s.tenant.id, web);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string password = passwordOf(s, orders);
  // The url uses the service host name, while db_ip carries the VM address separately.
  const std::string url = "postgres://quorvel:" + password + "@db-orders-acme.svc.test:5432/orders";
  EXPECT_EQ(res.json(),
            (nlohmann::json{{"db_host", "db-orders-acme.svc.test"}, {"db_ip", "10.240.0.5"}, {"url", url}}));

  // A second project in the default cluster. An app there gets nothing, so the feed is scoped by
  // project as well as by tenant.
  const std::string project = s.sql->value(
      "INSERT INTO projects (id, tenant_id, slug, name, cluster_id) VALUES (gen_random_uuid(), $1, 'side', 'Side', "
      "$2) RETURNING id",
      {s.tenant.id, SqlWorker::kDefaultCluster});
  const std::string sideApp = bootingApp(s, booter, s.tenant.id, "side-web", project);
  const std::string strangerApp = bootingApp(s, booter, s.stranger.id, "their-web");
  // Each of these answers 204 with an empty body rather than an error, so the caller cannot tell a
  // mismatch from having no database.
  const struct {
    const char* name;
    FakeAgent* agent;
    std::string tenant, deployment;
  } nothing[] = {
      {"another node", &bystander, s.tenant.id, web},
      {"another project", &booter, s.tenant.id, sideApp},
      {"another tenant's deployment", &booter, s.tenant.id, strangerApp},
      {"another tenant", &booter, s.stranger.id, strangerApp},
      {"unknown deployment", &booter, s.tenant.id, "9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d"},
  };
  for (const auto& c : nothing) {
    res = feed(*c.agent, c.tenant, c.deployment);
    EXPECT_EQ(res.status, 204) << c.name << ": " << res.body;
    EXPECT_EQ(res.body, "") << c.name;
  }
  // Malformed ids are reported as missing: "tenant_id=x" gets the same error as no tenant_id at
  // all.
  const struct {
    std::string query, error;
  } refused[] = {
      {"deployment_id=" + web, "tenant_id required"},
      {"tenant_id=x&deployment_id=" + web, "tenant_id required"},
      {"tenant_id=" + s.tenant.id, "deployment_id required"},
      {"tenant_id=" + s.tenant.id + "&deployment_id=x", "deployment_id required"},
  };
  for (const auto& c : refused) {
    res = booter.call("GET", "/agent/databases?" + c.query);
    EXPECT_EQ(res.status, 400) << c.query;
    EXPECT_EQ(errorOf(res), c.error) << c.query;
  }
  // Without the agent's credential the request is refused before its parameters are checked.
  EXPECT_EQ(s.internal("GET", "/agent/databases?tenant_id=" + s.tenant.id + "&deployment_id=" + web, "").status, 401);

  // Of two running primaries the older one; replicas never.
  const std::string billing = s.database("billing");
  s.up("databases", billing, "10.240.0.6");
  EXPECT_EQ(feed(booter, s.tenant.id, web).json().value("db_ip", ""), "10.240.0.5");
  // Pushing orders' created_at an hour ahead makes billing the older primary, so billing's address
  // is served instead.
  s.sql->query("UPDATE databases SET created_at = now() + interval '1 hour' WHERE id = $1", {orders});
  EXPECT_EQ(feed(booter, s.tenant.id, web).json().value("db_ip", ""), "10.240.0.6");
  // Each row made a replica of the other leaves no primary, and so 204.
  s.sql->query("UPDATE databases SET replica_of = $1 WHERE id = $2", {orders, billing});
  s.sql->query("UPDATE databases SET replica_of = $1 WHERE id = $2", {billing, orders});
  EXPECT_EQ(feed(booter, s.tenant.id, web).status, 204);
  s.sql->query("UPDATE databases SET replica_of = NULL");

  // A password that cannot be opened fails the answer.
  s.sql->query("UPDATE databases SET db_password = 'quov1:' || kek_id || ':AAAA'");
  res = feed(booter, s.tenant.id, web);
  EXPECT_EQ(res.status, 500);
  // Unlike the routes above, this answer is the generic message and not a database-specific one.
  EXPECT_EQ(errorOf(res), "internal error");
}

// What deleting a database stops and queues, that repeating the deletion queues again, and that a
// boot finishing after the deletion cannot revive it.
TEST(ServiceFeedsBlackbox, DeletingADatabase) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  const std::string orders = s.database("orders");
  const std::string ordersDeployment = s.up("databases", orders, "10.240.0.5");
  const std::string app = s.sql->value("SELECT app_id FROM databases WHERE id = $1", {orders});
  const std::string volume = s.sql->value("SELECT volume_id FROM databases WHERE id = $1", {orders});
  const std::string volumeNode = s.holderOf("databases", orders).nodeID();
  // A replacement on its way up, and an old deployment already stopped.
  SqlWorker::DeploymentRow pending;
  pending.volumeID = volume;
  pending.replacementOf = ordersDeployment;
  const std::string replacement = s.sql->insertDeployment(app, pending);
  const std::string stopped = s.sql->insertDeployment(app, "stopped");

  // A stranger's request for an existing database gets the same 404 as an unknown id.
  const struct {
    std::string path;
    testservices::Tenant* tenant;
    int status;
    std::string error;
  } refused[] = {
      {"/v1/databases/x", &s.tenant, 400, "invalid database id"},
      {"/v1/databases/9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d", &s.tenant, 404, "database not found"},
      {"/v1/databases/" + orders, &s.stranger, 404, "database not found"},
  };
  for (const auto& c : refused) {
    HttpResult res = s.api.call(*c.tenant, "DELETE", c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    EXPECT_EQ(errorOf(res), c.error) << c.path;
  }
  // None of the refused requests touched the row.
  EXPECT_EQ(s.sql->value("SELECT status FROM databases WHERE id = $1", {orders}), "running");

  HttpResult res = s.call("DELETE", "/v1/databases/" + orders);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  // The 204 here carries no content type at all, unlike the cache deletion below.
  EXPECT_EQ(res.header("content-type"), "");
  EXPECT_EQ(s.sql->value("SELECT status FROM databases WHERE id = $1", {orders}), "deleted");
  EXPECT_EQ(s.sql->value("SELECT status FROM volumes WHERE id = $1", {volume}), "deleted");
  // Both live deployments go to stopping; the already-stopped one is left as it was.
  for (const std::string& d : {ordersDeployment, replacement}) {
    EXPECT_EQ(s.sql->value("SELECT status FROM deployments WHERE id = $1", {d}), "stopping") << d;
  }
  EXPECT_EQ(s.sql->value("SELECT status FROM deployments WHERE id = $1", {stopped}), "stopped");
  // The volume task is queued on the node holding the volume. It names the deployment only in its
  // payload, with the task's own deployment_id left NULL.
  const std::string deleteTasks =
      "SELECT payload::text FROM tasks WHERE type = 'delete_volume' AND node_id = $1 AND deployment_id IS NULL";
  ASSERT_EQ(s.api.column(deleteTasks, {volumeNode}).size(), 1u);
  // The payload names the original deployment, not the replacement.
  EXPECT_EQ(nlohmann::json::parse(s.api.column(deleteTasks, {volumeNode})[0]),
            (nlohmann::json{{"volume_id", volume}, {"deployment_id", ordersDeployment}}));
  EXPECT_EQ(s.internal("GET", "/v1/gateway/databases", kGatewayToken).body, "[]\n");

  // Again: stopping again, a second removal.
  s.sql->query("UPDATE deployments SET status = 'stopped' WHERE id = $1", {ordersDeployment});
  EXPECT_EQ(s.call("DELETE", "/v1/databases/" + orders).status, 204);
  EXPECT_EQ(s.sql->value("SELECT status FROM deployments WHERE id = $1", {ordersDeployment}), "stopping");
  EXPECT_EQ(s.api.column(deleteTasks, {volumeNode}).size(), 2u);

  // Never deployed: the volume alone.
  const std::string idle = s.database("idle");
  const std::string idleVolume = s.sql->value("SELECT volume_id FROM databases WHERE id = $1", {idle});
  const std::string idleNode = s.holderOf("databases", idle).nodeID();
  EXPECT_EQ(s.call("DELETE", "/v1/databases/" + idle).status, 204);
  // A database that was never deployed queues a task naming only its volume.
  EXPECT_EQ(nlohmann::json::parse(s.sql->value("SELECT payload::text FROM tasks WHERE type = 'delete_volume' "
                                               "AND payload->>'volume_id' = $1 AND node_id = $2",
                                               {idleVolume, idleNode})),
            (nlohmann::json{{"volume_id", idleVolume}}));

  // A boot reported after the deletion does not bring the database back.
  // (The agent has done what was queued so far.)
  s.sql->query("UPDATE tasks SET status = 'succeeded' WHERE status = 'pending'");
  const std::string late = s.database("late");
  FakeAgent& lateHost = s.holderOf("databases", late);
  testsupport::readyServiceVolume(lateHost, *s.sql, "databases", late);
  // The boot is started before the DELETE and finished after it, so its ready report arrives for a
  // deleted row.
  const testsupport::ServiceBoot boot = testsupport::startServiceBoot(lateHost, *s.sql, "databases", late);
  EXPECT_EQ(s.call("DELETE", "/v1/databases/" + late).status, 204);
  testsupport::finishServiceBoot(lateHost, boot, "10.240.0.7");
  // Still deleted, and no address was recorded.
  EXPECT_EQ(s.sql->value("SELECT status || ' ' || COALESCE(vm_ip, '') FROM databases WHERE id = $1", {late}),
            "deleted ");
  EXPECT_EQ(s.sql->value("SELECT status FROM deployments WHERE id = $1", {boot.deploymentID}), "stopping");
  EXPECT_EQ(s.internal("GET", "/v1/gateway/databases", kGatewayToken).body, "[]\n");
  // Cleared again, for bootingApp's claim check.
  s.sql->query("UPDATE tasks SET status = 'succeeded' WHERE status = 'pending'");
  const std::string web = bootingApp(s, lateHost, s.tenant.id, "web");
  // The deleted database is not handed to a new app on the same node.
  EXPECT_EQ(lateHost.call("GET", "/agent/databases?tenant_id=" + s.tenant.id + "&deployment_id=" + web).status, 204);
}

// The cache counterparts: gateway feed, cluster scoping, agent feed, backup callback and deletion.
TEST(ServiceFeedsBlackbox, CacheFeedsCallbackAndDeletion) {
  ServiceStack s;
  ASSERT_TRUE(s.api.ok());
  HttpResult res = s.internal("GET", "/v1/gateway/caches", kGatewayToken);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]\n");
  EXPECT_EQ(s.internal("GET", "/v1/gateway/caches", "").status, 401);

  const std::string x = s.cache("x", "standalone");
  const std::string xDeployment = s.up("caches", x, "10.240.1.5");
  const std::string y = s.cache("y", "standalone");
  s.up("caches", y, "10.240.1.6");
  // A running cache without a stable port is served with port null.
  s.sql->query("UPDATE caches SET port = NULL WHERE id = $1", {y});
  res = s.internal("GET", "/v1/gateway/caches", kGatewayToken);
  ASSERT_EQ(res.status, 200) << res.body;
  auto feed = bySlug(res);
  ASSERT_EQ(feed.size(), 2u) << res.body;
  // s.count reads the port as a number, matching the JSON integer in the feed.
  const long long xPort = s.count("SELECT port FROM caches WHERE id = $1", {x});
  EXPECT_EQ(feed["x"], (nlohmann::json{{"id", x},
                                       {"slug", "x"},
                                       {"password", s.cachePassword(x)},
                                       {"vm_ip", "10.240.1.5"},
                                       {"port", xPort},
                                       {"tenant_slug", "acme"}}));
  EXPECT_TRUE(feed["y"]["port"].is_null());
  EXPECT_EQ(feed["x"].value("password", "").size(), 48u);

  const std::string cluster = s.sql->insertCluster("east");
  testsupport::Sql fixtures(s.api.databaseURL());
  testsupport::insertGatewayCredential(fixtures, cluster, "east-gateway-credential");
  s.sql->query("UPDATE caches SET cluster_id = $1 WHERE id = $2", {cluster, y});
  res = s.internal("GET", "/v1/gateway/caches", "east-gateway-credential");
  EXPECT_EQ(bySlug(res).size(), 1u);
  EXPECT_EQ(bySlug(res).count("y"), 1u) << res.body;

  // The agent feed: plain redis on the guest port, TLS or not.
  FakeAgent& booter = *s.agents[0];
  const std::string web = bootingApp(s, booter, s.tenant.id, "web");
  // Turning TLS on changes nothing in the agent's answer: the url stays plain redis on port 6379.
  s.sql->query("UPDATE caches SET tls_enabled = true WHERE id = $1", {x});
  res = booter.call("GET", "/agent/caches?tenant_id=" + s.tenant.id + "&deployment_id=" + web);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (nlohmann::json{{"cache_host", "cache-x-acme.svc.test"},
                                        {"cache_ip", "10.240.1.5"},
                                        {"url", "redis://:" + s.cachePassword(x) + "@cache-x-acme.svc.test:6379/0"}}));
  // The second agent is not the node booting the deployment, so it gets no answer.
  EXPECT_EQ(s.agents[1]->call("GET", "/agent/caches?tenant_id=" + s.tenant.id + "&deployment_id=" + web).status, 204);
  res = booter.call("GET", "/agent/caches?tenant_id=" + s.tenant.id);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "deployment_id required");
  res = booter.call("GET", "/agent/caches?deployment_id=" + web);
  EXPECT_EQ(errorOf(res), "tenant_id required");

  // Backup-done.
  res = s.internal("POST", "/v1/gateway/caches/" + x + "/backup", kGatewayToken);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":\"true\"}\n");
  EXPECT_EQ(s.sql->value("SELECT last_backup_at IS NOT NULL FROM caches WHERE id = $1", {x}), "t");
  // An unknown cache id is still acknowledged, as with databases.
  EXPECT_EQ(s.internal("POST", "/v1/gateway/caches/9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d/backup", kGatewayToken).status,
            200);
  res = s.internal("POST", "/v1/gateway/caches/x/backup", kGatewayToken);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "invalid cache id");

  // Deletion answers with the JSON content type and leaves the feeds.
  res = s.api.call(s.stranger, "DELETE", "/v1/caches/" + x);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(errorOf(res), "cache not found");
  EXPECT_EQ(errorOf(s.call("DELETE", "/v1/caches/x")), "invalid cache id");
  res = s.call("DELETE", "/v1/caches/" + x);
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(res.body, "");
  // Unlike the database deletion, this 204 does carry the JSON content type.
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(s.sql->value("SELECT c.status || ' ' || v.status FROM caches c JOIN volumes v ON v.id = c.volume_id "
                         "WHERE c.id = $1",
                         {x}),
            "deleted deleted");
  EXPECT_EQ(s.sql->value("SELECT status FROM deployments WHERE id = $1", {xDeployment}), "stopping");
  const std::string volume = s.sql->value("SELECT volume_id FROM caches WHERE id = $1", {x});
  // This is the only delete_volume task in this test's database, so the query needs no filter.
  EXPECT_EQ(nlohmann::json::parse(s.sql->value("SELECT payload::text FROM tasks WHERE type = 'delete_volume'")),
            (nlohmann::json{{"volume_id", volume}, {"deployment_id", xDeployment}}));
  EXPECT_EQ(bySlug(s.internal("GET", "/v1/gateway/caches", kGatewayToken)).count("x"), 0u);
  // The other running cache is the one handed out now.
  res = booter.call("GET", "/agent/caches?tenant_id=" + s.tenant.id + "&deployment_id=" + web);
  EXPECT_EQ(res.json().value("cache_ip", ""), "10.240.1.6") << res.body;
}

}  // namespace
}  // namespace quorvel
