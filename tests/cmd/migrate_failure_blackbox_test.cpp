// A database on which a pending migration file cannot run, as happens when
// someone added by hand what the file adds: the server must refuse to start,
// say which file and statement failed, and leave no part of that file
// behind, so that once the obstacle is removed the next start runs it whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "internal/async/async.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/embed/embed.h"
#include "tests/support/migrations.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testsupport::ServerProcess;

ctx::Ctx bg() { return ctx::Context::background(); }

std::string one(db::Pool& pool, const std::string& sql, const db::Params& params = {}) {
  return async::runBlocking(pool.queryRow(bg(), sql, params)).str(0, 0);
}

void exec(db::Pool& pool, const std::string& sql) { async::runBlocking(pool.exec(bg(), sql)); }

struct FailureCase {
  const char* name;
  const char* lastApplied;  // the database stops here
  std::string obstacle;     // what was added by hand
  std::string err;          // the whole "err" of the "migrate" record
  // Counts of what the failing file creates before its failing statement;
  // each must be 0 afterwards.
  std::vector<std::string> leftovers;
  std::string removeObstacle;
};

TEST(MigrateFailure, StartRefusedNamingFileAndStatementAndNothingOfTheFileRemains) {
  const std::vector<FailureCase> cases = {
      {"a column of a later file added by hand, after the file created tables, functions and a trigger",
       "0032_registry_volume.sql",
       "ALTER TABLE apps ADD COLUMN project_id UUID",
       "migration 0033_projects.sql: ERROR: column \"project_id\" of relation \"apps\" already exists (SQLSTATE 42701)\n"
       "statement:\nALTER TABLE apps ADD COLUMN project_id UUID;",
       {"SELECT count(*) FROM pg_class WHERE relname IN ('projects', 'projects_tenant_id_slug_key')",
        "SELECT count(*) FROM pg_proc WHERE proname IN ('quorvel_default_project_id', 'quorvel_create_default_project')",
        "SELECT count(*) FROM pg_trigger WHERE tgname = 'tenants_default_project'"},
       "ALTER TABLE apps DROP COLUMN project_id"},
      {"an index of a later file created by hand under its name, after two columns were added",
       "0035_vm_ipam_node.sql",
       "CREATE INDEX s3_pool_cluster_idx ON s3_pools (tenant_id)",
       "migration 0036_s3_cluster.sql: ERROR: relation \"s3_pool_cluster_idx\" already exists (SQLSTATE 42P07)\n"
       "statement:\nCREATE INDEX s3_pool_cluster_idx ON s3_pools (cluster_key);",
       {"SELECT count(*) FROM information_schema.columns WHERE table_name = 's3_pools' "
        "AND column_name IN ('cluster_key', 'garage_node_id')"},
       "DROP INDEX s3_pool_cluster_idx"},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TestDatabase tdb;
    auto pool = db::Connect(bg(), tdb.url());
    db::Migrate(bg(), *pool, testsupport::migrationsUpTo(tc.lastApplied));
    const std::string applied = one(*pool, "SELECT count(*) FROM schema_migrations");
    exec(*pool, tc.obstacle);

    auto env = testsupport::ListenerPorts().env(tdb.url());
    {
      ServerProcess proc(env);
      auto status = proc.waitExit(testsupport::kServerStartLimit);
      ASSERT_TRUE(status) << "still running";
      EXPECT_EQ(*status, 1) << proc.stderrText();
      // The exit can be seen before the reader has taken the last line from the pipe.
      ASSERT_TRUE(proc.waitForRecord("migrate", 2s)) << proc.stderrText();
      auto records = proc.records();
      ASSERT_FALSE(records.empty()) << proc.stderrText();
      const auto& last = records.back();
      EXPECT_EQ(last.value("msg", ""), "migrate") << last.dump();
      EXPECT_EQ(last.value("level", ""), "ERROR") << last.dump();
      EXPECT_EQ(last.value("err", ""), tc.err);
      EXPECT_FALSE(proc.waitForRecord("control plane listening", 0ms));
    }

    // Neither the failing file nor anything after it was recorded, and the
    // file's earlier statements were undone with it.
    EXPECT_EQ(one(*pool, "SELECT count(*) FROM schema_migrations"), applied);
    EXPECT_EQ(one(*pool, "SELECT max(name) FROM schema_migrations"), tc.lastApplied);
    for (const auto& q : tc.leftovers) EXPECT_EQ(one(*pool, q), "0") << q;

    // With the obstacle gone the next start runs the file, and the rest, whole.
    exec(*pool, tc.removeObstacle);
    {
      ServerProcess proc(env);
      ASSERT_TRUE(proc.waitForRecord("control plane listening", testsupport::kServerStartLimit)) << proc.stderrText();
      proc.signal(SIGTERM);
      EXPECT_EQ(proc.waitExit(15s), 0);
    }
    EXPECT_EQ(one(*pool, "SELECT count(*) FROM schema_migrations"), std::to_string(embed::migrationFiles().size()));
  }
}

}  // namespace
}  // namespace quorvel
