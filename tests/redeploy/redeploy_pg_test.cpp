// CreateReplacement against a real database: when it makes a replacement,
// what the new row carries, the revision it joins, and that calls for one
// deployment never make two.
#include "internal/redeploy/redeploy.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "tests/support/pg.h"
#include "tests/support/sql_worker.h"

namespace quorvel::redeploy {
namespace {

using testsupport::SqlParam;
using testsupport::SqlWorker;

class Replacements : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = db::Connect(ctx::Context::background(), tdb_.url());
    sql_ = std::make_unique<SqlWorker>(tdb_.url());
    node_ = sql_->insertNode("replacement-node");
    app_ = sql_->insertApp(sql_->insertTenant("repl"), "web", "nginx:1", "always", 512, 2);
  }
  void TearDown() override { pool_->close(); }

  Replacement replace(const std::string& old) {
    return async::runBlocking(CreateReplacement(ctx::Context::background(), *pool_, old));
  }
  std::string running(SqlParam volume = std::nullopt) {
    SqlWorker::DeploymentRow row;
    row.status = "running";
    row.nodeID = node_;
    row.volumeID = std::move(volume);
    return sql_->insertDeployment(app_, row);
  }
  std::string replacementOf(const std::string& old, const std::string& status) {
    SqlWorker::DeploymentRow row;
    row.status = status;
    row.replacementOf = old;
    return sql_->insertDeployment(app_, row);
  }
  std::string column(const std::string& id, const std::string& col) {
    return sql_->value("SELECT " + col + "::text FROM deployments WHERE id = $1", {id});
  }
  int replacements(const std::string& old) {
    return std::stoi(sql_->value("SELECT count(*) FROM deployments WHERE replacement_of = $1", {old}));
  }

  testsupport::TestDatabase tdb_{testsupport::TestDatabase::Schema::Migrated};
  db::PoolPtr pool_;
  std::unique_ptr<SqlWorker> sql_;
  std::string node_, app_;
};

TEST_F(Replacements, NothingToDo) {
  for (const char* status : {"stopping", "booting", "failed", "pending", "stopped"}) {
    const std::string old = sql_->insertDeployment(app_, status, node_);
    const Replacement r = replace(old);
    EXPECT_FALSE(r.created) << status;
    EXPECT_EQ(r.id, kNoDeployment) << status;
    EXPECT_EQ(replacements(old), 0) << status;
  }
  // A deployment id that no insert in this fresh database made must also produce no replacement.
  EXPECT_FALSE(replace("9b1deb4d-3b7d-4bad-9bdd-2b0d7b3dcb6d").created);

  // A live replacement, or one that failed less than a minute ago, blocks.
  struct Case {
    const char* status;
    int failedSecondsAgo;
    bool created;
  };
  // The failed cases sit on either side of the one-minute window: 30 seconds ago still blocks, 61
  // seconds ago does not. An earlier replacement that is stopped never blocks. The count is 1 when
  // only the earlier row exists and 2 once a new one joins it.
  for (const Case& c : {Case{"pending", 0, false}, Case{"running", 0, false}, Case{"failed", 30, false},
                        Case{"failed", 61, true}, Case{"stopped", 0, true}}) {
    const std::string old = running();
    const std::string earlier = replacementOf(old, c.status);
    // This backdates updated_at by failedSecondsAgo, which reaches SQL as text. A value of 0
    // leaves the row looking just updated.
    sql_->query("UPDATE deployments SET updated_at = now() - make_interval(secs => $2) WHERE id = $1",
                {earlier, std::to_string(c.failedSecondsAgo)});
    const Replacement r = replace(old);
    EXPECT_EQ(r.created, c.created) << c.status << " " << c.failedSecondsAgo;
    EXPECT_EQ(replacements(old), c.created ? 2 : 1) << c.status;
  }
}

// The application is changed only after both deployments exist. The new row must take the
// application's current image, memory and vcpus, but keep the old deployment's volume, source and
// replica index. It starts pending, with 0 attempts and no node.
TEST_F(Replacements, TheNewRowTakesTheApplicationAsItIsNow) {
  const std::string vol = sql_->insertVolume(app_, "ready", node_);
  const std::string withVolume = running(vol);
  sql_->query("UPDATE deployments SET source_kind = 'git', source_ref = 'abc123', replica_index = 3 WHERE id = $1",
              {withVolume});
  const std::string plain = running();
  sql_->query("UPDATE apps SET image = 'nginx:2', memory_mib = 1024, vcpus = 4 WHERE id = $1", {app_});

  const Replacement r = replace(withVolume);
  ASSERT_TRUE(r.created);
  EXPECT_EQ(sql_->query("SELECT status, replacement_of::text, volume_id::text, image, memory_mib::text, vcpus::text, "
                        "source_kind, source_ref, replica_index::text, attempts::text, node_id FROM deployments "
                        "WHERE id = $1",
                        {r.id})
                .rows[0],
            (std::vector<SqlParam>{"pending", withVolume, vol, "nginx:2", "1024", "4", "git", "abc123", "3", "0",
                                   std::nullopt}));
  EXPECT_EQ(column(withVolume, "status"), "stopping") << "a volume attaches to one VM only";

  // Without a volume there is nothing to free, so the old deployment keeps running beside its
  // replacement.
  const Replacement p = replace(plain);
  ASSERT_TRUE(p.created);
  EXPECT_EQ(column(plain, "status"), "running");
  EXPECT_EQ(column(p.id, "volume_id"), "<null>");
}

// Replacing a and then b while neither replacement runs yet puts both in one non-null revision.
TEST_F(Replacements, ReplacementsOfOneRolloutShareItsRevision) {
  const std::string a = running();
  const std::string b = running();
  const std::string c = running();
  const Replacement ra = replace(a);
  const Replacement rb = replace(b);
  ASSERT_TRUE(ra.created && rb.created);
  const std::string revision = column(ra.id, "revision_id");
  EXPECT_NE(revision, "<null>");
  EXPECT_EQ(column(rb.id, "revision_id"), revision);

  // Once every member of that revision runs, the next replacement starts
  // a revision of its own.
  sql_->query("UPDATE deployments SET status = 'running' WHERE revision_id = $1", {revision});
  const Replacement rc = replace(c);
  ASSERT_TRUE(rc.created);
  EXPECT_NE(column(rc.id, "revision_id"), revision);
  EXPECT_NE(column(rc.id, "revision_id"), "<null>");
}

// Eight calls for the same deployment are spawned on one io_context before it runs. Exactly one
// may report created, and exactly one row may exist. Each of the five rounds uses a new
// deployment.
TEST_F(Replacements, CallsAtTheSameMomentMakeOneReplacement) {
  for (int round = 0; round < 5; ++round) {
    const std::string old = running();
    boost::asio::io_context loop;
    int created = 0;
    for (int i = 0; i < 8; ++i) {
      boost::asio::co_spawn(loop, CreateReplacement(ctx::Context::background(), *pool_, old),
                            [&created](std::exception_ptr e, Replacement r) {
                              // An exception in any call fails the test, and it is not counted as
                              // a creation.
                              EXPECT_FALSE(e);
                              if (!e && r.created) ++created;
                            });
    }
    loop.run();
    EXPECT_EQ(created, 1) << "round " << round;
    EXPECT_EQ(replacements(old), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace quorvel::redeploy
