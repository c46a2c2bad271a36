// What the schema itself refuses, whoever writes: the one-live-task rule that
// keeps two writers from queueing work for the same deployment, and the
// checks on sizes, replica counts, statuses and versions. Handlers map these
// SQLSTATEs and constraint names to their answers, so both must hold exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "internal/db/db.h"
#include "tests/support/pg.h"

namespace quorvel::db {
namespace {

using async::runBlocking;

using namespace std::chrono_literals;

// Every statement in this file runs under the background context, with no deadline of its own.
ctx::Ctx bg() { return ctx::Context::background(); }

// Fixed ids let the case statements below name the seeded tenant, node and app directly in their
// SQL text.
constexpr const char* kAcme = "a0000000-0000-0000-0000-00000000000a";
constexpr const char* kNode = "d0000000-0000-0000-0000-00000000000d";
constexpr const char* kApp = "a1000000-0000-0000-0000-000000000000";
// Deployments whose only task is pending, running, and finished (succeeded
// and failed) respectively.
constexpr const char* kPendingDep = "de000000-0000-0000-0000-000000000001";
constexpr const char* kRunningDep = "de000000-0000-0000-0000-000000000002";
constexpr const char* kFinishedDep = "de000000-0000-0000-0000-000000000003";
// The succeeded task of kFinishedDep, given a fixed id so that a case can reopen it with an
// UPDATE.
constexpr const char* kFinishedTask = "7a000000-0000-0000-0000-000000000003";
// A failed earlier task of the deployment whose task is running.
constexpr const char* kFailedBesideRunning = "7a000000-0000-0000-0000-000000000002";
// The one seeded volume, 128 MiB and inside the allowed range, so the resize case changes only its
// size.
constexpr const char* kVolume = "70000000-0000-0000-0000-000000000000";

// One statement and what the schema must do with it: accepted when sqlstate is empty, otherwise
// refused with both this SQLSTATE and exactly this constraint name.
struct ConstraintCase {
  const char* name;
  std::string sql;
  const char* sqlstate;    // empty: the statement must be accepted
  const char* constraint;  // the name a handler would match on
};

// The deployment is pasted into the text as written, so callers pass either a quoted id or the
// bare word NULL; every task goes on kNode with type boot_vm. For example, taskInsert("NULL",
// "pending") inserts a task with no deployment, and the no-deployment case appends two more VALUES
// rows to it.
std::string taskInsert(const std::string& deployment, const std::string& status) {
  return "INSERT INTO tasks (id, deployment_id, node_id, type, status) VALUES (gen_random_uuid(), " + deployment +
         ", '" + kNode + "', 'boot_vm', '" + status + "')";
}
// Quotes the id for taskInsert, so depTask(kPendingDep, "claimed") inserts a claimed boot_vm task
// for the pending deployment.
std::string depTask(const char* deployment, const std::string& status) {
  return taskInsert(std::string("'") + deployment + "'", status);
}

// Each call inserts a fresh id under the seeded tenant and app, so the size is the only value that
// varies between the volume cases.
std::string volumeOfSize(int sizeMb) {
  return std::string("INSERT INTO volumes (id, tenant_id, app_id, size_mb) VALUES (gen_random_uuid(), '") + kAcme +
         "', '" + kApp + "', " + std::to_string(sizeMb) + ")";
}

// The slug is "r" followed by the count, so appWithReplicas(33) inserts slug r33 with 33 replicas.
std::string appWithReplicas(int replicas) {
  return std::string("INSERT INTO apps (id, tenant_id, name, slug, image, replicas) VALUES (gen_random_uuid(), '") +
         kAcme + "', 'r', 'r" + std::to_string(replicas) + "', 'img', " + std::to_string(replicas) + ")";
}

// The default channel is candidate, which the accepted version case takes, so the version cases
// exercise the version check and only the channel case changes the channel.
std::string release(const std::string& version, const std::string& channel = "candidate") {
  return "INSERT INTO platform_releases (id, platform_version, channel) VALUES (gen_random_uuid(), '" + version +
         "', '" + channel + "')";
}

// Tenant acme with app kApp, and node kNode.
void seedAcmeApp(Pool& pool) {
  // The app row names kAcme as its tenant, so the tenant is inserted first.
  runBlocking(pool.exec(bg(), "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, 'Acme', 'acme', '\\x01')", {kAcme}));
  runBlocking(pool.exec(bg(), "INSERT INTO nodes (id, hostname) VALUES ($1, 'n1')", {kNode}));
  runBlocking(pool.exec(bg(), "INSERT INTO apps (id, tenant_id, name, slug, image) VALUES ($1, $2, 'web', 'web', 'img')", {kApp, kAcme}));
}

void addDeployment(Pool& pool, const char* id) {
  // Ids are passed as parameters; every deployment belongs to kApp and the acme tenant.
  runBlocking(pool.exec(bg(), "INSERT INTO deployments (id, app_id, tenant_id, image) VALUES ($1, $2, $3, 'img')", {id, kApp, kAcme}));
}

// Seeds one fixed state and then runs every case against it, each in isolation.
TEST(SchemaConstraints, RefusedWithTheirSqlstateAndName) {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  auto pool = Connect(bg(), tdb.url());

  // Deployments need the seeded app and tenant, and tasks need the node, so seeding comes before
  // any deployment or task.
  seedAcmeApp(*pool);
  for (const char* dep : {kPendingDep, kRunningDep, kFinishedDep}) addDeployment(*pool, dep);
  // This pending task is the live task that the first group of cases collides with.
  runBlocking(pool->exec(bg(), depTask(kPendingDep, "pending")));
  runBlocking(pool->exec(bg(), depTask(kRunningDep, "running")));
  // kFinishedDep gets a succeeded task here and a failed one next, showing that finished tasks of
  // one deployment do not limit each other.
  runBlocking(pool->exec(bg(), "INSERT INTO tasks (id, deployment_id, node_id, type, status) VALUES ($1, $2, $3, 'boot_vm', 'succeeded')",
                         {kFinishedTask, kFinishedDep, kNode}));
  runBlocking(pool->exec(bg(), depTask(kFinishedDep, "failed")));
  // A failed task beside the running one; its fixed id lets a case try to reopen it while the
  // running task is still live.
  runBlocking(pool->exec(bg(), "INSERT INTO tasks (id, deployment_id, node_id, type, status) VALUES ($1, $2, $3, 'boot_vm', 'failed')",
                         {kFailedBesideRunning, kRunningDep, kNode}));
  // Inserted with a fixed id so that the resize case can UPDATE this row past the upper bound.
  runBlocking(pool->exec(bg(), "INSERT INTO volumes (id, tenant_id, app_id, size_mb) VALUES ($1, $2, $3, 128)", {kVolume, kAcme, kApp}));

  // The two lengths straddle the slug bound: 64 characters is accepted and 65 is refused.
  const std::string longSlug64(64, 'a'), longSlug65(65, 'a');
  // The order of the cases does not matter, because none of them sees another's rows.
  const std::vector<ConstraintCase> cases = {
      // One live task per deployment; finished tasks and tasks without a
      // deployment are not limited.
      {"second pending task beside a pending one", depTask(kPendingDep, "pending"), "23505", "idx_tasks_active"},
      {"claimed task beside a pending one", depTask(kPendingDep, "claimed"), "23505", "idx_tasks_active"},
      {"running task beside a pending one", depTask(kPendingDep, "running"), "23505", "idx_tasks_active"},
      {"pending task beside a running one", depTask(kRunningDep, "pending"), "23505", "idx_tasks_active"},
      {"finished task beside a live one", depTask(kPendingDep, "succeeded"), "", ""},
      {"failed task beside a live one", depTask(kPendingDep, "failed"), "", ""},
      {"new live task after finished ones", depTask(kFinishedDep, "pending"), "", ""},
      {"reopening a finished task while none is live",
       std::string("UPDATE tasks SET status = 'pending' WHERE id = '") + kFinishedTask + "'", "", ""},
      {"reopening a finished task while another is live",
       std::string("UPDATE tasks SET status = 'pending' WHERE id = '") + kFailedBesideRunning + "'", "23505",
       "idx_tasks_active"},
      {"several live tasks without a deployment on one node",
       taskInsert("NULL", "pending") + ", (gen_random_uuid(), NULL, '" + kNode + "', 'create_volume', 'running')" +
           ", (gen_random_uuid(), NULL, '" + kNode + "', 'create_volume', 'claimed')",
       "", ""},

      // Volume sizes: 64 MiB to 100 GiB, both ends included.
      {"volume of 63 MiB", volumeOfSize(63), "23514", "volumes_size_mb_check"},
      {"volume of 64 MiB", volumeOfSize(64), "", ""},
      {"volume of 102400 MiB", volumeOfSize(102400), "", ""},
      {"volume of 102401 MiB", volumeOfSize(102401), "23514", "volumes_size_mb_check"},
      {"volume resized past the limit",
       std::string("UPDATE volumes SET size_mb = 204800 WHERE id = '") + kVolume + "'", "23514", "volumes_size_mb_check"},

      // Replica counts: 1 to 32.
      {"app with 0 replicas", appWithReplicas(0), "23514", "apps_replicas_check"},
      {"app with 1 replica", appWithReplicas(1), "", ""},
      {"app with 32 replicas", appWithReplicas(32), "", ""},
      {"app with 33 replicas", appWithReplicas(33), "23514", "apps_replicas_check"},
      {"app scaled to 0", std::string("UPDATE apps SET replicas = 0 WHERE id = '") + kApp + "'", "23514",
       "apps_replicas_check"},

      // Statuses and states with a closed set of values.
      {"deployment health outside the set",
       std::string("UPDATE deployments SET health = 'degraded' WHERE id = '") + kPendingDep + "'", "23514",
       "deployments_health_check"},
      {"deployment health in the set",
       std::string("UPDATE deployments SET health = 'unhealthy' WHERE id = '") + kPendingDep + "'", "", ""},
      {"datacenter status", "UPDATE datacenters SET status = 'closed'", "23514", "datacenters_status_check"},
      {"datacenter status suspended", "UPDATE datacenters SET status = 'suspended'", "", ""},
      {"cluster status", "UPDATE clusters SET status = 'suspended'", "23514", "clusters_status_check"},
      {"cluster status draining", "UPDATE clusters SET status = 'draining'", "", ""},
      {"control plane status", "UPDATE control_planes SET status = 'active'", "23514", "control_planes_status_check"},
      {"control plane status degraded", "UPDATE control_planes SET status = 'degraded'", "", ""},
      {"rollout state", "WITH r AS (INSERT INTO releases (id, version, component, sha256, artifact_uri) VALUES "
                        "(gen_random_uuid(), '1.0.0', 'agent', 'x', 'x') RETURNING id) INSERT INTO rollouts (id, release_id, "
                        "datacenter_id, state) SELECT gen_random_uuid(), r.id, '00000000-0000-0000-0000-000000000001', 'done' "
                        "FROM r",
       "23514", "rollouts_state_check"},
      {"alert state", "INSERT INTO alerts (id, datacenter_id, fingerprint, state) VALUES (gen_random_uuid(), "
                      "'00000000-0000-0000-0000-000000000001', 'f', 'open')",
       "23514", "alerts_state_check"},
      {"alert severity", "INSERT INTO alerts (id, datacenter_id, fingerprint, severity) VALUES (gen_random_uuid(), "
                         "'00000000-0000-0000-0000-000000000001', 'f', 'major')",
       "23514", "alerts_severity_check"},
      {"incident state", "INSERT INTO incidents (id, state) VALUES (gen_random_uuid(), 'closed')", "23514",
       "incidents_state_check"},
      {"operator role", "INSERT INTO operators (id, email, password_hash, role) VALUES (gen_random_uuid(), 'o@x', 'h', 'root')",
       "23514", "operators_role_check"},
      {"service token role", "INSERT INTO noc_service_tokens (id, name, token_hash, role) VALUES (gen_random_uuid(), 't', "
                             "'\\x01', 'owner')",
       "23514", "noc_service_tokens_role_check"},
      {"session kind", std::string("INSERT INTO user_sessions (id, kind, tenant_id, token_hash, expires_at) VALUES "
                                   "(gen_random_uuid(), 'service', '") + kAcme + "', '\\x01', now())",
       // Both checks refuse it; the server names the first by name.
       "23514", "user_sessions_check"},
      {"tenant session without a tenant", "INSERT INTO user_sessions (id, kind, token_hash, expires_at) VALUES "
                                          "(gen_random_uuid(), 'tenant', '\\x01', now())",
       "23514", "user_sessions_check"},
      {"operator session without an operator", "INSERT INTO user_sessions (id, kind, token_hash, expires_at) VALUES "
                                               "(gen_random_uuid(), 'operator', '\\x01', now())",
       "", ""},
      {"install token role", "INSERT INTO cluster_install_tokens (id, cluster_id, role, token_hash, expires_at) VALUES "
                             "(gen_random_uuid(), '00000000-0000-0000-0000-000000000002', 'gateway', '\\x01', now())",
       "23514", "cluster_install_tokens_role_check"},
      {"restore drill kind", "INSERT INTO restore_validations (id, kind, success) VALUES (gen_random_uuid(), 'volume', true)",
       "23514", "restore_validations_kind_check"},
      {"roll-up scope kind", "INSERT INTO metric_rollups_hourly (scope_kind, scope_id, hour) VALUES ('tenant', "
                             "gen_random_uuid(), now())",
       "23514", "metric_rollups_hourly_scope_kind_check"},

      // Versions and release channels.
      {"release version with a pre-release and build", release("1.2.3-rc.1+build.5"), "", ""},
      {"release version without a patch number", release("1.2"), "23514", "platform_releases_platform_version_check"},
      {"release version with a leading v", release("v1.2.3"), "23514", "platform_releases_platform_version_check"},
      {"release version with an empty pre-release", release("1.2.3-"), "23514", "platform_releases_platform_version_check"},
      {"release channel", release("1.2.4", "nightly"), "23514", "platform_releases_channel_check"},
      {"datacenter release channel", "INSERT INTO datacenter_release_policy (datacenter_id, channel) VALUES "
                                     "('00000000-0000-0000-0000-000000000001', 'edge')",
       "23514", "datacenter_release_policy_channel_check"},

      // Slugs and the remaining bounded values.
      {"project slug of 64 characters",
       std::string("INSERT INTO projects (id, tenant_id, slug, name) VALUES (gen_random_uuid(), '") + kAcme + "', '" +
           longSlug64 + "', 'p')",
       "", ""},
      {"project slug of 65 characters",
       std::string("INSERT INTO projects (id, tenant_id, slug, name) VALUES (gen_random_uuid(), '") + kAcme + "', '" +
           longSlug65 + "', 'p')",
       "23514", "projects_slug_check"},
      {"project slug ending in a hyphen",
       std::string("INSERT INTO projects (id, tenant_id, slug, name) VALUES (gen_random_uuid(), '") + kAcme + "', 'web-', 'p')",
       "23514", "projects_slug_check"},
      {"datacenter slug in capitals", "INSERT INTO datacenters (id, slug, name) VALUES (gen_random_uuid(), 'EU', 'EU')",
       "23514", "datacenters_slug_check"},
      {"cluster slug with an underscore", "INSERT INTO clusters (id, datacenter_id, slug) VALUES (gen_random_uuid(), "
                                          "'00000000-0000-0000-0000-000000000001', 'eu_1')",
       "23514", "clusters_slug_check"},
      {"SLO target of 1", "INSERT INTO slos (id, datacenter_id, name, target) VALUES (gen_random_uuid(), "
                          "'00000000-0000-0000-0000-000000000001', 's', 1)",
       "23514", "slos_target_check"},
      {"SLO window of 14 days", "INSERT INTO slos (id, datacenter_id, name, window_days) VALUES (gen_random_uuid(), "
                                "'00000000-0000-0000-0000-000000000001', 's', 14)",
       "23514", "slos_window_days_check"},
      {"silence that has already expired", "INSERT INTO alert_silences (id, fingerprint, expires_at) VALUES "
                                           "(gen_random_uuid(), 'f', now())",
       "23514", "alert_silences_check"},
      {"silence that matches everything", "INSERT INTO alert_silences (id, expires_at) VALUES (gen_random_uuid(), "
                                          "now() + interval '1 hour')",
       "23514", "alert_silences_check1"},
  };

  // SCOPED_TRACE puts the case name on every failure reported inside this iteration.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case in its own transaction, rolled back, so that no case sees
    // another's rows.
    Tx tx = testsupport::beginBlocking(*pool, bg());
    // The transaction is never committed: it goes out of scope at the end of the iteration,
    // including after a refused statement.
    try {
      runBlocking(tx.exec(tc.sql));
      // Reached only if the statement was accepted, which fails any case that expected a refusal.
      EXPECT_STREQ(tc.sqlstate, "") << "accepted";
    } catch (const Error& e) {
      // Matching the SQLSTATE alone would pass a refusal by the wrong check, for example a 23514
      // raised by a different check on the same table.
      EXPECT_EQ(e.sqlstate(), tc.sqlstate) << e.what();
      // The constraint name is what a handler matches on, so it must match exactly, as in
      // user_sessions_check versus user_sessions_check1.
      EXPECT_EQ(e.constraint(), tc.constraint) << e.what();
    }
  }
}

// The rule must hold between writers that cannot see each other's rows yet:
// a check made by reading first would let both in.
TEST(SchemaConstraints, ConcurrentWritersOfOneDeploymentGetOneLiveTask) {
  // A fresh database per test, so the task count checked at the end covers only this test's rows.
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  auto pool = Connect(bg(), tdb.url());
  seedAcmeApp(*pool);
  addDeployment(*pool, kPendingDep);

  // The first writer inserts a pending task and leaves it uncommitted: other sessions cannot see
  // the row, yet it already occupies the unique index entry.
  Tx first = testsupport::beginBlocking(*pool, bg());
  runBlocking(first.exec(depTask(kPendingDep, "pending")));
  // The second writer runs on its own thread because its insert blocks until the first transaction
  // ends, and the first commits only on this thread.
  auto second = std::async(std::launch::async, [&]() -> std::string {
    try {
      Tx tx = testsupport::beginBlocking(*pool, bg());
      runBlocking(tx.exec(depTask(kPendingDep, "pending")));
      runBlocking(tx.commit());
      return "";
    } catch (const Error& e) {
      // The SQLSTATE and constraint name are joined into one string, so a single comparison checks
      // both.
      return e.sqlstate() + " " + e.constraint();
    }
  });
  // The second writer waits on the first one's uncommitted row.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  // Once the first commits, the second writer's insert stops waiting and fails against the now
  // committed row.
  runBlocking(first.commit());
  // get waits for the second writer to finish; Error is caught inside the lambda, so only other
  // exceptions would surface here.
  EXPECT_EQ(second.get(), "23505 idx_tasks_active");
  // Only the first writer's task remains; the second writer's transaction ended without a commit.
  EXPECT_EQ(runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM tasks")).i64(0, 0), 1);
}

}  // namespace
}  // namespace quorvel::db
