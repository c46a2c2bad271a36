// Which secrets pool a request reaches: the running rows read once, each
// candidate's health asked in order, against FakeBao pools and a real
// database.
#include <gtest/gtest.h>

#include "internal/api/secrets/selection.h"
#include "internal/api/server.h"
#include "internal/crypto/envelope.h"
#include "internal/db/db.h"
#include "internal/log/logger.h"
#include "tests/support/fake_bao.h"
#include "tests/support/pg.h"
#include "tests/support/sql_worker.h"

namespace quorvel::api::secrets {
namespace {

using testsupport::FakeBao;

ctx::Ctx bg() { return ctx::Context::background(); }

struct Fixture {
  testsupport::TestDatabase tdb{testsupport::TestDatabase::Schema::Migrated};
  db::PoolPtr pool = db::Connect(bg(), tdb.url());
  std::vector<std::string> records;
  std::shared_ptr<Server> server;
  std::unique_ptr<testsupport::SqlWorker> sql;
  std::string tenant, node;

  explicit Fixture(const std::string& masterKey = "") {
    config::Config cfg = config::FromEnv([](const std::string&) { return std::optional<std::string>(); });
    cfg.MasterKey = masterKey;
    auto logger = std::make_shared<log::Logger>([this](std::string_view line) { records.emplace_back(line); });
    server = Server::New(pool, logger, cfg);
    sql = std::make_unique<testsupport::SqlWorker>(tdb.url());
    tenant = sql->insertTenant("pools");
    node = sql->insertNode("bao-node");
    sql->query("UPDATE nodes SET ip = '127.0.0.1' WHERE id = $1", {node});
  }

  // A pool row in status, its endpoint the FakeBao's (none: no deployment),
  // its token stored as given (the FakeBao's when empty).
  std::string pool_(const std::string& status, const FakeBao* bao, std::string stored = "",
                    bool withNode = true) {
    const std::string app = sql->insertApp(tenant, "pool-" + std::to_string(records.size()) + "-" +
                                                       std::to_string(++seq));
    std::optional<std::string> deployment;
    if (bao) deployment = sql->insertDeployment(app, "running", withNode ? std::optional<std::string>(node) : std::nullopt);
    const std::string id = sql->insertServiceRow("secrets_pools", app, deployment, status);
    if (stored.empty() && bao) stored = bao->token();
    sql->query("UPDATE secrets_pools SET vm_ip = '10.0.0.9', port = $2, token = $3, created_at = now() + make_interval(secs => $4) "
               "WHERE id = $1",
               {id, std::to_string(bao ? bao->port() : 0), stored, std::to_string(seq)});
    return id;
  }
  int seq = 0;

  std::string resolve() { return async::runBlocking(resolvePool(*server, bg())).id; }
  std::string resolveError() {
    try {
      async::runBlocking(resolvePool(*server, bg()));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  std::string byIDError(const std::string& id) {
    try {
      async::runBlocking(resolvePoolByID(*server, bg(), id));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  int logged(const std::string& msg) {
    int n = 0;
    for (const auto& r : records) n += r.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
};

TEST(ResolvePoolPg, NoCandidateMakesNoCall) {
  Fixture f;
  FakeBao bao, other;
  EXPECT_EQ(f.resolveError(), kErrNoHealthyPool);
  // Provisioning, or running without a vm_ip: not candidates.
  const std::string young = f.pool_("provisioning", &bao);
  const std::string noIP = f.pool_("running", &other);
  f.sql->query("UPDATE secrets_pools SET vm_ip = NULL WHERE id = $1", {noIP});
  EXPECT_EQ(f.resolveError(), kErrNoHealthyPool);
  EXPECT_TRUE(bao.requests().empty());
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(f.byIDError(young), kErrPoolNotRunning);
  EXPECT_EQ(f.byIDError(noIP), kErrPoolNotRunning);
}

TEST(ResolvePoolPg, CandidatesInOrderUntilOneIsHealthy) {
  struct Case {
    const char* name;
    FakeBao::Health firstHealth;
    const char* warning;  // the record of the first candidate's skip
  } cases[] = {
      {"sealed", FakeBao::Health::kSealed, "resolvePool: candidate sealed"},
      {"uninitialised", FakeBao::Health::kUninitialised, "resolvePool: candidate sealed"},
      {"health not JSON", FakeBao::Health::kNotJSON, "resolvePool: candidate sealed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    FakeBao first, second;
    first.setHealth(c.firstHealth);
    f.pool_("running", &first);
    const std::string healthy = f.pool_("running", &second);
    EXPECT_EQ(f.resolve(), healthy);
    EXPECT_EQ(f.logged(c.warning), 1);
    EXPECT_EQ(first.requestsTo("GET", "/v1/sys/health").size(), 1u);
  }

  // The oldest healthy pool serves; a pool without a node is passed over
  // with only a debug record (not written at the configured level).
  Fixture f;
  FakeBao bao, younger, older;
  f.pool_("running", &older, "", /*withNode=*/false);
  const std::string a = f.pool_("running", &bao);
  f.pool_("running", &younger);
  EXPECT_EQ(f.resolve(), a);
  EXPECT_TRUE(older.requests().empty());
  EXPECT_TRUE(f.records.empty()) << f.records.front();

  // An unreachable pool is a dial failure; the next one serves.
  Fixture g;
  FakeBao down, up;
  down.fail("", "/", FakeBao::Fault::dropped());
  g.pool_("running", &down);
  const std::string b = g.pool_("running", &up);
  EXPECT_EQ(g.resolve(), b);
  EXPECT_EQ(g.logged("resolvePool: health dial failed"), 1);
}

TEST(ResolvePoolPg, TokensPlainWrappedAndUnopenable) {
  const std::string key(32, 'k');
  Fixture f(key);
  // Pools of their own (ports are unique), all with the same token.
  FakeBao bao, foreignBao, plainBao;
  // Plain text from before the envelope is used as stored.
  const std::string plain = f.pool_("running", &plainBao);
  ResolvedPool got = async::runBlocking(resolvePoolByID(*f.server, bg(), plain));
  EXPECT_EQ(got.id, plain);
  EXPECT_FALSE(async::runBlocking(got.client.KVWrite(bg(), "secret/acme/a", "v")));
  EXPECT_EQ(plainBao.secret("acme/a"), "v");

  // Wrapped under the master key: opened. Under another key: skipped.
  f.sql->query("UPDATE secrets_pools SET status = 'deleted' WHERE id = $1", {plain});
  const std::string wrapped = crypto::NewEnvEnvelope(key, "").value->WrapValue(bg(), bao.token()).value;
  const std::string foreign =
      crypto::NewEnvEnvelope(std::string(32, 'x'), "").value->WrapValue(bg(), bao.token()).value;
  const std::string bad = f.pool_("running", &foreignBao, foreign);
  const std::string good = f.pool_("running", &bao, wrapped);
  EXPECT_EQ(f.resolve(), good);
  EXPECT_EQ(f.logged("resolvePool: token unwrap failed"), 1);
  EXPECT_EQ(f.logged("secret unwrap failed"), 1);
  EXPECT_EQ(f.byIDError(bad), "crypto: unknown key id");
  EXPECT_TRUE(foreignBao.requests().empty());
}

TEST(ResolvePoolPg, ByIDAsksNoHealth) {
  Fixture f;
  FakeBao bao;
  bao.setHealth(FakeBao::Health::kSealed);
  const std::string id = f.pool_("running", &bao);
  ResolvedPool got = async::runBlocking(resolvePoolByID(*f.server, bg(), id));
  EXPECT_EQ(got.id, id);
  EXPECT_EQ(got.client.base(), bao.base());
  EXPECT_TRUE(bao.requests().empty());
  EXPECT_EQ(f.resolveError(), kErrNoHealthyPool);

  FakeBao other;
  const std::string noNode = f.pool_("running", &other, "", /*withNode=*/false);
  EXPECT_EQ(f.byIDError(noNode), kErrNoEndpoint);
  EXPECT_EQ(f.byIDError("00000000-0000-0000-0000-0000000000aa"), kErrPoolNotRunning);
}

}  // namespace
}  // namespace quorvel::api::secrets
