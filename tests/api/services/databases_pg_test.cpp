// Managed databases inside the process: the stable-port rule, the record
// creation that restores and replicas share, and the node headroom check of
// compute resizes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/server.h"
#include "internal/api/services/databases.h"
#include "internal/api/services/kit.h"
#include "internal/async/async.h"
#include "internal/auth/tokens.h"
#include "internal/crypto/envelope.h"
#include "internal/log/logger.h"
#include "tests/support/pg.h"
#include "tests/support/sql_worker.h"

namespace quorvel {
namespace {

using testsupport::SqlWorker;

// Drives an async task to completion on the calling thread, so each test step reads as plain
// sequential code.
template <class T>
T run(async::Task<T> task) {
  return async::runBlocking(std::move(task));
}

class DatabasesPg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own migrated database from tdb_, so rows never carry over between tests.
    // pool_ must exist before any helper below runs.
    pool_ = db::Connect(bg_, tdb_.url());
  }

  std::shared_ptr<api::Server> server(const std::map<std::string, std::string>& vars = {}) {
    // Settings come only from the given map and never from the process environment. Each test
    // therefore sees exactly the variables it names, with defaults for the rest.
    config::Config cfg = config::FromEnv([&](const std::string& name) -> std::optional<std::string> {
      if (auto it = vars.find(name); it != vars.end()) return it->second;
      return std::nullopt;
    });
    // The logger drops every line. Several servers may share pool_, so one test can compare
    // settings, such as two port bases, over the same rows.
    return api::Server::New(pool_, std::make_shared<log::Logger>([](std::string_view) {}), cfg);
  }

  model::Tenant insertTenant(const std::string& slug) {
    // The slug serves as both name and slug, and its hash as the API key hash, so tenants only
    // need distinct slugs.
    model::Tenant t{auth::newUUID(), slug, slug, "{}"};
    execSQL("INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, $2, $2, $3)",
            {t.ID, slug, db::bytea(auth::HashToken(slug))});
    return t;
  }

  // A node that qualifies for new volumes, with vms_count VMs.
  std::string insertNode(const std::string& hostname, int vmsCount = 0, const std::string& capacity = "{}") {
    std::string id = auth::newUUID();
    execSQL(
        "INSERT INTO nodes (id, hostname, status, last_seen_at, cluster_id, vms_count, capacity) "
        "VALUES ($1, $2, 'ready', now(), $3, $4, $5)",
        {id, hostname, SqlWorker::kDefaultCluster, vmsCount, capacity});
    return id;
  }

  std::string insertApp(const std::string& tenantID, const std::string& slug, int memoryMiB = 512, int vcpus = 2) {
    std::string id = auth::newUUID();
    execSQL("INSERT INTO apps (id, tenant_id, name, slug, image, memory_mib, vcpus) VALUES ($1, $2, $3, $3, 'x', $4, $5)",
            {id, tenantID, slug, memoryMiB, vcpus});
    return id;
  }

  std::string insertDeployment(const std::string& appID, const std::string& tenantID, const std::string& nodeID,
                               const std::string& status, std::optional<int> memoryMiB = std::nullopt,
                               std::optional<int> vcpus = std::nullopt) {
    std::string id = auth::newUUID();
    execSQL(
        "INSERT INTO deployments (id, app_id, tenant_id, image, status, node_id, memory_mib, vcpus) "
        "VALUES ($1, $2, $3, 'x', $4, $5, $6, $7)",
        {id, appID, tenantID, status, nodeID, db::Param(memoryMiB), db::Param(vcpus)});
    return id;
  }

  std::string create(api::Server& s, const model::Tenant& t, const std::string& slug,
                     std::optional<std::string> replicaOf = std::nullopt, const std::string& version = "16") {
    // Every record asks for 1024 MB; the bundle test reads that back as both the database size and
    // the volume size.
    return run(api::services::createDatabaseRecord(s, bg_, t, slug, version, 1024, std::move(replicaOf)));
  }

  // The error text of a creation that must fail.
  std::string createError(api::Server& s, const model::Tenant& t, const std::string& slug,
                          const std::string& version = "16") {
    // Returns the exception text. An unexpected success records a test failure and yields an empty
    // string, so the caller's comparison fails as well.
    try {
      create(s, t, slug, std::nullopt, version);
    } catch (const std::exception& e) {
      return e.what();
    }
    ADD_FAILURE() << "creation of " << slug << " succeeded";
    return "";
  }

  long long count(const std::string& sql, const db::Params& params = {}) {
    // Reads the first column of the first row, so the query must return at least one row.
    return run(pool_->queryRow(bg_, sql, params)).i64(0, 0);
  }
  std::string text(const std::string& sql, const db::Params& params = {}) {
    return run(pool_->queryRow(bg_, sql, params)).str(0, 0);
  }
  void execSQL(const std::string& sql, const db::Params& params = {}) { run(pool_->exec(bg_, sql, params)); }

  // Rows that a creation writes, over every table it touches.
  long long writtenRows() {
    // Summing the four counts in one query gives a single number that shows whether a failed
    // creation left any of its rows behind.
    return count(
        "SELECT (SELECT count(*) FROM apps WHERE is_database) + (SELECT count(*) FROM volumes) + "
        "(SELECT count(*) FROM tasks) + (SELECT count(*) FROM databases)");
  }

  ctx::Ctx bg_ = ctx::Context::background();
  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  db::PoolPtr pool_;
};

// Next port is one above the highest port held by any row, whatever its tenant or status, and
// never below the configured base.
TEST_F(DatabasesPg, PortsStartAtTheBaseAndAreNeverReused) {
  auto s = server({{"QUORVEL_DB_PORT_BASE", "54320"}});
  model::Tenant t = insertTenant("acme");
  insertNode("n1");
  auto port = [&](const std::string& id) { return count("SELECT port FROM databases WHERE id = $1", {id}); };

  // With no rows yet, the first port is the base itself.
  const std::string first = create(*s, t, "one");
  EXPECT_EQ(port(first), 54320);
  const std::string second = create(*s, t, "two");
  EXPECT_EQ(port(second), 54321);

  // The holder of the highest port is deleted: its port stays its own.
  execSQL("UPDATE databases SET status = 'deleted' WHERE id = $1", {second});
  // The deleted row still holds 54321, so the next port is 54321 + 1 = 54322 and not a reuse of
  // 54321.
  EXPECT_EQ(port(create(*s, t, "three")), 54322);

  // Another tenant's rows count too, and a port far above the base wins.
  model::Tenant other = insertTenant("other");
  execSQL("UPDATE databases SET port = 60000 WHERE id = $1", {first});
  // The highest port is now 60000 on the first tenant's row, and the other tenant gets 60000 + 1 =
  // 60001.
  EXPECT_EQ(port(create(*s, other, "four")), 60001);

  // Rows below a raised base do not pull the port under it.
  auto raised = server({{"QUORVEL_DB_PORT_BASE", "61000"}});
  // The highest existing port plus one is 60001, under the raised base 61000, so the base wins.
  // The port is the larger of the two.
  EXPECT_EQ(port(create(*raised, t, "five")), 61000);
}

TEST_F(DatabasesPg, NoPortAbove65535AndNothingWritten) {
  auto s = server({{"QUORVEL_DB_PORT_BASE", "65535"}});
  model::Tenant t = insertTenant("acme");
  insertNode("n1");
  // The base itself is still a valid port when it is the top of the range.
  EXPECT_EQ(count("SELECT port FROM databases WHERE id = $1", {create(*s, t, "last")}), 65535);

  const long long before = writtenRows();
  // The next port would be 65535 + 1 = 65536, past the range, so creation fails and reports the
  // base in the message.
  EXPECT_EQ(createError(*s, t, "over"), "no free database port (base 65535)");
  EXPECT_EQ(writtenRows(), before) << "application, volume and task roll back with the failed port";

  // The slug is free again once a port is.
  execSQL("DELETE FROM databases");
  // Wiping databases but keeping apps and volumes is enough for the slug to be accepted.
  EXPECT_NO_THROW(create(*s, t, "over"));
}

TEST_F(DatabasesPg, RecordCreationWritesTheBundle) {
  const std::string key(32, 'k');
  auto s = server({{"QUORVEL_REGISTRY_ENABLED", "true"}, {"QUORVEL_REGISTRY_HOST", "reg.test"}});
  model::Tenant t = insertTenant("acme");
  const std::string node = insertNode("n1");

  const std::string id = create(*s, t, "restored");
  // One joined row covers the database, its application and its volume. The column indexes used
  // below follow this select list.
  db::Result row = run(pool_->queryRow(
      bg_,
      "SELECT d.slug, d.version, d.image, d.size_mb, d.status, d.db_user, d.db_name, d.db_password, d.kek_id, "
      "d.cluster_id, d.replica_of, a.slug, a.image, a.port, a.restart_policy, a.is_database, a.env::text, "
      "v.status, v.node_id, v.size_mb, d.volume_id "
      "FROM databases d JOIN apps a ON a.id = d.app_id JOIN volumes v ON v.id = d.volume_id WHERE d.id = $1",
      {id}));
  EXPECT_EQ(row.str(0, 0), "restored");
  EXPECT_EQ(row.str(0, 1), "16");
  // The image gains the registry host only because the registry variables are set for this server.
  EXPECT_EQ(row.str(0, 2), "reg.test/library/library/postgres:16") << "the registry form of the catalog image";
  EXPECT_EQ(row.i64(0, 3), 1024);
  EXPECT_EQ(row.str(0, 4), "provisioning");
  EXPECT_EQ(row.str(0, 5), "quorvel");
  EXPECT_EQ(row.str(0, 6), "restored");
  const std::string password = row.str(0, 7);
  // 48 lowercase hex characters, the same shape randToken(24) yields in the last test.
  EXPECT_EQ(password.size(), 48u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(row.str(0, 8), "") << "no envelope: plain password, empty key id";
  EXPECT_EQ(row.str(0, 9), SqlWorker::kDefaultCluster);
  EXPECT_TRUE(row.isNull(0, 10));
  // The application slug is "db-" followed by the database slug.
  EXPECT_EQ(row.str(0, 11), "db-restored");
  EXPECT_EQ(row.str(0, 12), row.str(0, 2));
  // The application keeps the container's own port 5432, apart from the public port stored on the
  // database row.
  EXPECT_EQ(row.i64(0, 13), 5432);
  EXPECT_EQ(row.str(0, 14), "always");
  EXPECT_TRUE(row.boolean(0, 15));
  EXPECT_EQ(nlohmann::json::parse(row.str(0, 16)),
            (nlohmann::json{{"PGDATA", "/data/pgdata"},
                            {"POSTGRES_USER", "quorvel"},
                            {"POSTGRES_PASSWORD", password},
                            {"POSTGRES_DB", "restored"}}))
      << "no tier key on this path";
  EXPECT_EQ(row.str(0, 17), "provisioning");
  EXPECT_EQ(row.str(0, 18), node);
  EXPECT_EQ(row.i64(0, 19), 1024);
  // Exactly one task exists at this point, so queryRow's first row is the volume task.
  db::Result task = run(pool_->queryRow(bg_, "SELECT node_id, type, status, payload::text FROM tasks"));
  EXPECT_EQ(task.str(0, 0), node);
  EXPECT_EQ(task.str(0, 1), "create_volume");
  EXPECT_EQ(task.str(0, 2), "pending");
  // The payload ties the task to the volume id read from column 20 and carries the same size.
  EXPECT_EQ(nlohmann::json::parse(task.str(0, 3)), (nlohmann::json{{"volume_id", row.str(0, 20)}, {"size_mb", 1024}}));
  EXPECT_EQ(count("SELECT count(*) FROM events"), 0) << "the caller reports, not the record creation";

  // With a master key the stored password is wrapped under it.
  auto sealed = server({{"QUORVEL_MASTER_KEY", "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s="}});
  const std::string wrappedID = create(*sealed, t, "sealed");
  db::Result wrapped = run(pool_->queryRow(bg_, "SELECT db_password, kek_id FROM databases WHERE id = $1", {wrappedID}));
  // rfind with position 0 returns 0 only when the stored value starts with "quov1:" followed by
  // the row's own kek_id and a colon.
  EXPECT_EQ(wrapped.str(0, 0).rfind("quov1:" + wrapped.str(0, 1) + ":", 0), 0u) << wrapped.str(0, 0);
  // The expected key id is derived from key, the 32-byte value declared at the top of this test.
  EXPECT_EQ(wrapped.str(0, 1), crypto::kekIDOf(key));
}

TEST_F(DatabasesPg, RecordCreationRefusals) {
  auto s = server();
  model::Tenant t = insertTenant("acme");
  // With no node at all, the node check refuses even a supported version.
  EXPECT_EQ(createError(*s, t, "db1"), "no healthy node available to host the database");
  insertNode("n1");
  EXPECT_EQ(createError(*s, t, "db1", "15"), "unsupported postgres version");
  // "db-" + slug + "-acme" may fill one 63-byte label: 55 bytes of slug.
  EXPECT_NO_THROW(create(*s, t, std::string(55, 'a')));
  // One byte more (3 + 56 + 5 = 64) is refused before anything is written.
  EXPECT_EQ(createError(*s, t, std::string(56, 'b')), "slug must be at most 55 characters");

  // Clearing the project cluster leaves new standalone records without a cluster to run in.
  execSQL("UPDATE projects SET cluster_id = NULL WHERE tenant_id = $1", {t.ID});
  EXPECT_EQ(createError(*s, t, "db2"), "tenant default project has no execution cluster");
  // A random replicaOf names no database, and the next block checks the text of that same refusal.
  EXPECT_THROW(create(*s, t, "db3", auth::newUUID()), std::runtime_error);
  try {
    create(*s, t, "db3", auth::newUUID());
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "primary database has no execution cluster");
  }
}

TEST_F(DatabasesPg, ReplicaAvoidsItsPrimarysNodeWhileAnotherQualifies) {
  auto s = server();
  model::Tenant t = insertTenant("acme");
  // The primary's node is the first choice (fewest VMs) for anything new.
  const std::string busy = insertNode("busy", 5);
  const std::string primaryNode = insertNode("primary", 0);
  // The first database goes to primaryNode, the node with 0 VMs against busy's 5.
  const std::string primary = create(*s, t, "main");
  auto nodeOf = [&](const std::string& id) {
    return text("SELECT v.node_id FROM databases d JOIN volumes v ON v.id = d.volume_id WHERE d.id = $1", {id});
  };
  ASSERT_EQ(nodeOf(primary), primaryNode);

  const std::string replica = create(*s, t, "main-repl", primary);
  // The replica is placed on busy despite its 5 VMs, because busy is a qualifying node other than
  // the primary's.
  EXPECT_EQ(nodeOf(replica), busy);
  EXPECT_EQ(text("SELECT replica_of FROM databases WHERE id = $1", {replica}), primary);
  // The replica takes the default cluster that its primary runs in.
  EXPECT_EQ(text("SELECT cluster_id FROM databases WHERE id = $1", {replica}), SqlWorker::kDefaultCluster);

  // The primary's node alone qualifies: the replica shares it.
  execSQL("UPDATE nodes SET status = 'draining' WHERE id = $1", {busy});
  // Once busy is draining, only primaryNode is left, and the replica is placed there instead of
  // being refused.
  EXPECT_EQ(nodeOf(create(*s, t, "main-repl2", primary)), primaryNode);

  // Another tenant's database is no primary of this tenant's replica.
  model::Tenant other = insertTenant("other");
  try {
    // A primary owned by another tenant gets the same refusal as an id that does not exist.
    create(*s, other, "stolen", primary);
    ADD_FAILURE() << "a replica of another tenant's database was created";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "primary database has no execution cluster");
  }
}

TEST_F(DatabasesPg, NodeHeadroom) {
  auto s = server();
  model::Tenant t = insertTenant("acme");
  struct Deployment {
    std::string status;
    int appMemory;
    int appVCPUs;
    std::optional<int> memory;
    std::optional<int> vcpus;
  };
  // The cases fix the boundaries. Memory fits up to the floor of 90% of ram_total_mib, less the
  // load: 16384 gives 14745, and 2048 with 512 running gives 1843 - 512 = 1331. vCPUs fit up to
  // cpu_total minus one, less the load: 8 gives 7, and 8 with 4 booting gives 3. A missing key
  // sets no limit. Booting and scheduled deployments count their own sizing rather than their
  // application's.
  struct Case {
    std::string name;
    std::string capacity;
    std::vector<Deployment> load;
    int64_t memory;
    int64_t vcpus;
    bool fits;
  } cases[] = {
      {"R 16384 allows 14745 MiB", R"({"ram_total_mib": 16384})", {}, 14745, 8, true},
      {"R 16384 refuses 14746 MiB", R"({"ram_total_mib": 16384})", {}, 14746, 1, false},
      {"C 8 allows 7 vCPUs", R"({"cpu_total": 8})", {}, 16384, 7, true},
      {"C 8 refuses 8 vCPUs", R"({"cpu_total": 8})", {}, 256, 8, false},
      {"C 1 allows none", R"({"cpu_total": 1})", {}, 256, 1, false},
      {"no capacity keys: no limit", R"({"max_vms": 8})", {{"running", 9000, 8, {}, {}}}, 16384, 8, true},
      {"own running deployment counted", R"({"ram_total_mib": 2048})", {{"running", 512, 2, {}, {}}}, 1331, 1,
       true},
      {"own running deployment counted, one over", R"({"ram_total_mib": 2048})", {{"running", 512, 2, {}, {}}}, 1332,
       1, false},
      {"deployment sizing over application sizing", R"({"ram_total_mib": 2048, "cpu_total": 8})",
       {{"booting", 256, 1, 1024, 4}}, 819, 3, true},
      {"deployment sizing over application sizing, one over", R"({"ram_total_mib": 2048, "cpu_total": 8})",
       {{"scheduled", 256, 1, 1024, 4}}, 819, 4, false},
      {"pending, stopping and failed deployments are no load", R"({"ram_total_mib": 2048})",
       {{"pending", 2048, 2, {}, {}}, {"stopping", 2048, 2, {}, {}}, {"failed", 2048, 2, {}, {}}}, 1843, 1, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own node, so loads never mix. The shared counter n keeps hostnames and
    // application slugs unique across cases.
    const std::string node = insertNode("h" + std::to_string(++n), 0, c.capacity);
    for (const Deployment& d : c.load) {
      const std::string app = insertApp(t.ID, "app" + std::to_string(++n), d.appMemory, d.appVCPUs);
      insertDeployment(app, t.ID, node, d.status, d.memory, d.vcpus);
    }
    EXPECT_EQ(run(api::services::nodeHasHeadroom(*s, bg_, node, c.memory, c.vcpus)), c.fits) << c.name;
  }

  // A load on another node is not this node's.
  const std::string empty = insertNode("empty", 0, R"({"ram_total_mib": 1024})");
  const std::string full = insertNode("full", 0, R"({"ram_total_mib": 1024})");
  insertDeployment(insertApp(t.ID, "big", 900), t.ID, full, "running");
  // 1024 MiB gives floor(921.6) = 921 usable MiB, all of it free on the empty node.
  EXPECT_TRUE(run(api::services::nodeHasHeadroom(*s, bg_, empty, 921, 1)));
  // The full node has 921 - 900 = 21 MiB left, under the 256 asked for.
  EXPECT_FALSE(run(api::services::nodeHasHeadroom(*s, bg_, full, 256, 1)));

  // What cannot be evaluated refuses.
  EXPECT_FALSE(run(api::services::nodeHasHeadroom(*s, bg_, auth::newUUID(), 256, 1))) << "no such node";
  const std::string odd = insertNode("odd", 0, R"({"ram_total_mib": "lots"})");
  EXPECT_FALSE(run(api::services::nodeHasHeadroom(*s, bg_, odd, 256, 1))) << "capacity that is no integer";
}

TEST(DatabaseValues, MajorOfAndRandToken) {
  const std::pair<std::string, std::string> majors[] = {{"16", "16"}, {"16.4", "16"}, {"8.1.2", "8"}, {"", ""}};
  // majorOf keeps the text before the first dot, and an empty version stays empty.
  for (const auto& [version, major] : majors) EXPECT_EQ(api::services::majorOf(version), major) << version;
  const std::string token = auth::randToken(24);
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two calls give different tokens.
  EXPECT_NE(token, auth::randToken(24));
}

}  // namespace
}  // namespace quorvel
