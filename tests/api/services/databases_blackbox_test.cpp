// Managed databases seen from outside: the catalog, creation with its rows,
// event and stable ports, the tenant's views, version and storage changes
// and compute resizes, against the real binary with nodes registered by a
// fake agent.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/blackbox_stack.h"

namespace quorvel {
namespace {

using testsupport::BlackboxStack;
using testsupport::errorOf;
using testsupport::FakeAgent;
using testsupport::HttpResult;
using testsupport::SqlWorker;
using Tenant = BlackboxStack::Tenant;

constexpr const char* kInstallToken = "install-token-for-database-tests";
constexpr const char* kRouteDomain = "dbs.test";
constexpr const char* kMasterKey = BlackboxStack::kMasterKey;

// The server, a tenant and a ready node of the default cluster.
struct Stack : BlackboxStack {
  explicit Stack(std::map<std::string, std::string> extra = {}, const nlohmann::json& capacity = nullptr)
      : BlackboxStack(options(std::move(extra), capacity)) {
    if (!tenants.empty()) tenant = tenants[0];
    if (!agents.empty()) agent = agents[0].get();
  }
  static Options options(std::map<std::string, std::string> extra, const nlohmann::json& capacity) {
    Options o{.env = {{"ROUTE_DOMAIN", kRouteDomain}},
              .tenants = {"acme"},
              .agents = {.count = 1, .hostPrefix = "db-host", .installToken = kInstallToken, .capacity = capacity}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  HttpResult create(const Tenant& t, const nlohmann::json& body) {
    return api.call(t, "POST", "/v1/databases", body.dump());
  }
  HttpResult create(const std::string& slug, int sizeMB = 1024, const std::string& version = "16") {
    return create(tenant, {{"slug", slug}, {"version", version}, {"size_mb", sizeMB}});
  }
  // The id of a database that must be created.
  std::string created(const std::string& slug, int sizeMB = 1024, const std::string& version = "16") {
    HttpResult res = create(slug, sizeMB, version);
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json().value("id", "");
  }
  // Rows of the tables one creation writes.
  long long writtenRows() {
    return count(
        "SELECT (SELECT count(*) FROM apps WHERE is_database) + (SELECT count(*) FROM volumes) + "
        "(SELECT count(*) FROM tasks) + (SELECT count(*) FROM databases)");
  }
  // A running deployment of the database on the agent's node, holding its
  // (ready) volume, as the worker and the boot report leave it.
  std::string running(const std::string& databaseID) {
    const std::string app = api.scalar("SELECT app_id FROM databases WHERE id = $1", {databaseID});
    const std::string volume = api.scalar("SELECT volume_id FROM databases WHERE id = $1", {databaseID});
    api.rows("UPDATE volumes SET status = 'ready' WHERE id = $1", {volume});
    SqlWorker::DeploymentRow row;
    row.status = "running";
    row.nodeID = agent->nodeID();
    row.vmIP = "10.240.0.9";
    row.volumeID = volume;
    const std::string deployment = sql->insertDeployment(app, row);
    api.rows("UPDATE databases SET deployment_id = $1, status = 'running' WHERE id = $2", {deployment, databaseID});
    return deployment;
  }
  long long events(const std::string& type) {
    return count("SELECT count(*) FROM events WHERE type = $1 AND tenant_id = $2", {type, tenant.id});
  }

  FakeAgent* agent = nullptr;
  Tenant tenant;
};

TEST(DatabasesBlackbox, CatalogAndRefusedBodies) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  HttpResult versions = s.api.call(s.tenant, "GET", "/v1/databases/versions");
  EXPECT_EQ(versions.status, 200);
  EXPECT_EQ(versions.body, "{\"versions\":[\"18\",\"17\",\"16\"]}\n");

  const nlohmann::json good = {{"slug", "orders"}, {"version", "16"}, {"size_mb", 1024}};
  auto with = [&](const char* key, const nlohmann::json& value) {
    nlohmann::json body = good;
    body[key] = value;
    return body;
  };
  const struct {
    nlohmann::json body;
    std::string error;
  } cases[] = {
      {with("version", "15"), "unsupported postgres version (catalog: 16, 17, 18)"},
      {with("size_mb", 255), "size_mb must be 256..102400"},
      {with("size_mb", 102401), "size_mb must be 256..102400"},
      {with("tier", "HA"), "tier must be ha|standalone"},
      {with("slug", "Bad_Slug"), "slug must match ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$"},
      {with("slug", "-orders"), "slug must match ^[a-z0-9]([a-z0-9-]*[a-z0-9])?$"},
      {with("colour", "red"), "invalid JSON body"},
      {with("size_mb", 1024.5), "invalid JSON body"},
      // "db-" + slug + "-acme" must fit one 63-byte label.
      {with("slug", std::string(56, 'a')), "slug must be at most 55 characters"},
  };
  for (const auto& c : cases) {
    HttpResult res = s.create(s.tenant, c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
  }
  EXPECT_EQ(s.writtenRows(), 0);

  const std::string someID = "00000000-0000-0000-0000-0000000000aa";
  const std::pair<std::string, std::string> routes[] = {{"GET", "/v1/databases/versions"},
                                                       {"POST", "/v1/databases"},
                                                       {"GET", "/v1/databases"},
                                                       {"GET", "/v1/databases/" + someID},
                                                       {"PATCH", "/v1/databases/" + someID},
                                                       {"POST", "/v1/databases/" + someID + "/resize"}};
  for (const auto& [method, path] : routes) {
    HttpResult res = testsupport::httpRequest(method, s.api.publicURL() + path, {}, good.dump());
    EXPECT_EQ(res.status, 401) << method << " " << path;
    EXPECT_EQ(errorOf(res), "unauthorized") << method << " " << path;
  }

  // Edges of the size range, and an absent or empty tier for "ha".
  EXPECT_EQ(s.create("small", 256).status, 201);
  EXPECT_EQ(s.create("large", 102400).status, 201);
  nlohmann::json standalone = with("slug", "standalone"), emptyTier = with("slug", "emptytier");
  standalone["tier"] = "standalone";
  emptyTier["tier"] = "";
  EXPECT_EQ(s.create(s.tenant, standalone).status, 201);
  EXPECT_EQ(s.create(s.tenant, emptyTier).status, 201);
  EXPECT_EQ(s.api.column("SELECT env->>'QUORVEL_DB_HA' FROM apps WHERE is_database ORDER BY created_at"),
            (std::vector<std::string>{"ha", "ha", "standalone", "ha"}));
}

TEST(DatabasesBlackbox, CreationWritesTheBundleAndAnswersTheRecord) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  HttpResult res = s.create("orders");
  ASSERT_EQ(res.status, 201) << res.body;
  const nlohmann::ordered_json db = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : db.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tenant_id", "app_id", "slug", "version", "image", "size_mb",
                                            "status", "memory_mib", "vcpus", "volume_id", "db_user", "db_name",
                                            "port", "created_at", "updated_at", "connection_string"}));
  EXPECT_EQ(db["tenant_id"], s.tenant.id);
  EXPECT_EQ(db["slug"], "orders");
  EXPECT_EQ(db["version"], "16");
  EXPECT_EQ(db["image"], "docker.io/library/postgres:16");
  EXPECT_EQ(db["size_mb"], 1024);
  EXPECT_EQ(db["status"], "provisioning");
  EXPECT_EQ(db["memory_mib"], 512);
  EXPECT_EQ(db["vcpus"], 2);
  EXPECT_EQ(db["db_user"], "quorvel");
  EXPECT_EQ(db["db_name"], "orders");
  EXPECT_EQ(db["port"], 54320);
  std::smatch m;
  const std::string conn = db["connection_string"];
  ASSERT_TRUE(std::regex_match(conn, m, std::regex("postgres://quorvel:([0-9a-f]{48})@db-orders-acme\\.dbs\\.test:"
                                                   "54320/orders")))
      << conn;
  const std::string password = m[1];
  const std::string id = db["id"];

  // Stored as answered, with the plain password only where the server image
  // reads it.
  auto row = s.api.rows(
      "SELECT d.app_id, d.volume_id, d.db_password, d.kek_id, d.cluster_id, d.created_at = d.updated_at, "
      "a.slug, a.image, a.port, a.is_database, a.env::text, v.status, v.node_id, v.size_mb "
      "FROM databases d JOIN apps a ON a.id = d.app_id JOIN volumes v ON v.id = d.volume_id WHERE d.id = $1",
      {id});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], db["app_id"]);
  EXPECT_EQ(row[0][1], db["volume_id"]);
  EXPECT_EQ(row[0][2], password) << "without a master key the password is stored plain";
  EXPECT_EQ(row[0][3], "");
  EXPECT_EQ(row[0][4], SqlWorker::kDefaultCluster);
  EXPECT_EQ(row[0][6], "db-orders");
  EXPECT_EQ(row[0][7], "docker.io/library/postgres:16");
  EXPECT_EQ(row[0][8], "5432");
  EXPECT_EQ(row[0][9], "t");
  EXPECT_EQ(nlohmann::json::parse(row[0][10]), (nlohmann::json{{"PGDATA", "/data/pgdata"},
                                                               {"POSTGRES_USER", "quorvel"},
                                                               {"POSTGRES_PASSWORD", password},
                                                               {"POSTGRES_DB", "orders"},
                                                               {"QUORVEL_DB_HA", "ha"}}));
  EXPECT_EQ(row[0][11], "provisioning");
  EXPECT_EQ(row[0][12], s.agent->nodeID());
  EXPECT_EQ(row[0][13], "1024");
  auto task = s.api.rows("SELECT node_id, type, status, payload::text, deployment_id FROM tasks");
  ASSERT_EQ(task.size(), 1u);
  EXPECT_EQ(task[0][0], s.agent->nodeID());
  EXPECT_EQ(task[0][1], "create_volume");
  EXPECT_EQ(task[0][2], "pending");
  EXPECT_EQ(nlohmann::json::parse(task[0][3]), (nlohmann::json{{"volume_id", db["volume_id"]}, {"size_mb", 1024}}));
  EXPECT_EQ(task[0][4], "<null>");
  auto event = s.api.column("SELECT payload::text FROM events WHERE type = 'database_created' AND tenant_id = $1",
                            {s.tenant.id});
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(event[0]),
            (nlohmann::json{{"database_id", id}, {"slug", "orders"}, {"version", "16"}, {"port", 54320}}));

  // The password appears in no event and no log record.
  EXPECT_EQ(s.count("SELECT count(*) FROM events WHERE payload::text LIKE $1", {"%" + password + "%"}), 0);
  for (const std::string& line : s.api.process().stdoutLines()) EXPECT_EQ(line.find(password), std::string::npos);
  EXPECT_EQ(s.api.process().stderrText().find(password), std::string::npos);

  // The next port, and the highest one stays taken after its deletion.
  EXPECT_EQ(s.create("second").json()["port"], 54321);
  s.api.rows("UPDATE databases SET status = 'deleted' WHERE slug = 'second'");
  EXPECT_EQ(s.create("third").json()["port"], 54322);

  // The slug is taken; another tenant may use it.
  HttpResult again = s.create("orders");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), "database slug already in use");
  Tenant other = s.api.createTenant("other");
  EXPECT_EQ(s.create(other, {{"slug", "orders"}, {"version", "17"}, {"size_mb", 512}}).status, 201);

  // Without a ready node in the tenant's cluster.
  Tenant lonely = s.api.createTenant("lonely");
  const std::string emptyCluster = s.sql->insertCluster("empty");
  s.api.rows("UPDATE projects SET cluster_id = $1 WHERE tenant_id = $2", {emptyCluster, lonely.id});
  HttpResult noNode = s.create(lonely, {{"slug", "orders"}, {"version", "16"}, {"size_mb", 1024}});
  EXPECT_EQ(noNode.status, 503);
  EXPECT_EQ(errorOf(noNode), "no healthy node available to host the database");
  s.api.rows("UPDATE projects SET cluster_id = NULL WHERE tenant_id = $1", {lonely.id});
  HttpResult noCluster = s.create(lonely, {{"slug", "orders"}, {"version", "16"}, {"size_mb", 1024}});
  EXPECT_EQ(noCluster.status, 409);
  EXPECT_EQ(errorOf(noCluster), "tenant default project has no execution cluster");
}

TEST(DatabasesBlackbox, MasterKeyAndThePortCeiling) {
  Stack s(std::map<std::string, std::string>{{"QUORVEL_MASTER_KEY", kMasterKey}, {"QUORVEL_DB_PORT_BASE", "65535"}});
  ASSERT_TRUE(s.api.ok());
  HttpResult res = s.create("sealed");
  ASSERT_EQ(res.status, 201) << res.body;
  EXPECT_EQ(res.json()["port"], 65535);
  auto row = s.api.rows("SELECT db_password, kek_id, (SELECT env->>'POSTGRES_PASSWORD' FROM apps WHERE slug = "
                        "'db-sealed') FROM databases");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0].rfind("quov1:" + row[0][1] + ":", 0), 0u) << row[0][0];
  EXPECT_EQ(row[0][1].size(), 16u) << "the key id names the master key";
  EXPECT_NE(res.json()["connection_string"].get<std::string>().find(":" + row[0][2] + "@"), std::string::npos);

  // The get answer opens the stored password again.
  HttpResult got = s.api.call(s.tenant, "GET", "/v1/databases/" + res.json()["id"].get<std::string>());
  EXPECT_EQ(got.json()["connection_string"], res.json()["connection_string"]);

  // No port above 65535: nothing is written and the slug stays free.
  const long long before = s.writtenRows();
  HttpResult over = s.create("over");
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(errorOf(over), "internal error");
  EXPECT_EQ(s.writtenRows(), before);
  s.api.rows("UPDATE databases SET port = NULL");
  HttpResult retry = s.create("over");
  EXPECT_EQ(retry.status, 201) << retry.body;
  EXPECT_EQ(retry.json()["port"], 65535);
}

TEST(DatabasesBlackbox, ConcurrentCreationsGetDistinctPorts) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  std::vector<std::future<HttpResult>> calls;
  for (int i = 0; i < 20; ++i) {
    calls.push_back(std::async(std::launch::async, [&s, i] { return s.create("par-" + std::to_string(i)); }));
  }
  std::set<int> ports;
  for (auto& call : calls) {
    HttpResult res = call.get();
    ASSERT_EQ(res.status, 201) << res.body;
    ports.insert(res.json()["port"].get<int>());
  }
  EXPECT_EQ(ports.size(), 20u);
  EXPECT_EQ(*ports.begin(), 54320);
  EXPECT_EQ(*ports.rbegin(), 54339);
}

TEST(DatabasesBlackbox, ReadsStayWithinTheTenant) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  Tenant other = s.api.createTenant("other");
  HttpResult empty = s.api.call(other, "GET", "/v1/databases");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  const std::string first = s.created("first");
  const std::string second = s.created("second");
  HttpResult list = s.api.call(s.tenant, "GET", "/v1/databases");
  ASSERT_EQ(list.status, 200);
  nlohmann::json rows = list.json();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], first) << "oldest first";
  EXPECT_EQ(rows[1]["id"], second);
  EXPECT_FALSE(rows[0].contains("connection_string")) << "the list never carries the password";
  EXPECT_EQ(rows[0]["memory_mib"], 512);

  const struct {
    Tenant who;
    std::string id;
    int status;
    std::string error;
  } cases[] = {
      {other, first, 404, "database not found"},
      {s.tenant, "00000000-0000-0000-0000-0000000000aa", 404, "database not found"},
      {s.tenant, "abc", 400, "invalid database id"},
  };
  for (const auto& c : cases) {
    const std::pair<std::string, std::string> calls[] = {
        {"GET", ""}, {"PATCH", R"({"size_mb":2048})"}, {"POST", R"({"vcpus":2})"}};
    for (const auto& [method, body] : calls) {
      const std::string path = "/v1/databases/" + c.id + (method == "POST" ? "/resize" : "");
      HttpResult res = s.api.call(c.who, method, path, body);
      EXPECT_EQ(res.status, c.status) << method << " " << path;
      EXPECT_EQ(errorOf(res), c.error) << method << " " << path;
    }
  }

  // A row without a port shows 0, and its connection string the guest port.
  s.api.rows("UPDATE databases SET port = NULL, vm_ip = '10.0.0.5' WHERE id = $1", {first});
  HttpResult got = s.api.call(s.tenant, "GET", "/v1/databases/" + first);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.json()["port"], 0);
  EXPECT_EQ(got.json()["vm_ip"], "10.0.0.5");
  EXPECT_TRUE(std::regex_match(got.json()["connection_string"].get<std::string>(),
                               std::regex("postgres://quorvel:[0-9a-f]{48}@db-first-acme\\.dbs\\.test:5432/first")));
}

TEST(DatabasesBlackbox, PatchVersionAndSize) {
  Stack s(std::map<std::string, std::string>{{"QUORVEL_DB_VERSIONS", R"({"16.4":"img:a","16.6":"img:b","17":"img:c"})"}});
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.created("orders", 1024, "16.4");
  const std::string deployment = s.running(id);
  const std::string path = "/v1/databases/" + id;
  auto patch = [&](const std::string& body) { return s.api.call(s.tenant, "PATCH", path, body); };
  auto stored = [&] {
    return s.api.rows(
        "SELECT d.version, d.image, d.size_mb, a.image, v.size_mb FROM databases d JOIN apps a ON a.id = d.app_id "
        "JOIN volumes v ON v.id = d.volume_id WHERE d.id = $1",
        {id})[0];
  };
  const std::vector<std::string> initial = {"16.4", "img:a", "1024", "img:a", "1024"};
  ASSERT_EQ(stored(), initial);

  const struct {
    std::string body;
    int status;
    std::string error;
  } refused[] = {
      {"{}", 400, "size_mb or version required"},
      {R"({"size_mb":null,"version":null})", 400, "size_mb or version required"},
      {R"({"version":"15"})", 400, "unsupported postgres version"},
      {R"({"version":"17"})", 409, "major version upgrades must go through backup/restore (scripts/backup.md)"},
      {R"({"version":"17","size_mb":2048})", 409,
       "major version upgrades must go through backup/restore (scripts/backup.md)"},
      {R"({"version":"16.6","size_mb":100})", 400, "size_mb must be 256..102400"},
      {R"({"version":"16.6","size_mb":512})", 400, "shrink not supported: current size is 1024 MiB"},
      {R"({"size_mb":102401})", 400, "size_mb must be 256..102400"},
      {R"({"size_mb":512})", 400, "shrink not supported: current size is 1024 MiB"},
  };
  for (const auto& c : refused) {
    HttpResult res = patch(c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
    EXPECT_EQ(stored(), initial) << c.body << " changed nothing";
  }
  EXPECT_EQ(s.replacementsOf(deployment), 0);

  // The stored version and size: nothing to do.
  EXPECT_EQ(patch(R"({"version":"16.4","size_mb":1024})").status, 204);
  EXPECT_EQ(s.events("database_version_bump") + s.events("database_resized"), 0);
  EXPECT_EQ(stored(), initial);

  // A minor step: the row and its application take the catalog image, and
  // the running deployment is replaced once.
  EXPECT_EQ(patch(R"({"version":"16.6"})").status, 204);
  EXPECT_EQ(stored(), (std::vector<std::string>{"16.6", "img:b", "1024", "img:b", "1024"}));
  EXPECT_EQ(s.replacementsOf(deployment), 1);
  EXPECT_EQ(s.events("database_version_bump"), 1);
  EXPECT_EQ(nlohmann::json::parse(s.api.scalar("SELECT payload::text FROM events WHERE type = 'database_version_bump'")),
            (nlohmann::json{{"database_id", id}, {"version", "16.6"}}));

  // Growth: both rows, a resize_volume task for the volume's node, one event.
  EXPECT_EQ(patch(R"({"size_mb":2048})").status, 204);
  EXPECT_EQ(stored(), (std::vector<std::string>{"16.6", "img:b", "2048", "img:b", "2048"}));
  auto task = s.api.rows("SELECT node_id, status, payload::text FROM tasks WHERE type = 'resize_volume'");
  ASSERT_EQ(task.size(), 1u);
  EXPECT_EQ(task[0][0], s.agent->nodeID());
  EXPECT_EQ(task[0][1], "pending");
  const std::string volume = s.api.scalar("SELECT volume_id FROM databases WHERE id = $1", {id});
  EXPECT_EQ(nlohmann::json::parse(task[0][2]), (nlohmann::json{{"volume_id", volume}, {"size_mb", 2048}}));
  EXPECT_EQ(s.events("database_resized"), 1);

  // A volume without a node grows on paper only.
  s.api.rows("UPDATE volumes SET node_id = NULL WHERE id = $1", {volume});
  EXPECT_EQ(patch(R"({"size_mb":3072})").status, 204);
  EXPECT_EQ(s.count("SELECT count(*) FROM tasks WHERE type = 'resize_volume'"), 1);
  EXPECT_EQ(stored()[4], "3072");

  // A deleted database does not grow, but its version may still change.
  s.api.rows("UPDATE databases SET status = 'deleted' WHERE id = $1", {id});
  HttpResult deleted = patch(R"({"size_mb":4096})");
  EXPECT_EQ(deleted.status, 409);
  EXPECT_EQ(errorOf(deleted), "database is deleted");
  EXPECT_EQ(patch(R"({"size_mb":3072})").status, 204) << "the same size is no growth";
  EXPECT_EQ(patch(R"({"version":"16.4"})").status, 204);
  EXPECT_EQ(stored()[0], "16.4");
}

// A step failing in the middle of a change leaves none of the change behind
// its 500: not the new version without its replacement, not the recorded
// size without the resize task. Each case fails one step of a version and
// size change; the same change then goes through.
TEST(DatabasesBlackbox, PatchFailingMidwayChangesNothing) {
  Stack s(std::map<std::string, std::string>{{"QUORVEL_DB_VERSIONS", R"({"16.4":"img:a","16.6":"img:b"})"}});
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.created("orders", 1024, "16.4");
  const std::string deployment = s.running(id);
  const std::string path = "/v1/databases/" + id;
  const std::string change = R"({"version":"16.6","size_mb":2048})";
  auto stored = [&] {
    return s.api.rows(
        "SELECT d.version, d.image, d.size_mb, a.image, v.size_mb, o.status FROM databases d "
        "JOIN apps a ON a.id = d.app_id JOIN volumes v ON v.id = d.volume_id, deployments o "
        "WHERE d.id = $1 AND o.id = $2",
        {id, deployment})[0];
  };
  const std::vector<std::string> initial = {"16.4", "img:a", "1024", "img:a", "1024", "running"};
  ASSERT_EQ(stored(), initial);

  const struct {
    std::string step;
    SqlWorker::Fault fault;
  } cases[] = {
      {"the replacement", {.table = "deployments", .event = "INSERT"}},
      {"the volume's size", {.table = "volumes", .event = "UPDATE"}},
      {"the resize task", {.table = "tasks", .event = "INSERT", .when = "NEW.type = 'resize_volume'"}},
  };
  for (const auto& c : cases) {
    s.sql->injectFault(c.fault);
    HttpResult res = s.api.call(s.tenant, "PATCH", path, change);
    s.sql->clearFaults();
    EXPECT_EQ(res.status, 500) << c.step;
    EXPECT_EQ(errorOf(res), "internal error") << c.step;
    EXPECT_EQ(stored(), initial) << c.step;
    EXPECT_EQ(s.replacementsOf(deployment), 0) << c.step;
    EXPECT_EQ(s.count("SELECT count(*) FROM tasks WHERE type = 'resize_volume'"), 0) << c.step;
    EXPECT_EQ(s.events("database_version_bump") + s.events("database_resized"), 0) << c.step;
  }

  EXPECT_EQ(s.api.call(s.tenant, "PATCH", path, change).status, 204);
  EXPECT_EQ(stored(), (std::vector<std::string>{"16.6", "img:b", "2048", "img:b", "2048", "stopping"}));
  EXPECT_EQ(s.replacementsOf(deployment), 1);
  EXPECT_EQ(s.count("SELECT count(*) FROM tasks WHERE type = 'resize_volume'"), 1);
}

TEST(DatabasesBlackbox, ComputeResize) {
  Stack s({}, {{"ram_total_mib", 2048}, {"cpu_total", 8}});
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.created("orders");
  const std::string path = "/v1/databases/" + id + "/resize";
  auto resize = [&](const std::string& body) { return s.api.call(s.tenant, "POST", path, body); };

  const struct {
    std::string body;
    std::string error;
  } refused[] = {
      {"{}", "vcpus or memory_mib required"},
      {R"({"vcpus":9})", "vcpus must be 1..8"},
      {R"({"vcpus":0,"memory_mib":1024})", "vcpus must be 1..8"},
      {R"({"memory_mib":128})", "memory_mib must be 256..16384"},
      {R"({"memory_mib":16385})", "memory_mib must be 256..16384"},
  };
  for (const auto& c : refused) {
    HttpResult res = resize(c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(errorOf(res), c.error) << c.body;
  }

  // The volume is still being made.
  HttpResult notReady = resize(R"({"memory_mib":1024})");
  EXPECT_EQ(notReady.status, 409);
  EXPECT_EQ(errorOf(notReady), "database volume is not ready");

  // The node holds the database's own 512 MiB VM: 1843 MiB fit in all.
  const std::string deployment = s.running(id);
  HttpResult tooBig = resize(R"({"memory_mib":1400})");
  EXPECT_EQ(tooBig.status, 409);
  EXPECT_EQ(errorOf(tooBig), "requested sizing does not fit the volume's node capacity");
  EXPECT_EQ(s.replacementsOf(deployment), 0);

  HttpResult grown = resize(R"({"memory_mib":1024})");
  EXPECT_EQ(grown.status, 200);
  EXPECT_EQ(grown.body, "{\"status\":\"pending\",\"memory_mib\":1024,\"vcpus\":2}\n");
  EXPECT_EQ(s.api.rows("SELECT a.memory_mib, a.vcpus FROM apps a JOIN databases d ON d.app_id = a.id WHERE d.id = $1",
                       {id})[0],
            (std::vector<std::string>{"1024", "2"}));
  EXPECT_EQ(s.replacementsOf(deployment), 1);
  EXPECT_EQ(nlohmann::json::parse(s.api.scalar("SELECT payload::text FROM events WHERE type = 'database_resized_compute'")),
            (nlohmann::json{{"database_id", id}, {"slug", "orders"}, {"memory_mib", 1024}, {"vcpus", 2}}));

  HttpResult same = resize(R"({"memory_mib":1024,"vcpus":2})");
  EXPECT_EQ(same.status, 204);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(s.events("database_resized_compute"), 1);

  s.api.rows("UPDATE databases SET status = 'deleted' WHERE id = $1", {id});
  HttpResult deleted = resize(R"({"vcpus":4})");
  EXPECT_EQ(deleted.status, 409);
  EXPECT_EQ(errorOf(deleted), "database is deleted");
}

}  // namespace
}  // namespace quorvel
