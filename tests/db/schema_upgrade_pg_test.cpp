// Installations upgrade from whatever file they stopped at, with rows in
// their tables. Each case stops a database at one file, writes rows the way
// the program of that time did, brings it forward with the full set, and then
// wants the schema pg_dump prints for a fresh database and the rows that the
// later files derive from the old ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "tests/support/migrations.h"
#include "tests/support/pg.h"

// Passed to posix_spawnp, so pg_dump runs with the same environment variables as the test process.
extern char** environ;

namespace quorvel::db {
namespace {

using async::runBlocking;

// Each database call and each Migrate call here is given a fresh background context.
ctx::Ctx bg() { return ctx::Context::background(); }

// Ids of rows that the migration files seed themselves. After an upgrade the tests compare the
// derived rows against them as text.
constexpr const char* kPlatformTenant = "00000000-0000-0000-0000-000000000001";
constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";
constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";

// Ids of rows the tests write themselves. They are fixed so that expected strings can contain
// them.
constexpr const char* kAcme = "a0000000-0000-0000-0000-00000000000a";
constexpr const char* kNode = "d0000000-0000-0000-0000-00000000000d";

using Lines = std::vector<std::string>;

// Runs the query and returns its first column, one entry per row in the order the query yields.
// SQL NULL becomes "<null>", so it differs from empty text. Callers add ORDER BY wherever several
// different rows come back.
Lines column(Pool& pool, const std::string& sql, const Params& params = {}) {
  auto r = runBlocking(pool.exec(bg(), sql, params));
  Lines out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(r.isNull(i, 0) ? "<null>" : r.str(i, 0));
  return out;
}

// Returns the first column of the single row as text. A NULL, such as max() over an empty table,
// comes back as "<null>".
std::string one(Pool& pool, const std::string& sql, const Params& params = {}) {
  auto r = runBlocking(pool.queryRow(bg(), sql, params));
  return r.isNull(0, 0) ? "<null>" : r.str(0, 0);
}

// Uses a fixed install path when that file is executable. Otherwise it uses the bare name, which
// posix_spawnp looks up in PATH.
std::string pgDumpBinary() {
  const char* fixed = "/usr/lib/postgresql/15/bin/pg_dump";
  return access(fixed, X_OK) == 0 ? fixed : "pg_dump";
}

// `pg_dump --schema-only` of the database, without what differs between two
// dumps of the same schema: comments (they carry no object text), blank lines
// and the per-dump random key of \restrict.
Lines schemaDump(const std::string& url) {
  // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/quorvel-dump.XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  const std::string out = std::string(dir) + "/schema.sql";
  const std::string bin = pgDumpBinary();
  // --no-owner and --no-privileges leave out ownership and GRANT/REVOKE statements, which depend
  // on the roles of each test database. With -f, pg_dump writes to a file instead of a pipe.
  std::vector<std::string> args = {bin, "--schema-only", "--no-owner", "--no-privileges", "-f", out, "-d", url};
  std::vector<char*> argv;
  // posix_spawnp takes non-const char*; data() of the non-const strings in args supplies them, and
  // args must outlive the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number rather than setting errno. Nonzero means no child was
  // started, so there is nothing to wait for.
  if (posix_spawnp(&pid, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + bin);
  }
  int status = 0;
  // Blocks until pg_dump has exited, so the file is complete before it is read.
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  Lines lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.rfind("--", 0) == 0 || line.rfind("\\restrict", 0) == 0 ||
        line.rfind("\\unrestrict", 0) == 0) {
      continue;
    }
    lines.push_back(line);
  }
  // The file and the directory are removed before the exit status is checked, so a failed dump
  // leaves no files behind.
  std::remove(out.c_str());
  rmdir(dir);
  // WIFEXITED is false when pg_dump was killed by a signal, and that counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("pg_dump failed");
  return lines;
}

// Lines of `a` that `b` lacks, for a readable failure message.
std::string missingFrom(Lines a, Lines b) {
  // The vectors are taken by value and sorted here, because set_difference needs sorted ranges.
  // Duplicates count: a line twice in `a` and once in `b` is listed once.
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  Lines diff;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
  std::string out;
  for (const auto& l : diff) out += "  " + l + "\n";
  // When both sides hold the same lines, only the order differs, and both differences come out
  // empty.
  return out.empty() ? "  (none: same lines, other order)\n" : out;
}

// Each test gets its own TestDatabase, and all tests compare against one dump of a database
// migrated with the full set.
class SchemaUpgrade : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. The fresh database is migrated with the full set of files
  // and dumped, and only the dump is kept, in freshDump_.
  static void SetUpTestSuite() {
    testsupport::TestDatabase fresh;
    auto pool = Connect(bg(), fresh.url());
    Migrate(bg(), *pool);
    pool->close();
    freshDump_ = new Lines(schemaDump(fresh.url()));
  }
  // Frees the shared dump after the last test of the suite.
  static void TearDownTestSuite() {
    delete freshDump_;
    freshDump_ = nullptr;
  }

  // Stops the database at `last`; the test writes its rows through pool_ and
  // then calls upgrade().
  void stopAt(const std::string& last) {
    pool_ = Connect(bg(), tdb_.url());
    // The assertion below holds because file names sort by their numeric prefix, so the largest
    // name applied is `last`. An ASSERT inside a void helper returns only from the helper, so
    // callers wrap stopAt in ASSERT_NO_FATAL_FAILURE.
    Migrate(bg(), *pool_, testsupport::migrationsUpTo(last));
    ASSERT_EQ(one(*pool_, "SELECT max(name) FROM schema_migrations"), last);
  }

  void upgrade() {
    // Without an explicit list, Migrate applies the full set, and only the files not yet recorded
    // change anything.
    Migrate(bg(), *pool_);
    // Every file name sorts below "9999", so migrationsUpTo("9999") is the whole set. The count
    // shows that each file was recorded exactly once.
    EXPECT_EQ(one(*pool_, "SELECT count(*) FROM schema_migrations"),
              std::to_string(testsupport::migrationsUpTo("9999").size()));
    // A dump that lost its objects would compare equal to another such dump.
    ASSERT_NE(std::find(freshDump_->begin(), freshDump_->end(), "CREATE TABLE public.tenants ("), freshDump_->end());
    // The comparison is line by line and in order. On a mismatch, both set differences are
    // printed.
    Lines got = schemaDump(tdb_.url());
    EXPECT_TRUE(got == *freshDump_) << "only in the fresh database:\n"
                                    << missingFrom(*freshDump_, got) << "only in the upgraded database:\n"
                                    << missingFrom(got, *freshDump_);
  }

  // Reads the id that quorvel_default_project_id returns for a tenant. That function comes from
  // later files, so the tests call this only after upgrade().
  std::string defaultProject(const std::string& tenant) {
    return one(*pool_, "SELECT quorvel_default_project_id($1)::text", {tenant});
  }

  // freshDump_ is shared across the suite; pool_ is set by stopAt, which must run before upgrade()
  // or defaultProject().
  static Lines* freshDump_;
  testsupport::TestDatabase tdb_;
  PoolPtr pool_;
};

Lines* SchemaUpgrade::freshDump_ = nullptr;

// Before deployment revisions, health, projects and scopes; the platform
// tenant was seeded by the last file applied.
TEST_F(SchemaUpgrade, FromSecrets) {
  // Stops the test at once if stopAt's own assertion failed.
  ASSERT_NO_FATAL_FAILURE(stopAt("0020_secrets.sql"));
  auto& p = *pool_;
  // The rows use the columns of that time, such as email on tenants and memory_mib and vcpus on
  // apps. '\\x01' is a bytea hex literal.
  runBlocking(p.exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash, email) VALUES ($1, 'Acme', 'acme', '\\x01', 'a@x')", {kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO nodes (id, hostname) VALUES ($1, 'n1')", {kNode}));
  runBlocking(p.exec(bg(), "INSERT INTO apps (id, tenant_id, name, slug, image, memory_mib, vcpus) VALUES "
                           "('a1000000-0000-0000-0000-000000000000', $1, 'web', 'web', 'img', 512, 2), "
                           "('a2000000-0000-0000-0000-000000000000', $1, 'pg', 'pg', 'img', 256, 1)", {kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO deployments (id, app_id, tenant_id, image, memory_mib, vcpus, status) VALUES "
                           "('de000000-0000-0000-0000-000000000001', 'a1000000-0000-0000-0000-000000000000', $1, 'img', 512, 2, 'running'), "
                           "('de000000-0000-0000-0000-000000000002', 'a2000000-0000-0000-0000-000000000000', $1, 'img', 256, 1, 'running')",
                     {kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO volumes (id, tenant_id, app_id, size_mb) VALUES "
                           "('70000000-0000-0000-0000-000000000000', $1, 'a2000000-0000-0000-0000-000000000000', 1024)", {kAcme}));
  // The second task has no deployment, yet after the upgrade it still gets the default cluster.
  runBlocking(p.exec(bg(), "INSERT INTO tasks (id, deployment_id, node_id, type) VALUES "
                           "('7a000000-0000-0000-0000-000000000001', 'de000000-0000-0000-0000-000000000001', $1, 'boot_vm'), "
                           "('7a000000-0000-0000-0000-000000000002', NULL, $1, 'create_volume')", {kNode}));
  runBlocking(p.exec(bg(), "INSERT INTO databases (id, tenant_id, app_id, slug, version, image, size_mb, db_user, db_password, db_name) "
                           "VALUES (gen_random_uuid(), $1, 'a2000000-0000-0000-0000-000000000000', 'main', '16', 'img', 1024, 'u', 'p', 'd')",
                     {kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO caches (id, tenant_id, app_id, slug, version, image, size_mb, password) "
                           "VALUES (gen_random_uuid(), $1, 'a2000000-0000-0000-0000-000000000000', 'kv', '7', 'img', 256, 'p')", {kAcme}));
  upgrade();

  // The id of Acme's default project is made during the upgrade, so it is read back and put into
  // the expected strings.
  const std::string acmeProject = defaultProject(kAcme);
  // Every tenant, the seeded one included, got its default project.
  EXPECT_EQ(column(p, "SELECT concat_ws('|', tenant_id, id, slug, name, cluster_id) FROM projects ORDER BY tenant_id"),
            (Lines{std::string(kPlatformTenant) + "|" + defaultProject(kPlatformTenant) + "|default|Default|" + kDefaultCluster,
                   std::string(kAcme) + "|" + acmeProject + "|default|Default|" + kDefaultCluster}));
  EXPECT_EQ(column(p, "SELECT concat_ws('|', slug, project_id, cluster_id, replicas) FROM apps ORDER BY slug"),
            (Lines{"pg|" + acmeProject + "|" + kDefaultCluster + "|1", "web|" + acmeProject + "|" + kDefaultCluster + "|1"}));
  // `revision_id = id` prints "t" when each old deployment became its own revision. The two
  // expected rows are the same, so the query needs no ORDER BY.
  EXPECT_EQ(column(p, "SELECT concat_ws('|', revision_id = id, replica_index, health, project_id, cluster_id) FROM deployments"),
            (Lines{"t|1|unknown|" + acmeProject + "|" + kDefaultCluster, "t|1|unknown|" + acmeProject + "|" + kDefaultCluster}));
  EXPECT_EQ(column(p, "SELECT concat_ws('|', project_id, cluster_id) FROM volumes"),
            Lines{acmeProject + "|" + kDefaultCluster});
  EXPECT_EQ(column(p, "SELECT cluster_id::text FROM tasks"), (Lines{kDefaultCluster, kDefaultCluster}));
  // UNION ALL keeps both rows even though they are equal, so one database and one cache each
  // count.
  EXPECT_EQ(column(p, "SELECT cluster_id::text FROM databases UNION ALL SELECT cluster_id::text FROM caches"),
            (Lines{kDefaultCluster, kDefaultCluster}));
  EXPECT_EQ(column(p, "SELECT cluster_id::text FROM nodes"), Lines{kDefaultCluster});
  // Two tenants: the seeded platform tenant and Acme.
  EXPECT_EQ(column(p, "SELECT datacenter_id::text FROM tenants"), (Lines{kDefaultDatacenter, kDefaultDatacenter}));
}

// Projects exist, rows carry them, but nothing has a cluster yet.
TEST_F(SchemaUpgrade, FromProjects) {
  // At this file a project can be written, but no table has a cluster column yet.
  ASSERT_NO_FATAL_FAILURE(stopAt("0033_projects.sql"));
  auto& p = *pool_;
  const std::string edge = "e0000000-0000-0000-0000-00000000000e";
  runBlocking(p.exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, 'Acme', 'acme', '\\x01')", {kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO projects (id, tenant_id, slug, name) VALUES ($1, $2, 'edge', 'Edge')", {edge, kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO nodes (id, hostname) VALUES ($1, 'n1')", {kNode}));
  runBlocking(p.exec(bg(), "INSERT INTO apps (id, tenant_id, project_id, name, slug, image) VALUES "
                           "('a1000000-0000-0000-0000-000000000000', $1, $2, 'api', 'api', 'img')", {kAcme, edge}));
  // The web app has no project, so the upgrade gives it Acme's default project, while api keeps
  // edge.
  runBlocking(p.exec(bg(), "INSERT INTO apps (id, tenant_id, name, slug, image) VALUES "
                           "('a2000000-0000-0000-0000-000000000000', $1, 'web', 'web', 'img')", {kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO deployments (id, app_id, tenant_id, image) VALUES "
                           "('de000000-0000-0000-0000-000000000001', 'a1000000-0000-0000-0000-000000000000', $1, 'img')", {kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO volumes (id, tenant_id, app_id, size_mb) VALUES "
                           "(gen_random_uuid(), $1, 'a1000000-0000-0000-0000-000000000000', 64)", {kAcme}));
  runBlocking(p.exec(bg(), "INSERT INTO tasks (id, deployment_id, node_id, type) VALUES "
                           "(gen_random_uuid(), 'de000000-0000-0000-0000-000000000001', $1, 'boot_vm')", {kNode}));
  upgrade();

  const std::string acmeProject = defaultProject(kAcme);
  // Acme's default project and the one the test wrote both end up in the seeded cluster.
  EXPECT_EQ(column(p, "SELECT concat_ws('|', slug, cluster_id) FROM projects WHERE tenant_id = $1 ORDER BY slug", {kAcme}),
            (Lines{std::string("default|") + kDefaultCluster, std::string("edge|") + kDefaultCluster}));
  EXPECT_EQ(column(p, "SELECT concat_ws('|', slug, project_id, cluster_id) FROM apps ORDER BY slug"),
            (Lines{"api|" + edge + "|" + kDefaultCluster, "web|" + acmeProject + "|" + kDefaultCluster}));
  // The deployment takes the project of its app, edge.
  EXPECT_EQ(column(p, "SELECT concat_ws('|', project_id, cluster_id) FROM deployments"), Lines{edge + "|" + kDefaultCluster});
  EXPECT_EQ(column(p, "SELECT concat_ws('|', project_id, cluster_id) FROM volumes"), Lines{edge + "|" + kDefaultCluster});
  EXPECT_EQ(column(p, "SELECT cluster_id::text FROM tasks"), Lines{kDefaultCluster});
}

// Scopes exist, but default projects are still made without a cluster and
// link addresses are unique over all clusters. One real datacenter was
// created beside the seeded one.
TEST_F(SchemaUpgrade, FromDatacenterScope) {
  ASSERT_NO_FATAL_FAILURE(stopAt("0037_datacenter_scope.sql"));
  auto& p = *pool_;
  const std::string eu = "d1000000-0000-0000-0000-000000000000";
  const std::string eu1 = "c1000000-0000-0000-0000-000000000000";
  const std::string edge = "e0000000-0000-0000-0000-00000000000e";
  runBlocking(p.exec(bg(), "INSERT INTO datacenters (id, slug, name) VALUES ($1, 'eu', 'EU')", {eu}));
  runBlocking(p.exec(bg(), "INSERT INTO clusters (id, datacenter_id, slug) VALUES ($1, $2, 'eu-1')", {eu1, eu}));
  runBlocking(p.exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id) VALUES ($1, 'Acme', 'acme', '\\x01', $2)",
                     {kAcme, eu}));
  // Precondition: at this file, writing a tenant already made its default project, and that
  // project has no cluster.
  ASSERT_EQ(one(p, "SELECT cluster_id FROM projects WHERE tenant_id = $1", {kAcme}), "<null>");
  runBlocking(p.exec(bg(), "INSERT INTO projects (id, tenant_id, slug, name, cluster_id) VALUES ($1, $2, 'edge', 'Edge', $3)",
                     {edge, kAcme, eu1}));
  runBlocking(p.exec(bg(), "INSERT INTO nodes (id, hostname, cluster_id) VALUES ($1, 'n1', $2)", {kNode, eu1}));
  runBlocking(p.exec(bg(), "INSERT INTO apps (id, tenant_id, project_id, cluster_id, name, slug, image) VALUES "
                           "('a1000000-0000-0000-0000-000000000000', $1, $2, $3, 'api', 'api', 'img')", {kAcme, edge, eu1}));
  // The second deployment has no cluster; its allocation is expected to land in the seeded
  // cluster.
  runBlocking(p.exec(bg(), "INSERT INTO deployments (id, app_id, tenant_id, image, cluster_id) VALUES "
                           "('de000000-0000-0000-0000-000000000001', 'a1000000-0000-0000-0000-000000000000', $1, 'img', $2), "
                           "('de000000-0000-0000-0000-000000000002', 'a1000000-0000-0000-0000-000000000000', $1, 'img', NULL)",
                     {kAcme, eu1}));
  // Both allocations use the same pool and node, with different block indexes and links.
  runBlocking(p.exec(bg(), "INSERT INTO vm_network_allocations (deployment_id, pool, block_index, link, host_ip, guest_ip, node_id) VALUES "
                           "('de000000-0000-0000-0000-000000000001', '10.0.0.0/16', 0, '10.0.0.0/30', '10.0.0.1', '10.0.0.2', $1), "
                           "('de000000-0000-0000-0000-000000000002', '10.0.0.0/16', 1, '10.0.0.4/30', '10.0.0.5', '10.0.0.6', $1)",
                     {kNode}));
  upgrade();

  // Default projects without a cluster went to the seeded one; a project
  // that had a cluster kept it.
  EXPECT_EQ(column(p, "SELECT concat_ws('|', slug, cluster_id) FROM projects WHERE tenant_id = $1 ORDER BY slug", {kAcme}),
            (Lines{std::string("default|") + kDefaultCluster, "edge|" + eu1}));
  // An allocation takes the cluster of its deployment. Deployment 1 gives eu-1, and deployment 2,
  // which has no cluster, gives the seeded cluster.
  EXPECT_EQ(column(p, "SELECT concat_ws('|', deployment_id, cluster_id) FROM vm_network_allocations ORDER BY deployment_id"),
            (Lines{"de000000-0000-0000-0000-000000000001|" + eu1,
                   std::string("de000000-0000-0000-0000-000000000002|") + kDefaultCluster}));
  // Link addresses may now repeat in another cluster.
  runBlocking(p.exec(bg(), "UPDATE deployments SET cluster_id = $1 WHERE id = 'de000000-0000-0000-0000-000000000002'", {eu1}));
  // The third deployment is placed in the seeded cluster so that its allocation can reuse
  // allocation 1's block and link in another cluster.
  runBlocking(p.exec(bg(), "INSERT INTO deployments (id, app_id, tenant_id, image, cluster_id) VALUES "
                           "('de000000-0000-0000-0000-000000000003', 'a1000000-0000-0000-0000-000000000000', $1, 'img', $2)",
                     {kAcme, kDefaultCluster}));
  runBlocking(p.exec(bg(), "INSERT INTO vm_network_allocations (deployment_id, pool, block_index, link, host_ip, guest_ip, cluster_id) "
                           "VALUES ('de000000-0000-0000-0000-000000000003', '10.0.0.0/16', 0, '10.0.0.0/30', '10.0.0.1', '10.0.0.2', $1)",
                     {kDefaultCluster}));
  // The platform tenant moved to the one real datacenter; others stay.
  EXPECT_EQ(column(p, "SELECT concat_ws('|', slug, datacenter_id) FROM tenants ORDER BY slug"),
            (Lines{"acme|" + eu, "platform|" + eu}));
}

// The last file before the clean-up of the platform tenant's datacenter and
// the final default-project trigger. Two real datacenters leave the choice
// open, and a second datacenter has its own "default" cluster.
TEST_F(SchemaUpgrade, FromServiceTokenNames) {
  // Two real datacenters are written here, so there is no single datacenter to move the platform
  // tenant to.
  ASSERT_NO_FATAL_FAILURE(stopAt("0044_service_token_names.sql"));
  auto& p = *pool_;
  const std::string eu = "d1000000-0000-0000-0000-000000000000";
  const std::string us = "d2000000-0000-0000-0000-000000000000";
  const std::string euDefault = "c1000000-0000-0000-0000-000000000000";
  runBlocking(p.exec(bg(), "INSERT INTO datacenters (id, slug, name) VALUES ($1, 'eu', 'EU'), ($2, 'us', 'US')", {eu, us}));
  // A cluster with the slug "default" in eu, beside the seeded default cluster.
  runBlocking(p.exec(bg(), "INSERT INTO clusters (id, datacenter_id, slug) VALUES ($1, $2, 'default')", {euDefault, eu}));
  runBlocking(p.exec(bg(), "INSERT INTO operators (id, email, password_hash, role) VALUES "
                           "('0b000000-0000-0000-0000-000000000000', 'ops@x', 'h', 'admin')"));
  // Two tokens share the name "ci", one revoked and one live.
  runBlocking(p.exec(bg(), "INSERT INTO noc_service_tokens (id, name, token_hash, revoked_at) VALUES "
                           "(gen_random_uuid(), 'ci', '\\x01', now()), (gen_random_uuid(), 'ci', '\\x02', NULL)"));
  runBlocking(p.exec(bg(), "INSERT INTO user_sessions (id, kind, operator_id, token_hash, expires_at) VALUES "
                           "(gen_random_uuid(), 'operator', '0b000000-0000-0000-0000-000000000000', '\\x03', now() + interval '1 hour')"));
  upgrade();

  // With two real datacenters, the platform tenant stays in the seeded datacenter.
  EXPECT_EQ(one(p, "SELECT datacenter_id FROM tenants WHERE slug = 'platform'"), kDefaultDatacenter);
  // Both tokens named "ci" survive the upgrade; neither is removed.
  EXPECT_EQ(one(p, "SELECT count(*) FROM noc_service_tokens WHERE name = 'ci'"), "2");
  // With two clusters slugged "default" a new tenant still gets its project,
  // in the seeded cluster.
  runBlocking(p.exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id) VALUES ($1, 'Acme', 'acme', '\\x01', $2)",
                     {kAcme, eu}));
  // Acme lives in eu, which has its own "default" cluster, yet the project goes to the seeded
  // cluster.
  EXPECT_EQ(column(p, "SELECT concat_ws('|', id, cluster_id) FROM projects WHERE tenant_id = $1", {kAcme}),
            Lines{defaultProject(kAcme) + "|" + kDefaultCluster});
}

// Agents' update reports did not reach a rollout's progress yet: open
// rollouts take the outcomes their hosts already reported, the latest task
// of a host deciding; finished rollouts and tasks still running stay out.
TEST_F(SchemaUpgrade, FromRolloutLookups) {
  ASSERT_NO_FATAL_FAILURE(stopAt("0074_admin_view_lookups.sql"));
  auto& p = *pool_;
  const std::string release = "9e000000-0000-0000-0000-000000000000";
  const std::string open = "90000000-0000-0000-0000-000000000001";
  const std::string done = "90000000-0000-0000-0000-000000000002";
  const std::string a = "d0000000-0000-0000-0000-00000000000a";
  const std::string b = "d0000000-0000-0000-0000-00000000000b";
  const std::string c = "d0000000-0000-0000-0000-00000000000c";
  runBlocking(p.exec(bg(), "INSERT INTO nodes (id, hostname) VALUES ($1, 'a'), ($2, 'b'), ($3, 'c')", {a, b, c}));
  runBlocking(p.exec(bg(), "INSERT INTO releases (id, version, component, sha256, artifact_uri) "
                           "VALUES ($1, '1.0.0', 'gateway', 'x', 'https://x')", {release}));
  // The rolling rollout starts with empty done and failed lists. The cancelled one has neither
  // key.
  runBlocking(p.exec(bg(), "INSERT INTO rollouts (id, release_id, datacenter_id, state, targets, progress) VALUES "
                           "($1, $3, $4, 'rolling', '[]', '{\"pending\": [], \"done\": [], \"failed\": [], \"batches\": 2}'), "
                           "($2, $3, $4, 'cancelled', '[]', '{\"pending\": [], \"batches\": 1}')",
                     {open, done, release, kDefaultDatacenter}));
  // a: failed, then succeeded; b: failed; c: still running. The cancelled
  // rollout's host succeeded.
  runBlocking(p.exec(bg(), "INSERT INTO tasks (id, node_id, type, status, rollout_id, finished_at) VALUES "
                           "(gen_random_uuid(), $1, 'update_component', 'failed', $4, now() - interval '2 minutes'), "
                           "(gen_random_uuid(), $1, 'update_component', 'succeeded', $4, now() - interval '1 minute'), "
                           "(gen_random_uuid(), $2, 'update_component', 'failed', $4, now()), "
                           "(gen_random_uuid(), $3, 'update_component', 'running', $4, NULL), "
                           "(gen_random_uuid(), $1, 'update_component', 'succeeded', $5, now())",
                     {a, b, c, open, done}));
  upgrade();

  // For node a the newest task, the success, counts, so a is in done and not in failed. Node b is
  // in failed, and the running node c is in neither. pending and batches stay as written.
  EXPECT_EQ(one(p, "SELECT concat_ws('|', progress->'done', progress->'failed', progress->'pending', progress->'batches') "
                   "FROM rollouts WHERE id = $1", {open}),
            "[\"" + a + "\"]|[\"" + b + "\"]|[]|2");
  // The cancelled rollout gains no done list even though its host succeeded. Its jsonb text comes
  // back with keys reordered and spacing normalised.
  EXPECT_EQ(one(p, "SELECT progress::text FROM rollouts WHERE id = $1", {done}), "{\"batches\": 1, \"pending\": []}");
}

}  // namespace
}  // namespace quorvel::db
