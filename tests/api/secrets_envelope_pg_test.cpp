/*
 * Exercises Server::unwrapSecret and unwrapSecrets against a migrated PostgreSQL database, with
 * values wrapped by env envelopes under two 32-byte keys and a server that holds one key or none.
 * The Fixture owns the database and a pool, and its logger appends each line the server writes to
 * records. Each test can therefore count both the events rows of type secret_unwrap_failed and the
 * log lines. A failed unwrap is expected to give an error, an empty value, one new event row and
 * one log record naming the table, the id and the kind of error.
 */
#include <gtest/gtest.h>

#include "internal/api/server.h"
#include "internal/crypto/envelope.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "tests/support/pg.h"

namespace quorvel::api {
namespace {

ctx::Ctx bg() { return ctx::Context::background(); }

// Members initialise in declaration order, so tdb must stay above pool, which connects to
// tdb.url().
struct Fixture {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  db::PoolPtr pool = db::Connect(bg(), tdb.url());
  std::vector<std::string> records;

  std::shared_ptr<Server> server(const std::string& masterKey) {
    // The lookup answers nullopt for every name, so only defaults apply. MasterKey is then set,
    // and an empty key leaves the server without an envelope.
    config::Config cfg = config::FromEnv([](const std::string&) { return std::optional<std::string>(); });
    cfg.MasterKey = masterKey;
    // The lambda captures this, so a Fixture must outlive every server it builds.
    auto logger = std::make_shared<log::Logger>([this](std::string_view line) { records.emplace_back(line); });
    return Server::New(pool, logger, cfg);
  }
  // Reads the single count cell of the result.
  long long failedEvents() {
    return async::runBlocking(pool->queryRow(bg(), "SELECT count(*) FROM events WHERE type = 'secret_unwrap_failed'"))
        .i64(0, 0);
  }
};

// Runs the asynchronous unwrap to completion on the calling thread.
crypto::Result<std::string> unwrap(Server& s, const std::optional<std::string>& tenantID, const std::string& table,
                                   const std::string& id, const std::string& stored) {
  return async::runBlocking(s.unwrapSecret(bg(), tenantID, table, id, stored));
}

TEST(UnwrapSecret, PassThroughAndFailureReports) {
  Fixture f;
  const std::string keyA(32, 'a'), keyB(32, 'b');
  // A server holding only keyA cannot open this, which is the unknown_kek case below.
  auto underB = crypto::NewEnvEnvelope(keyB, "").value->WrapValue(bg(), "s3cret").value;
  auto underA = crypto::NewEnvEnvelope(keyA, "").value->WrapValue(bg(), "s3cret").value;

  // Without an envelope everything comes back as stored, wrapped text too.
  auto none = f.server("");
  auto r = unwrap(*none, std::nullopt, "caches", "row-1", underB);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.value, underB);

  auto withA = f.server(keyA);
  r = unwrap(*withA, std::nullopt, "caches", "row-1", "legacy plain");
  EXPECT_EQ(r.value, "legacy plain");
  r = unwrap(*withA, std::nullopt, "caches", "row-1", underA);
  EXPECT_EQ(r.value, "s3cret");
  EXPECT_EQ(f.failedEvents(), 0);
  EXPECT_TRUE(f.records.empty());

  struct Case {
    std::string stored;
    std::string wantType;
  } cases[] = {{underB, "unknown_kek"}, {underA.substr(0, underA.size() - 4) + "AAAA", "corrupt"}};
  for (const auto& c : cases) {
    f.records.clear();
    // Events accumulate across cases, so each case compares against its own starting count.
    auto before = f.failedEvents();
    r = unwrap(*withA, std::nullopt, "databases", "row-2", c.stored);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.value, "");
    EXPECT_EQ(f.failedEvents(), before + 1);
    // Picks the newest failure row, with ties on created_at broken by id.
    auto payload = async::runBlocking(f.pool->queryRow(bg(),
                                                       "SELECT payload::text FROM events WHERE type = "
                                                       "'secret_unwrap_failed' ORDER BY created_at DESC, id DESC LIMIT 1"))
                       .str(0, 0);
    auto p = nlohmann::json::parse(payload);
    EXPECT_EQ(p["table"], "databases");
    EXPECT_EQ(p["id"], "row-2");
    EXPECT_EQ(p["err"], c.wantType);
    ASSERT_EQ(f.records.size(), 1u);
    // The fragment ends with the closing brace, so err must be the last field of the record.
    EXPECT_NE(f.records[0].find(R"("msg":"secret unwrap failed","table":"databases","id":"row-2","err":")" +
                                c.wantType + "\"}"),
              std::string::npos)
        << f.records[0];
  }
}

TEST(UnwrapSecret, ManyAtOnceKeepTheirOrderAndReportEachFailure) {
  Fixture f;
  const std::string keyA(32, 'a'), keyB(32, 'b');
  auto underA = crypto::NewEnvEnvelope(keyA, "").value->WrapValue(bg(), "first").value;
  auto underB = crypto::NewEnvEnvelope(keyB, "").value->WrapValue(bg(), "lost").value;
  auto withA = f.server(keyA);
  // One row opens under A, one was wrapped under the unknown B, and one is plain legacy text.
  std::vector<Server::StoredRow> rows = {{"row-1", underA}, {"row-2", underB}, {"row-3", "plain"}};
  auto opened = async::runBlocking(withA->unwrapSecrets(bg(), std::nullopt, "caches", rows));
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_FALSE(opened[0].err);
  EXPECT_EQ(opened[0].value, "first");
  EXPECT_TRUE(opened[1].err);
  EXPECT_EQ(opened[1].value, "");
  EXPECT_FALSE(opened[2].err);
  EXPECT_EQ(opened[2].value, "plain");
  // Only row-2 fails, so exactly one event and one log line are expected.
  EXPECT_EQ(f.failedEvents(), 1);
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_NE(f.records[0].find(R"("table":"caches","id":"row-2","err":"unknown_kek")"), std::string::npos)
      << f.records[0];
  // An empty batch returns an empty result.
  EXPECT_TRUE(async::runBlocking(withA->unwrapSecrets(bg(), std::nullopt, "caches", {})).empty());
}

}  // namespace
}  // namespace quorvel::api
