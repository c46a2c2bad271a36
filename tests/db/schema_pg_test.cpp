// The real migration files against a real server: what a fresh database
// holds, that upgrading from an older schema ends in the same place, and the
// insert triggers that every writer of apps, deployments, volumes, tasks and
// tenants relies on.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "tests/support/migrations.h"
#include "tests/support/pg.h"

namespace quorvel::db {
namespace {

using async::runBlocking;

// Runs the migrations against a live PostgreSQL database and compares the results with fixed
// expectations. Each test creates its own TestDatabase, connects a Pool and calls Migrate. Migrate
// may first be stopped at a named file through migrationsUpTo, so that a later full Migrate acts
// as an upgrade. column and schemaOf turn query results into string lists that compare with ==,
// and missingFrom shows the difference in both directions. defaultProjectId recomputes the project
// id the database derives, so tests can predict rows made by triggers without looking them up
// first.
ctx::Ctx bg() { return ctx::Context::background(); }

using Opt = std::optional<std::string>;

// Fixed ids of the seeded rows, compared as text, so they must match the server's text form of a
// uuid: lower-case hex with dashes.
constexpr const char* kPlatformTenant = "00000000-0000-0000-0000-000000000001";
// The default datacenter and the platform tenant share one value; they are rows in different
// tables, so the tests never confuse them.
constexpr const char* kDefaultDatacenter = "00000000-0000-0000-0000-000000000001";
constexpr const char* kDefaultCluster = "00000000-0000-0000-0000-000000000002";
constexpr const char* kDefaultControlPlane = "00000000-0000-0000-0000-000000000003";

// The names are stored in schema_migrations and shared between program
// versions: a renamed or missing file would make an upgraded database run it
// again.
const std::vector<std::string> kFiles = {
    "0001_init.sql",
    "0002_replacement.sql",
    "0003_vm_sizing.sql",
    "0004_custom_domains.sql",
    "0005_volumes.sql",
    "0006_databases.sql",
    "0007_tenant_credentials.sql",
    "0008_source_builds.sql",
    "0009_app_metrics.sql",
    "0010_vm_metrics.sql",
    "0012_deployment_resources.sql",
    "0013_vm_usage_metrics.sql",
    "0014_volumes_autoscale.sql",
    "0015_caches.sql",
    "0016_cache_metrics.sql",
    "0017_cache_tiers.sql",
    "0018_cache_tls.sql",
    "0019_secret_crypto.sql",
    "0020_secrets.sql",
    "0021_secrets_cluster.sql",
    "0022_s3.sql",
    "0023_s3_metrics.sql",
    "0024_s3_pool_recreate.sql",
    "0025_s3_bucket_ids.sql",
    "0026_s3_bucket_recreate.sql",
    "0027_ha_replicas.sql",
    "0028_health.sql",
    "0029_db_failover.sql",
    "0030_registry.sql",
    "0031_app_images.sql",
    "0032_registry_volume.sql",
    "0033_projects.sql",
    "0034_vm_ipam.sql",
    "0035_vm_ipam_node.sql",
    "0036_s3_cluster.sql",
    "0037_datacenter_scope.sql",
    "0038_sessions_noc.sql",
    "0039_multicluster_enforcement.sql",
    "0040_latency_rollups.sql",
    "0041_noc_governance.sql",
    "0042_platform_releases.sql",
    "0043_noc_service_tokens.sql",
    "0044_service_token_names.sql",
    "0045_default_dc_cleanup.sql",
    "0046_default_project_scope.sql",
    "0047_default_project_cluster_choice.sql",
    "0048_credential_digest_indexes.sql",
    "0049_app_deployment_lookups.sql",
    "0051_deployment_lookups.sql",
    "0052_agent_outcome_indexes.sql",
    "0053_image_reference_indexes.sql",
    "0054_deployment_node_load.sql",
    "0056_registry_image_prefix_indexes.sql",
    "0057_service_pair_lookups.sql",
    "0062_kms_key_paths.sql",
    "0063_secret_admin_order.sql",
    "0064_s3_bucket_attention.sql",
    "0066_alert_fingerprint_lookups.sql",
    "0068_rollout_lookups.sql",
    "0072_noc_operation_lookups.sql",
    "0074_admin_view_lookups.sql",
    "0076_rollout_reported_outcomes.sql",
};

// The default project's id computed outside the database: MD5 of the
// tenant id's text and ":quorvel:default-project", read as a UUID.
std::string defaultProjectId(const std::string& tenantId) {
  // Hashes the tenant id exactly as given, so callers must pass the lower-case dashed form the
  // server prints; any other spelling of the same uuid gives a different digest and a different
  // project id.
  std::string in = tenantId + ":quorvel:default-project";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For MD5, EVP_Digest sets len to 16, so the loop below writes 32 hex digits.
  EVP_Digest(in.data(), in.size(), md, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving the 8-4-4-4-12 uuid layout: byte 4 starts
    // after 8 hex digits, byte 6 after 12, and so on.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // High nibble first, so the byte 0x3c becomes "3c".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

// Reads only the first column of each row, in the order the query returns them. A NULL becomes the
// text <null>, so it still takes a slot and length checks stay meaningful.
std::vector<std::string> column(Pool& pool, const std::string& sql, const Params& params = {}) {
  auto r = runBlocking(pool.exec(bg(), sql, params));
  std::vector<std::string> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(r.isNull(i, 0) ? "<null>" : r.str(i, 0));
  return out;
}

// Everything that makes up the schema, one line per object, comparable across
// databases: columns in physical order, constraints, indexes, triggers and
// function bodies.
std::vector<std::string> schemaOf(Pool& pool) {
  // One sorted list lets two databases compare with == and lets missingFrom diff them.
  // ordinal_position makes a column appended by ALTER TABLE during an upgrade differ from the same
  // column declared in place in a fresh build. Function bodies catch a trigger function that one
  // path replaced and the other did not.
  return column(pool, R"SQL(
    SELECT * FROM (
      SELECT format('column %s.%s #%s %s null=%s default=%s', table_name, column_name, ordinal_position,
                    data_type, is_nullable, coalesce(column_default, '-'))
        FROM information_schema.columns WHERE table_schema = 'public'
      UNION ALL
      SELECT format('constraint %s.%s %s', conrelid::regclass, conname, pg_get_constraintdef(oid))
        FROM pg_constraint WHERE connamespace = 'public'::regnamespace
      UNION ALL
      SELECT format('index %s', indexdef) FROM pg_indexes WHERE schemaname = 'public'
      UNION ALL
      SELECT format('trigger %s', pg_get_triggerdef(oid)) FROM pg_trigger WHERE NOT tgisinternal
      UNION ALL
      SELECT format('function %s', pg_get_functiondef(oid)) FROM pg_proc WHERE pronamespace = 'public'::regnamespace
    ) s(line) ORDER BY line)SQL");
}

// Lines of `a` missing from `b`, for a readable failure message.
std::string missingFrom(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // set_difference walks both lists in step, so it relies on both coming from schemaOf, which
  // sorts them the same way.
  std::vector<std::string> diff;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
  std::string out;
  for (const auto& l : diff) out += "  " + l + "\n";
  return out;
}

// want is the fresh database and got the upgraded one. On failure, the message lists only each
// side's extra lines instead of two full schema dumps.
void expectSameSchema(Pool& want, Pool& got, const std::string& label) {
  auto a = schemaOf(want);
  auto b = schemaOf(got);
  EXPECT_TRUE(a == b) << label << "\nonly in the fresh database:\n"
                      << missingFrom(a, b) << "only in the upgraded database:\n"
                      << missingFrom(b, a);
}

// Builds a database from nothing and checks the applied files, the seeded rows, the empty runtime
// tables and the token-digest indexes. It also checks that a second Migrate changes nothing.
TEST(Schema, FreshDatabaseHoldsEveryFileAndTheSeedRows) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url());
  Migrate(bg(), *pool);

  // Both sides are in name order, which the zero-padded prefixes make the numeric order. kFiles
  // must list exactly the applied files, gaps in the numbering included.
  EXPECT_EQ(column(*pool, "SELECT name FROM schema_migrations ORDER BY name"), kFiles);
  // Saved with the applied_at timestamps, so the rerun at the end proves that no row was
  // rewritten, not just that the names match.
  auto recorded = column(*pool, "SELECT name || ' ' || applied_at::text FROM schema_migrations ORDER BY name");
  auto schema = schemaOf(*pool);

  // The seeds and nothing else.
  auto t = runBlocking(pool->queryRow(bg(), "SELECT id::text, name, slug, length(api_key_hash) AS key_len, limits::text, "
                                            "email, password_hash, datacenter_id::text FROM tenants"));
  // Counted separately, because the single row fetched above says nothing about how many tenants
  // there are.
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM tenants")).i64(0, 0), 1);
  EXPECT_EQ(t.str(0, "id"), kPlatformTenant);
  EXPECT_EQ(t.str(0, "name"), "Platform");
  EXPECT_EQ(t.str(0, "slug"), "platform");
  EXPECT_EQ(t.i64(0, "key_len"), 0);
  EXPECT_EQ(t.str(0, "limits"), "{}");
  // opt gives an empty optional for NULL, so these checks require the seed to leave the login
  // fields NULL.
  EXPECT_FALSE(t.opt(0, "email"));
  EXPECT_FALSE(t.opt(0, "password_hash"));
  EXPECT_EQ(t.opt(0, "datacenter_id"), Opt(kDefaultDatacenter));

  // concat_ws skips NULL arguments instead of writing them. A NULL column here would shorten the
  // string and fail the comparison rather than pass silently.
  EXPECT_EQ(column(*pool, "SELECT concat_ws('|', id, slug, name, status) FROM datacenters"),
            std::vector<std::string>{std::string(kDefaultDatacenter) + "|default|Default|active"});
  EXPECT_EQ(column(*pool, "SELECT concat_ws('|', id, datacenter_id, slug, name, status) FROM clusters"),
            std::vector<std::string>{std::string(kDefaultCluster) + "|" + kDefaultDatacenter + "|default|Default|active"});
  // The brackets keep the domain field visible: a NULL domain would make the whole bracketed term
  // NULL and concat_ws would drop it, while any text lands between the brackets.
  EXPECT_EQ(column(*pool, "SELECT concat_ws('|', datacenter_id, brand_name, '[' || domain || ']', verified, theme, support) "
                          "FROM whitelabels"),
            std::vector<std::string>{std::string(kDefaultDatacenter) + "|Quorvel|[]|f|{}|{}"});
  EXPECT_EQ(column(*pool, "SELECT concat_ws('|', id, datacenter_id, status, endpoints) FROM control_planes"),
            std::vector<std::string>{std::string(kDefaultControlPlane) + "|" + kDefaultDatacenter + "|unknown|[]"});

  // The platform tenant's default project has the same id in every database.
  const std::string platformProject = defaultProjectId(kPlatformTenant);
  // Pins the computed value so defaultProjectId cannot drift unnoticed. The next two checks then
  // tie the seeded row and the SQL function to the same id.
  EXPECT_EQ(platformProject, "6989b3eb-b92d-eaf2-79fe-5f597636c1fb");
  EXPECT_EQ(column(*pool, "SELECT concat_ws('|', id, tenant_id, slug, name, cluster_id) FROM projects"),
            std::vector<std::string>{platformProject + "|" + kPlatformTenant + "|default|Default|" + kDefaultCluster});
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT quorvel_default_project_id($1)::text", {kPlatformTenant})).str(0, 0),
            platformProject);

  // Tables that hold only runtime data must start empty; the table name in the failure message
  // tells which one did not.
  for (const char* table : {"nodes", "apps", "deployments", "tasks", "volumes", "operators", "user_sessions",
                            "noc_service_tokens", "events", "audit_log"}) {
    EXPECT_EQ(runBlocking(pool->queryRow(bg(), std::string("SELECT count(*) FROM ") + table)).i64(0, 0), 0) << table;
  }

  // Every authenticated request looks its caller up by a token digest; each
  // of these columns must lead some index.
  for (const auto& [table, col] : std::vector<std::pair<std::string, std::string>>{
           {"tenants", "api_key_hash"}, {"user_sessions", "token_hash"}, {"nodes", "token_hash"},
           {"gateway_credentials", "token_hash"}, {"noc_service_tokens", "token_hash"},
           {"cluster_install_tokens", "token_hash"}}) {
    // indkey[0] is the first column of an index, so this counts the indexes led by the given
    // column. Exactly one is expected, so a duplicate index fails as well as a missing one.
    EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
                                               "AND a.attnum = i.indkey[0] WHERE i.indrelid = $1::regclass AND a.attname = $2",
                                         {table, col})).i64(0, 0), 1)
        << table << "." << col;
  }

  // A second start applies nothing.
  Migrate(bg(), *pool);
  // Equal names and timestamps show that the rerun applied and recorded nothing. The unchanged
  // schema and the single project show that the seeds did not run twice.
  EXPECT_EQ(column(*pool, "SELECT name || ' ' || applied_at::text FROM schema_migrations ORDER BY name"), recorded);
  EXPECT_EQ(schemaOf(*pool), schema);
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM projects")).i64(0, 0), 1);
}

// Compares the full schema of a database migrated in one go with databases migrated in two steps,
// both with and without rows in place.
TEST(Schema, UpgradeFromAnOlderSchemaMatchesAFreshOne) {
  testsupport::TestDatabase freshDb;
  auto fresh = Connect(bg(), freshDb.url());
  Migrate(bg(), *fresh);

  // A database from before deployment sizing, projects and scopes, with rows
  // that the later files must carry forward.
  {
    testsupport::TestDatabase tdb;
    auto pool = Connect(bg(), tdb.url());
    // Stops at the named file, so the inserts below use that point's column set. The full Migrate
    // after them then applies every later file to tables that already hold rows.
    Migrate(bg(), *pool, testsupport::migrationsUpTo("0010_vm_metrics.sql"));
    const std::string tenant = "11111111-1111-1111-1111-111111111111";
    // The rows form one chain: tenant, app, then volume and deployment, then a task on the node.
    // Each later file therefore meets rows it has to fill in.
    runBlocking(pool->exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, 'Acme', 'acme', '\\x01')", {tenant}));
    runBlocking(pool->exec(bg(), "INSERT INTO nodes (id, hostname) VALUES ('22222222-2222-2222-2222-222222222222', 'host-1')"));
    runBlocking(pool->exec(bg(), "INSERT INTO apps (id, tenant_id, name, slug, image, memory_mib, vcpus) "
                                 "VALUES ('33333333-3333-3333-3333-333333333333', $1, 'web', 'web', 'img', 1024, 4)", {tenant}));
    runBlocking(pool->exec(bg(), "INSERT INTO volumes (id, tenant_id, app_id, size_mb) VALUES "
                                 "('55555555-5555-5555-5555-555555555555', $1, '33333333-3333-3333-3333-333333333333', 128)", {tenant}));
    runBlocking(pool->exec(bg(), "INSERT INTO deployments (id, app_id, tenant_id, image) VALUES "
                                 "('44444444-4444-4444-4444-444444444444', '33333333-3333-3333-3333-333333333333', $1, 'img')", {tenant}));
    runBlocking(pool->exec(bg(), "INSERT INTO tasks (id, deployment_id, node_id, type) VALUES ('66666666-6666-6666-6666-666666666666', "
                                 "'44444444-4444-4444-4444-444444444444', '22222222-2222-2222-2222-222222222222', 'boot_vm')"));
    Migrate(bg(), *pool);

    // The rows must not change the resulting schema: any default, constraint or column order that
    // differs from a fresh build fails here.
    expectSameSchema(*fresh, *pool, "upgraded from 0010 with rows");
    // Upgraded tenants get the same derived project id as new ones, so the id can be computed
    // without a lookup.
    const std::string project = defaultProjectId(tenant);
    EXPECT_EQ(column(*pool, "SELECT concat_ws('|', slug, id, cluster_id) FROM projects WHERE tenant_id = $1", {tenant}),
              std::vector<std::string>{"default|" + project + "|" + kDefaultCluster});
    EXPECT_EQ(column(*pool, "SELECT concat_ws('|', project_id, cluster_id) FROM apps"),
              std::vector<std::string>{project + "|" + kDefaultCluster});
    // The deployment row was inserted without sizing, yet it must show the app's 1024 and 4.
    // revision_id = id prints t when the old deployment became its own revision.
    EXPECT_EQ(column(*pool, "SELECT concat_ws('|', memory_mib, vcpus, revision_id = id, project_id, cluster_id) FROM deployments"),
              std::vector<std::string>{"1024|4|t|" + project + "|" + kDefaultCluster});
    EXPECT_EQ(column(*pool, "SELECT concat_ws('|', project_id, cluster_id) FROM volumes"),
              std::vector<std::string>{project + "|" + kDefaultCluster});
    EXPECT_EQ(column(*pool, "SELECT cluster_id::text FROM tasks"), std::vector<std::string>{kDefaultCluster});
    EXPECT_EQ(column(*pool, "SELECT cluster_id::text FROM nodes"), std::vector<std::string>{kDefaultCluster});
    // Two rows, the seeded Platform tenant and Acme, both expected in the default datacenter.
    EXPECT_EQ(column(*pool, "SELECT datacenter_id::text FROM tenants ORDER BY slug"),
              (std::vector<std::string>{kDefaultDatacenter, kDefaultDatacenter}));
  }

  // Empty databases stopped at the files that reshape the schema.
  for (const char* last : {"0019_secret_crypto.sql", "0033_projects.sql", "0038_sessions_noc.sql", "0046_default_project_scope.sql"}) {
    // Declared inside the loop, so each stopping point gets its own database, and its destructor
    // runs at the end of each iteration.
    testsupport::TestDatabase tdb;
    auto pool = Connect(bg(), tdb.url());
    // These databases are empty when the later files run, so this isolates the reshaping steps
    // from data. Stopping at a file and then running the rest must still land on the fresh schema.
    Migrate(bg(), *pool, testsupport::migrationsUpTo(last));
    Migrate(bg(), *pool);
    expectSameSchema(*fresh, *pool, std::string("upgraded from ") + last);
  }
}

// One insert, paired with the project and cluster the triggers should leave on the new row;
// nullopt means NULL is expected.
struct TriggerCase {
  const char* name;
  std::string insert;  // INSERT ... RETURNING project_id::text, cluster_id::text
  // The expected first returned column. Task cases return NULL there so that the same two-column
  // check fits them.
  Opt project;
  Opt cluster;
};

// Runs each insert trigger through its cases on one shared set of fixtures. Then checks that the
// project reference is scoped to the tenant and that an update is not passed on to other rows.
TEST(Schema, InsertTriggersFillProjectAndCluster) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url());
  Migrate(bg(), *pool);

  // Tenant acme with its default project (default cluster) and a project
  // "edge" in a second cluster; a node in that second cluster; another tenant.
  const std::string acme = "a0000000-0000-0000-0000-00000000000a";
  const std::string other = "b0000000-0000-0000-0000-00000000000b";
  // A second cluster distinct from the default one, so each case shows which source its cluster
  // came from.
  const std::string cluster2 = "c0000000-0000-0000-0000-000000000002";
  const std::string edge = "e0000000-0000-0000-0000-00000000000e";
  runBlocking(pool->exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, 'Acme', 'acme', '\\x01')", {acme}));
  runBlocking(pool->exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, 'Other', 'other', '\\x02')", {other}));
  runBlocking(pool->exec(bg(), "INSERT INTO clusters (id, datacenter_id, slug) VALUES ($1, $2, 'second')", {cluster2, kDefaultDatacenter}));
  // edge is in cluster2 while acme's default project stays in the default cluster. A case ending
  // in cluster2 must therefore have gone through edge or an explicit value.
  runBlocking(pool->exec(bg(), "INSERT INTO projects (id, tenant_id, slug, name, cluster_id) VALUES ($1, $2, 'edge', 'Edge', $3)",
                         {edge, acme, cluster2}));
  runBlocking(pool->exec(bg(), "INSERT INTO nodes (id, hostname, cluster_id) VALUES ('d0000000-0000-0000-0000-00000000000d', 'n1', $1)",
                         {cluster2}));
  // Fixtures the cases build on: an app in "edge", and a deployment of it whose
  // cluster is left NULL on purpose.
  runBlocking(pool->exec(bg(), "INSERT INTO apps (id, tenant_id, project_id, name, slug, image) "
                               "VALUES ('a1000000-0000-0000-0000-000000000000', $1, $2, 'api', 'api', 'img')", {acme, edge}));
  runBlocking(pool->exec(bg(), "INSERT INTO deployments (id, app_id, tenant_id, image) VALUES "
                               "('de000000-0000-0000-0000-000000000000', 'a1000000-0000-0000-0000-000000000000', $1, 'img')", {acme}));
  // Done by UPDATE because the triggers fire only on insert; this leaves a deployment whose
  // cluster is NULL for the task case below.
  runBlocking(pool->exec(bg(), "UPDATE deployments SET cluster_id = NULL WHERE id = 'de000000-0000-0000-0000-000000000000'"));

  const std::string acmeDefault = defaultProjectId(acme);
  // Inserting acme made its default project, in the default cluster, with the id defaultProjectId
  // predicts.
  EXPECT_EQ(column(*pool, "SELECT concat_ws('|', id, slug, name, cluster_id) FROM projects WHERE tenant_id = $1 "
                          "AND slug = 'default'", {acme}),
            std::vector<std::string>{acmeDefault + "|default|Default|" + kDefaultCluster});
  // Other owns only its default project, so edge belongs to acme alone.
  EXPECT_EQ(column(*pool, "SELECT count(*)::text FROM projects WHERE tenant_id = $1", {other}),
            std::vector<std::string>{"1"});

  // The cases run in order on one database, and each adds a row that none of the later cases
  // reads. The third case shows an explicit cluster may differ from the project's: it gets
  // acmeDefault, whose cluster is the default, yet keeps cluster2. The task case with the
  // NULL-cluster deployment stays NULL even though its node is in cluster2.
  const std::vector<TriggerCase> cases = {
      {"app without project or cluster takes the default project and its cluster",
       "INSERT INTO apps (id, tenant_id, name, slug, image) VALUES (gen_random_uuid(), "
       "'a0000000-0000-0000-0000-00000000000a', 'a', 'a', 'img') RETURNING project_id::text, cluster_id::text",
       acmeDefault, kDefaultCluster},
      {"app with a project and no cluster takes that project's cluster",
       "INSERT INTO apps (id, tenant_id, project_id, name, slug, image) VALUES (gen_random_uuid(), "
       "'a0000000-0000-0000-0000-00000000000a', 'e0000000-0000-0000-0000-00000000000e', 'b', 'b', 'img') "
       "RETURNING project_id::text, cluster_id::text",
       edge, cluster2},
      {"app with an explicit cluster keeps it",
       "INSERT INTO apps (id, tenant_id, cluster_id, name, slug, image) VALUES (gen_random_uuid(), "
       "'a0000000-0000-0000-0000-00000000000a', 'c0000000-0000-0000-0000-000000000002', 'c', 'c', 'img') "
       "RETURNING project_id::text, cluster_id::text",
       acmeDefault, cluster2},
      {"deployment takes its app's project whatever the insert says, and its cluster",
       "INSERT INTO deployments (id, app_id, tenant_id, project_id, image) VALUES (gen_random_uuid(), "
       "'a1000000-0000-0000-0000-000000000000', 'a0000000-0000-0000-0000-00000000000a', '" +
           acmeDefault + "', 'img') RETURNING project_id::text, cluster_id::text",
       edge, cluster2},
      {"deployment with an explicit cluster keeps it",
       "INSERT INTO deployments (id, app_id, tenant_id, cluster_id, image) VALUES (gen_random_uuid(), "
       "'a1000000-0000-0000-0000-000000000000', 'a0000000-0000-0000-0000-00000000000a', "
       "'00000000-0000-0000-0000-000000000002', 'img') RETURNING project_id::text, cluster_id::text",
       edge, kDefaultCluster},
      {"volume takes its app's project whatever the insert says, and its cluster",
       "INSERT INTO volumes (id, tenant_id, app_id, project_id, size_mb) VALUES (gen_random_uuid(), "
       "'a0000000-0000-0000-0000-00000000000a', 'a1000000-0000-0000-0000-000000000000', '" +
           acmeDefault + "', 64) RETURNING project_id::text, cluster_id::text",
       edge, cluster2},
      {"task of a deployment takes the deployment's cluster, even when that is NULL",
       "INSERT INTO tasks (id, deployment_id, node_id, type) VALUES (gen_random_uuid(), "
       "'de000000-0000-0000-0000-000000000000', 'd0000000-0000-0000-0000-00000000000d', 'stop_vm') "
       "RETURNING NULL::text, cluster_id::text",
       std::nullopt, std::nullopt},
      {"task without a deployment takes its node's cluster",
       "INSERT INTO tasks (id, node_id, type) VALUES (gen_random_uuid(), "
       "'d0000000-0000-0000-0000-00000000000d', 'create_volume') RETURNING NULL::text, cluster_id::text",
       std::nullopt, cluster2},
      {"task with an explicit cluster keeps it",
       "INSERT INTO tasks (id, node_id, type, cluster_id) VALUES (gen_random_uuid(), "
       "'d0000000-0000-0000-0000-00000000000d', 'create_volume', '00000000-0000-0000-0000-000000000002') "
       "RETURNING NULL::text, cluster_id::text",
       std::nullopt, kDefaultCluster},
  };
  // SCOPED_TRACE tags every failure in the iteration with the case name, and EXPECT_EQ lets the
  // remaining cases run after one fails.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The values come from the RETURNING row, so they are what the triggers left, not what the
    // insert listed.
    auto r = runBlocking(pool->queryRow(bg(), tc.insert));
    EXPECT_EQ(r.opt(0, 0), tc.project);
    EXPECT_EQ(r.opt(0, 1), tc.cluster);
  }

  // The composite reference keeps a row inside its own tenant's projects.
  try {
    // edge belongs to acme, so an app claiming tenant other together with project edge finds no
    // matching project and tenant pair.
    runBlocking(pool->exec(bg(), "INSERT INTO apps (id, tenant_id, project_id, name, slug, image) VALUES (gen_random_uuid(), $1, $2, "
                                 "'x', 'x', 'img')", {other, edge}));
    // FAIL returns from the test, so reaching it means the insert was accepted.
    FAIL() << "an app in another tenant's project was accepted";
  } catch (const Error& e) {
    // 23503 is PostgreSQL's foreign_key_violation code. The constraint name shows it was the
    // tenant-scoped reference that rejected the row.
    EXPECT_EQ(e.sqlstate(), "23503");
    EXPECT_EQ(e.constraint(), "apps_project_tenant_fk");
  }
  // The triggers fire on insert only: moving an app moves nothing else.
  runBlocking(pool->exec(bg(), "UPDATE apps SET cluster_id = $1 WHERE id = 'a1000000-0000-0000-0000-000000000000'", {kDefaultCluster}));
  // The volume inserted by its case is the only volume, and it stays in cluster2 after its app
  // moves to the default cluster.
  EXPECT_EQ(column(*pool, "SELECT DISTINCT cluster_id::text FROM volumes"), std::vector<std::string>{cluster2});
}

// Checks which cluster a new tenant's default project gets when more than one cluster has the slug
// default.
TEST(Schema, DefaultProjectClusterWithSeveralDefaultClusters) {
  testsupport::TestDatabase tdb;
  auto pool = Connect(bg(), tdb.url());
  Migrate(bg(), *pool);

  // Cluster slugs are unique per datacenter only: a second datacenter may
  // have its own "default" cluster.
  const std::string dc2 = "d2000000-0000-0000-0000-000000000000";
  const std::string dc3 = "d3000000-0000-0000-0000-000000000000";
  const std::string cluster2 = "c2000000-0000-0000-0000-000000000000";
  const std::string cluster3 = "c3000000-0000-0000-0000-000000000000";
  // Backdated created_at values give the datacenters a known age order: dc2 is two days old and
  // dc3 one day.
  runBlocking(pool->exec(bg(), "INSERT INTO datacenters (id, slug, name, created_at) VALUES ($1, 'dc2', 'DC2', now() - interval '2 days'), "
                               "($2, 'dc3', 'DC3', now() - interval '1 day')", {dc2, dc3}));
  // cluster2 is two days old, older than any cluster created later in the test, which settles the
  // oldest-cluster fallback below.
  runBlocking(pool->exec(bg(), "INSERT INTO clusters (id, datacenter_id, slug, created_at) VALUES ($1, $2, 'default', now() - interval '2 days')",
                         {cluster2, dc2}));

  // Inserting the tenant makes the trigger create its default project, and the lambda returns that
  // project's cluster, or nullopt when it is NULL. Passing std::nullopt inserts a tenant with no
  // datacenter.
  auto projectCluster = [&](const std::string& tenantId, const std::string& slug, const Opt& datacenter) -> Opt {
    runBlocking(pool->exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash, datacenter_id) VALUES ($1, $2, $2, '\\x01', $3)",
                           {tenantId, slug, datacenter}));
    auto r = runBlocking(pool->queryRow(bg(), "SELECT cluster_id::text FROM projects WHERE tenant_id = $1 AND slug = 'default'", {tenantId}));
    return r.opt(0, 0);
  };

  // While the seeded cluster exists it wins, whatever the tenant's datacenter.
  EXPECT_EQ(projectCluster("10000000-0000-0000-0000-000000000001", "t1", dc2), Opt(kDefaultCluster));
  EXPECT_EQ(projectCluster("10000000-0000-0000-0000-000000000002", "t2", std::nullopt), Opt(kDefaultCluster));

  // Without it: the tenant's own datacenter's, else the oldest; none at all
  // leaves the project without a cluster.
  runBlocking(pool->exec(bg(), "UPDATE projects SET cluster_id = $1 WHERE cluster_id = $2", {cluster2, kDefaultCluster}));
  runBlocking(pool->exec(bg(), "DELETE FROM clusters WHERE id = $1", {kDefaultCluster}));
  // cluster3 is created now, so cluster2, backdated two days, stays the oldest.
  runBlocking(pool->exec(bg(), "INSERT INTO clusters (id, datacenter_id, slug) VALUES ($1, $2, 'default')", {cluster3, dc3}));
  // dc3 has a default cluster of its own, so t3 gets cluster3.
  EXPECT_EQ(projectCluster("10000000-0000-0000-0000-000000000003", "t3", dc3), Opt(cluster3));
  // The default datacenter has no cluster left, so t4 falls back to the oldest cluster: cluster2,
  // two days old, ahead of cluster3 created just now.
  EXPECT_EQ(projectCluster("10000000-0000-0000-0000-000000000004", "t4", std::string(kDefaultDatacenter)), Opt(cluster2));
  // With no datacenter at all, t5 also takes the oldest cluster, cluster2.
  EXPECT_EQ(projectCluster("10000000-0000-0000-0000-000000000005", "t5", std::nullopt), Opt(cluster2));
  // Unhooks every project so that all clusters can be deleted.
  runBlocking(pool->exec(bg(), "UPDATE projects SET cluster_id = NULL"));
  runBlocking(pool->exec(bg(), "DELETE FROM clusters"));
  // With no cluster left anywhere, the tenant insert still goes through and its default project's
  // cluster comes back NULL.
  EXPECT_EQ(projectCluster("10000000-0000-0000-0000-000000000006", "t6", dc2), std::nullopt);
}

}  // namespace
}  // namespace quorvel::db
