// Secrets pools seen from outside: creation by an operator, the road of a
// pool to running (fake agents, the worker's SQL, a FakeBao as the pool),
// raft snapshots saved to files and put back, and the gateway and operator
// lists, against the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "tests/support/blackbox_stack.h"
#include "tests/support/deploy_fixtures.h"
#include "tests/support/fake_bao.h"
#include "tests/support/secrets_pool_road.h"

namespace quorvel {
namespace {

using testsupport::readFile;

namespace fs = std::filesystem;
using testsupport::BlackboxStack;
using testsupport::errorOf;
using testsupport::FakeAgent;
using testsupport::FakeBao;
using testsupport::HttpResult;
using testsupport::SqlWorker;

// The install token the fake agents are started with.
constexpr const char* kInstallToken = "install-token-for-secrets-tests";
// The gateway token, used both for the admin calls and for the internal gateway calls.
constexpr const char* kGatewayToken = "gateway-token-for-secrets-tests";
constexpr const char* kCluster = SqlWorker::kDefaultCluster;

// The server with a gateway token (and, unless told otherwise, a master
// key), the backup directory and n nodes of the default cluster played by
// fake agents.
struct PoolStack : BlackboxStack {
  // backupDir is built from scratch() in the same way options() builds QUORVEL_SECRETS_BACKUP_DIR,
  // so the test looks in the directory the server writes to.
  explicit PoolStack(int nodes, bool masterKey = true)
      : BlackboxStack([&](const std::string& scratch) { return options(scratch, nodes, masterKey); }),
        backupDir(scratch() + "/snapshots") {}
  // The server creates the backup directory itself: a path below the
  // scratch directory.
  static Options options(const std::string& scratch, int nodes, bool masterKey) {
    // Each agent stands for one node of the default cluster; the host names share the bao-host
    // prefix.
    Options o{.env = {{"GATEWAY_TOKEN", kGatewayToken},
                      {"QUORVEL_SECRETS_BACKUP_DIR", scratch + "/snapshots"},
                      {"POLL_TIMEOUT", "0s"}},
              .agents = {.count = nodes, .hostPrefix = "bao-host", .installToken = kInstallToken}};
    // The master key is optional so that tests can compare how the pool token is stored with and
    // without it.
    if (masterKey) o.env["QUORVEL_MASTER_KEY"] = kMasterKey;
    return o;
  }

  // The token can be overridden so that refusal tests can send empty or wrong credentials.
  HttpResult admin(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = kGatewayToken) {
    return publicRequest(method, path, token, body, 30000);
  }
  // The token is passed explicitly so that per-cluster gateway credentials can be tried against
  // the default one.
  HttpResult internal(const std::string& method, const std::string& path, const std::string& token) {
    return internalRequest(method, path, token, "", 30000);
  }
  // Every creation uses version "2", 1024 MB and the default cluster; only the slug and tier vary.
  HttpResult create(const std::string& slug, const std::string& tier) {
    return admin("POST", "/admin/secretspool",
                 nlohmann::json{{"slug", slug}, {"version", "2"}, {"size_mb", 1024}, {"tier", tier}, {"cluster_id", kCluster}}
                     .dump());
  }
  // A running standalone pool served by bao (made with the pool's token).
  std::string runningPool(const std::string& slug, std::unique_ptr<FakeBao>& bao) {
    // The pool is brought up only if an agent holds it; callers check HasFailure() after this
    // returns.
    HttpResult res = create(slug, "standalone");
    EXPECT_EQ(res.status, 202) << res.body;
    const std::string id = res.json().value("pool_id", "");
    bao = std::make_unique<FakeBao>(testsupport::secretsPoolToken(*sql, id));
    FakeAgent* holder = testsupport::secretsPoolHolder(agentList(), *sql, id);
    if (holder) testsupport::bringSecretsPoolUp(*holder, *sql, id, *bao);
    return id;
  }
  // The error_code overload makes a missing directory give an empty list instead of throwing; the
  // names are sorted so comparisons are stable.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(backupDir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Searches the server's stdout so tests can show that secrets never reach the log.
  bool logged(const std::string& needle) {
    for (const std::string& line : api.process().stdoutLines()) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // The directory the backup and restore files live in.
  const std::string backupDir;
};

TEST(SecretsPoolCreateBlackbox, StandaloneRowsPortsAndEnvelope) {
  // The same checks run twice, once for each way of storing the pool token.
  for (const bool masterKey : {true, false}) {
    SCOPED_TRACE(masterKey ? "with master key" : "without master key");
    PoolStack s(1, masterKey);
    ASSERT_TRUE(s.api.ok());
    HttpResult res = s.create("main", "standalone");
    ASSERT_EQ(res.status, 202) << res.body;
    const std::string id = res.json().value("pool_id", "");
    // The response carries only the status and the new pool's id.
    EXPECT_EQ(res.json(), (nlohmann::json{{"status", "provisioning"}, {"pool_id", id}}));

    // The tasks join matches the creation task to the pool's volume through its payload's
    // volume_id; the column indexes used below follow this SELECT list.
    auto row = s.sql->query(
        "SELECT p.slug, p.port, p.token, p.kek_id, p.tier, p.cluster_key IS NULL, p.status, a.slug, a.port, "
        "a.restart_policy, a.is_secrets, a.env::text, v.size_mb, v.status, t.payload::text, t.type, a.cluster_id "
        "FROM secrets_pools p JOIN apps a ON a.id = p.app_id JOIN volumes v ON v.id = p.volume_id "
        "JOIN tasks t ON t.payload->>'volume_id' = v.id::text WHERE p.id = $1",
        {id});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row.at(0, 0), "main");
    // The first pool gets port 64020, while the app inside listens on 8200.
    EXPECT_EQ(row.at(0, 1), "64020");
    EXPECT_EQ(row.at(0, 4), "standalone");
    // A standalone pool has no cluster_key, so the IS NULL test reads "t".
    EXPECT_EQ(row.at(0, 5), "t");
    EXPECT_EQ(row.at(0, 6), "provisioning");
    EXPECT_EQ(row.at(0, 7), "secrets-main");
    EXPECT_EQ(row.at(0, 8), "8200");
    EXPECT_EQ(row.at(0, 9), "always");
    EXPECT_EQ(row.at(0, 10), "t");
    EXPECT_EQ(row.at(0, 16), kCluster);
    const nlohmann::json env = nlohmann::json::parse(row.at(0, 11));
    const std::string plain = env.value("QUORVEL_SECRETS_TOKEN", "");
    EXPECT_TRUE(std::regex_match(plain, std::regex("[0-9a-f]{64}"))) << plain;
    std::set<std::string> keys;
    for (const auto& [k, v] : env.items()) keys.insert(k);
    // A standalone pool's env has exactly these five keys: no seal key, anchor or cluster entry.
    EXPECT_EQ(keys, (std::set<std::string>{"QUORVEL_SECRETS_API", "QUORVEL_SECRETS_RAFT", "QUORVEL_SECRETS_UNSEAL",
                                           "QUORVEL_SECRETS_TOKEN", "QUORVEL_SECRETS_NODE_ID"}));
    EXPECT_EQ(env.value("QUORVEL_SECRETS_API", ""), "0.0.0.0:8200");
    if (masterKey) {
      // With a master key the stored token takes the form quov1:<16 hex>:<rest>; "quov1:" is six
      // characters, so substr(6, 16) is the hex part, which must equal kek_id.
      EXPECT_TRUE(std::regex_match(row.at(0, 2), std::regex("quov1:[0-9a-f]{16}:.+"))) << row.at(0, 2);
      EXPECT_EQ(row.at(0, 3), row.at(0, 2).substr(6, 16));
      EXPECT_EQ(row.at(0, 2).find(plain), std::string::npos);
    } else {
      // Without a master key the stored token is the plain one and kek_id is empty.
      EXPECT_EQ(row.at(0, 2), plain);
      EXPECT_EQ(row.at(0, 3), "");
    }
    EXPECT_EQ(row.at(0, 12), "1024");
    EXPECT_EQ(row.at(0, 13), "provisioning");
    // Creation queues a create_volume task whose payload carries the requested size.
    EXPECT_EQ(row.at(0, 15), "create_volume");
    EXPECT_EQ(nlohmann::json::parse(row.at(0, 14)).value("size_mb", 0), 1024);
    EXPECT_EQ(s.count("SELECT count(*) FROM events WHERE type = 'secrets_pool_created' AND payload->>'pool_id' = $1",
                      {id}),
              1);
    EXPECT_FALSE(s.logged(plain)) << "the pool token reached the log";

    // Ports are never reused, also once the row holding the last one is deleted.
    s.sql->query("UPDATE secrets_pools SET status = 'deleted' WHERE id = $1", {id});
    res = s.create("second", "standalone");
    ASSERT_EQ(res.status, 202) << res.body;
    EXPECT_EQ(s.sql->value("SELECT port FROM secrets_pools WHERE id = $1", {res.json().value("pool_id", "")}),
              "64021");
  }
}

TEST(SecretsPoolCreateBlackbox, ClusterMembersShareTokenAndSealKeyOnDistinctNodes) {
  PoolStack s(3);
  ASSERT_TRUE(s.api.ok());
  // tier defaults to cluster, slug to main.
  HttpResult res = s.admin("POST", "/admin/secretspool",
                           nlohmann::json{{"version", "2"}, {"size_mb", 1024}, {"cluster_id", kCluster}}.dump());
  ASSERT_EQ(res.status, 202) << res.body;
  // For a cluster the response carries the tier and no pool_id.
  EXPECT_EQ(res.json(), (nlohmann::json{{"status", "provisioning"}, {"tier", "cluster"}}));

  // Ordering by slug gives the members in the order main-c1, main-c2, main-c3.
  auto rows = s.sql->query(
      "SELECT p.slug, p.port, p.token, p.tier, p.cluster_key, v.node_id, a.env->>'QUORVEL_SECRETS_TOKEN', "
      "a.env->>'QUORVEL_SECRETS_SEAL_KEY', a.env->>'QUORVEL_SECRETS_ANCHOR', a.env->>'QUORVEL_SECRETS_CLUSTER' "
      "FROM secrets_pools p JOIN apps a ON a.id = p.app_id JOIN volumes v ON v.id = p.volume_id ORDER BY p.slug");
  ASSERT_EQ(rows.size(), 3u);
  std::set<std::string> nodes;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows.at(i, 0));
    EXPECT_EQ(rows.at(i, 0), "main-c" + std::to_string(i + 1));
    // Member ports follow one another: 64020, 64021, 64022.
    EXPECT_EQ(rows.at(i, 1), std::to_string(64020 + i));
    // All members share the stored token, cluster_key, env token and seal key, and the env's
    // cluster value equals cluster_key.
    EXPECT_EQ(rows.at(i, 2), rows.at(0, 2));
    EXPECT_EQ(rows.at(i, 3), "cluster");
    EXPECT_EQ(rows.at(i, 4), rows.at(0, 4));
    EXPECT_EQ(rows.at(i, 9), rows.at(0, 4));
    EXPECT_EQ(rows.at(i, 6), rows.at(0, 6));
    EXPECT_EQ(rows.at(i, 7), rows.at(0, 7));
    // Only the first member is the anchor.
    EXPECT_EQ(rows.at(i, 8), i == 0 ? "1" : "0");
    nodes.insert(rows.at(i, 5));
  }
  // Each member's volume lands on a different node.
  EXPECT_EQ(nodes.size(), 3u);
  // The seal key's length is pinned.
  EXPECT_EQ(rows.at(0, 7).size(), 44u);
  // No secrets_pool_created event is recorded for a cluster creation.
  EXPECT_EQ(s.count("SELECT count(*) FROM events WHERE type = 'secrets_pool_created'"), 0);
  EXPECT_FALSE(s.logged(rows.at(0, 7))) << "the seal key reached the log";

  // With two qualifying nodes member 3 fails; members 1 and 2 stay, whole.
  s.sql->query("UPDATE nodes SET status = 'draining' WHERE id = $1", {s.agents[2]->nodeID()});
  // The failure is reported as a generic 500; the checks below show that the first two members'
  // pools, apps and volumes remain, one of each per member.
  res = s.create("two", "cluster");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(errorOf(res), "internal error");
  EXPECT_EQ(s.sql->value("SELECT string_agg(slug, ',' ORDER BY slug) FROM secrets_pools WHERE slug LIKE 'two-%'"),
            "two-c1,two-c2");
  EXPECT_EQ(s.count("SELECT count(*) FROM apps WHERE slug LIKE 'secrets-two-%'"), 2);
  EXPECT_EQ(s.count("SELECT count(*) FROM volumes v JOIN apps a ON a.id = v.app_id WHERE a.slug LIKE 'secrets-two-%'"),
            2);
}

TEST(SecretsPoolCreateBlackbox, Refusals) {
  PoolStack s(1);
  ASSERT_TRUE(s.api.ok());
  const nlohmann::json good = {{"slug", "main"}, {"version", "2"}, {"size_mb", 1024}, {"tier", "standalone"},
                               {"cluster_id", kCluster}};
  struct Case {
    const char* name;
    nlohmann::json patch;  // merged into the good body; a null value removes the key
    int status;
    std::string error;
  } cases[] = {
      {"tier ha", {{"tier", "ha"}}, 400, "tier must be standalone|cluster"},
      {"upper-case slug", {{"slug", "Main"}}, 400, "slug must be lowercase alphanumeric (dashes allowed)"},
      {"no version", {{"version", nullptr}}, 400, "unsupported secrets version (catalog: 2)"},
      {"size 255", {{"size_mb", 255}}, 400, "size_mb must be 256..102400"},
      {"size 102401", {{"size_mb", 102401}}, 400, "size_mb must be 256..102400"},
      {"cluster x", {{"cluster_id", "x"}}, 400, "cluster_id required"},
      {"no cluster", {{"cluster_id", nullptr}}, 400, "cluster_id required"},
      {"unknown key", {{"replicas", 3}}, 400, "invalid JSON body"},
      {"size 256", {{"size_mb", 256}, {"slug", "low"}}, 202, ""},
      {"size 102400", {{"size_mb", 102400}, {"slug", "high"}}, 202, ""},
      {"slug in use", {{"slug", "low"}}, 500, "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json body = good;
    body.merge_patch(c.patch);
    HttpResult res = s.admin("POST", "/admin/secretspool", body.dump());
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error);
    }
  }
  // Only the two accepted cases, low and high, created pools.
  EXPECT_EQ(s.count("SELECT count(*) FROM secrets_pools"), 2);
  // The slug clash left nothing behind: one application per pool.
  EXPECT_EQ(s.count("SELECT count(*) FROM apps WHERE is_secrets"), 2);

  // Both an empty and a wrong token are refused before any work is done.
  for (const std::string token : {"", "wrong"}) {
    HttpResult res = s.admin("POST", "/admin/secretspool", good.dump(), token);
    EXPECT_EQ(res.status, 401) << token;
    EXPECT_EQ(errorOf(res), "unauthorized");
  }
}

TEST(SecretsPoolCreateBlackbox, ConcurrentCreationsGetDistinctPorts) {
  PoolStack s(1);
  ASSERT_TRUE(s.api.ok());
  // Eight pools are created at once on one node.
  constexpr int kCreations = 8;
  std::vector<HttpResult> results(kCreations);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreations; ++i) {
    threads.emplace_back([&, i] { results[i] = s.create("p" + std::to_string(i), "standalone"); });
  }
  for (auto& t : threads) t.join();
  for (const HttpResult& res : results) EXPECT_EQ(res.status, 202) << res.body;
  // All ports are distinct and form one unbroken run: eight ports span max - min = 7.
  EXPECT_EQ(s.count("SELECT count(DISTINCT port) FROM secrets_pools"), kCreations);
  EXPECT_EQ(s.count("SELECT count(*) FROM apps WHERE is_secrets"), kCreations);
  EXPECT_EQ(s.count("SELECT max(port) - min(port) FROM secrets_pools"), kCreations - 1);
}

TEST(SecretsPoolSnapshotBlackbox, BackupWritesTheSnapshotWhole) {
  PoolStack s(1);
  ASSERT_TRUE(s.api.ok());
  std::unique_ptr<FakeBao> bao;
  const std::string id = s.runningPool("main", bao);
  ASSERT_FALSE(HasFailure());
  // A five-byte snapshot, so the response should report bytes = 5.
  bao->setSnapshot("12345");

  HttpResult res = s.admin("POST", "/admin/secretspool/" + id + "/backup");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string file = res.json().value("file", "");
  // The file name is the slug, then an 8-digit and a 6-digit group, then .snap, placed in
  // backupDir.
  EXPECT_TRUE(std::regex_match(file, std::regex(s.backupDir + "/main-[0-9]{8}-[0-9]{6}\\.snap"))) << file;
  EXPECT_EQ(res.json().value("bytes", -1), 5);
  EXPECT_EQ(readFile(file), "12345");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The snapshot file is readable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.files().size(), 1u);
  EXPECT_EQ(s.sql->value("SELECT last_backup_at IS NOT NULL FROM secrets_pools WHERE id = $1", {id}), "t");
  EXPECT_EQ(s.count("SELECT count(*) FROM events WHERE type = 'secrets_pool_backup' AND payload->>'file' = $1", {file}),
            1);
  auto gets = bao->requestsTo("GET", "/v1/sys/storage/raft/snapshot");
  ASSERT_EQ(gets.size(), 1u);
  // The pool is called with the pool's own token.
  EXPECT_EQ(gets[0].header("X-Vault-Token"), bao->token());

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string path;
    int status;
    std::string error;
  } cases[] = {
      {"pool error", [&] { bao->fail("GET", "/v1/sys/storage/raft/snapshot", FakeBao::Fault::answer(500, "boom")); },
       "/admin/secretspool/" + id + "/backup", 503, "raft snapshot failed: bao raft snapshot: status 500"},
      {"empty snapshot", [&] { bao->clearFaults(); bao->setSnapshot(""); }, "/admin/secretspool/" + id + "/backup",
       500, "raft snapshot is empty"},
      {"cut snapshot", [&] { bao->setGeneratedSnapshot(1 << 20, 1000); }, "/admin/secretspool/" + id + "/backup", 503,
       ""},
      {"not a uuid", [] {}, "/admin/secretspool/x/backup", 400, "invalid pool id"},
      {"unknown pool", [] {}, "/admin/secretspool/00000000-0000-0000-0000-0000000000ff/backup", 500,
       "internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    res = s.admin("POST", c.path);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error);
    }
    // No failed backup leaves a file, whole or partial.
    EXPECT_EQ(s.files(), std::vector<std::string>{fs::path(file).filename().string()});
  }
  // A pool not yet running cannot be backed up.
  res = s.create("young", "standalone");
  // A pool that was created but never brought up cannot be backed up and gets 500.
  res = s.admin("POST", "/admin/secretspool/" + res.json().value("pool_id", "") + "/backup");
  EXPECT_EQ(res.status, 500) << res.body;
}

TEST(SecretsPoolSnapshotBlackbox, ConcurrentBackupsLeaveOnlyWholeFiles) {
  PoolStack s(1);
  ASSERT_TRUE(s.api.ok());
  std::unique_ptr<FakeBao> bao;
  const std::string id = s.runningPool("main", bao);
  ASSERT_FALSE(HasFailure());
  // 8 << 20 is 8388608 bytes per snapshot.
  constexpr std::uint64_t kSize = 8 << 20;
  bao->setGeneratedSnapshot(kSize);
  std::vector<HttpResult> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = s.admin("POST", "/admin/secretspool/" + id + "/backup"); });
  }
  for (auto& t : threads) t.join();
  for (const HttpResult& res : results) EXPECT_EQ(res.status, 200) << res.body;
  // Backups made in the same second can share a name, so the test does not require four files,
  // only that every file present is whole.
  const std::vector<std::string> files = s.files();
  ASSERT_FALSE(files.empty());
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::regex_match(name, std::regex("main-[0-9]{8}-[0-9]{6}\\.snap")));
    const std::string bytes = readFile(s.backupDir + "/" + name);
    ASSERT_EQ(bytes.size(), kSize);
    // Sampling every 4093rd byte checks about 2050 positions in each file instead of all of them.
    for (std::uint64_t i = 0; i < kSize; i += 4093) ASSERT_EQ(bytes[i], FakeBao::snapshotByte(i)) << i;
  }
}

TEST(SecretsPoolSnapshotBlackbox, RestoreSendsTheNewestSnapshotOfThePool) {
  PoolStack s(1);
  ASSERT_TRUE(s.api.ok());
  std::unique_ptr<FakeBao> bao;
  const std::string id = s.runningPool("main", bao);
  ASSERT_FALSE(HasFailure());

  // An empty (not yet created) directory: nothing to restore.
  HttpResult res = s.admin("POST", "/admin/secretspool/" + id + "/restore");
  // backupDir has not been created yet, so restore finds no snapshot and answers 409.
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_EQ(errorOf(res), "no snapshot available for this pool");

  fs::create_directories(s.backupDir);
  // Writes a file and sets its modification time ageSeconds in the past.
  const auto write = [&](const std::string& name, const std::string& bytes, int ageSeconds) {
    const std::string path = s.backupDir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
    return path;
  };
  // This file's name sorts later, but its modification time is the oldest.
  write("main-20250101-000000.snap", "old", 300);
  // The newest file for main by modification time; the embedded NUL byte checks that the bytes are
  // sent exactly as stored.
  const std::string newest = write("main-20240101-000000.snap", std::string("new\0er", 6), 100);
  // This file is newer still, but it belongs to the main-c1 slug, so it is not main's snapshot.
  write("main-c1-20260101-000000.snap", "other pool", 10);
  // A file with the .partial- prefix is passed over even though it is the newest of all.
  write(".partial-abc.snap", "unfinished", 1);

  res = s.admin("POST", "/admin/secretspool/" + id + "/restore");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (nlohmann::json{{"file", newest}}));
  auto puts = bao->restores();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body, std::string("new\0er", 6));
  // The snapshot is sent with no Content-Type header.
  EXPECT_FALSE(puts[0].hasHeader("Content-Type"));
  EXPECT_EQ(puts[0].header("X-Vault-Token"), bao->token());
  EXPECT_EQ(s.count("SELECT count(*) FROM events WHERE type = 'secrets_pool_restored' AND payload->>'file' = $1",
                    {newest}),
            1);

  // A 503 from the pool on restore becomes 503 with the pool's status in the message.
  bao->fail("PUT", "/v1/sys/storage/raft/snapshot", FakeBao::Fault::answer(503, "sealed"));
  res = s.admin("POST", "/admin/secretspool/" + id + "/restore");
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(errorOf(res), "raft restore failed: bao raft restore: status 503");
  res = s.admin("POST", "/admin/secretspool/x/restore");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(errorOf(res), "invalid pool id");
}

TEST(SecretsPoolFeedBlackbox, GatewayBackupAndLists) {
  PoolStack s(1);
  ASSERT_TRUE(s.api.ok());
  // With no pools, both lists return an empty JSON array followed by a newline.
  HttpResult res = s.internal("GET", "/v1/gateway/secretspool", kGatewayToken);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]\n");
  res = s.admin("GET", "/admin/secretspool");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]\n");

  std::unique_ptr<FakeBao> first, second;
  const std::string a = s.runningPool("alpha", first);
  const std::string b = s.runningPool("beta", second);
  ASSERT_FALSE(HasFailure());
  // idle is created but never brought up, and gone is marked deleted right after creation.
  const std::string idle = s.create("idle", "standalone").json().value("pool_id", "");
  const std::string gone = s.create("gone", "standalone").json().value("pool_id", "");
  s.sql->query("UPDATE secrets_pools SET status = 'deleted' WHERE id = $1", {gone});

  // Gateway backup: ok, failing, and the per-cluster credential refused.
  first->setSnapshot("snap");
  res = s.internal("POST", "/v1/gateway/secretspool/" + a + "/backup", kGatewayToken);
  ASSERT_EQ(res.status, 200) << res.body;
  // The gateway backup writes a file but, unlike the admin backup, records no secrets_pool_backup
  // event.
  EXPECT_EQ(res.body, "{\"ok\":\"true\"}\n");
  EXPECT_EQ(s.files().size(), 1u);
  EXPECT_EQ(s.count("SELECT count(*) FROM events WHERE type = 'secrets_pool_backup'"), 0);
  second->fail("GET", "/v1/sys/storage/raft/snapshot", FakeBao::Fault::answer(500, "no"));
  res = s.internal("POST", "/v1/gateway/secretspool/" + b + "/backup", kGatewayToken);
  EXPECT_EQ(res.status, 503);
  // The gateway's error message omits the pool detail that the admin route adds.
  EXPECT_EQ(errorOf(res), "raft snapshot failed");

  const std::string east = s.sql->insertCluster("east");
  testsupport::Sql fixtures(s.api.databaseURL());
  testsupport::insertGatewayCredential(fixtures, east, "east-gateway-credential");
  // A credential for the east cluster is refused when it names a pool in the default cluster.
  res = s.internal("POST", "/v1/gateway/secretspool/" + a + "/backup", "east-gateway-credential");
  EXPECT_EQ(res.status, 401);

  // The feed: running pools with a deployment, oldest first, in scope.
  res = s.internal("GET", "/v1/gateway/secretspool", kGatewayToken);
  ASSERT_EQ(res.status, 200) << res.body;
  const nlohmann::json feed = res.json();
  // Only alpha and beta are listed; idle and gone are left out.
  ASSERT_EQ(feed.size(), 2u) << res.body;
  EXPECT_EQ(feed[0].value("id", ""), a);
  EXPECT_EQ(feed[1].value("id", ""), b);
  // alpha has last_backup_at set by the gateway backup above, while beta's failed backup left it
  // null.
  EXPECT_TRUE(feed[0]["last_backup_at"].is_string());
  EXPECT_TRUE(feed[1]["last_backup_at"].is_null());
  EXPECT_EQ(feed[1], (nlohmann::json{{"id", b}, {"slug", "beta"}, {"last_backup_at", nullptr}, {"sealed", false}}));
  // Moving beta's deployment to east makes beta the only pool the east credential can see.
  s.sql->query("UPDATE deployments SET cluster_id = $1 WHERE id = (SELECT deployment_id FROM secrets_pools WHERE id = $2)",
               {east, b});
  res = s.internal("GET", "/v1/gateway/secretspool", "east-gateway-credential");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(res.json().size(), 1u) << res.body;
  EXPECT_EQ(res.json()[0].value("id", ""), b);

  // The operator list: every row, deleted ones too, keys in the record's order.
  res = s.admin("GET", "/admin/secretspool");
  ASSERT_EQ(res.status, 200) << res.body;
  const nlohmann::ordered_json list = nlohmann::ordered_json::parse(res.body);
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> ids, keys;
  for (const auto& p : list) ids.push_back(p.value("id", ""));
  // The operator list shows all four pools in creation order, the deleted one included.
  EXPECT_EQ(ids, (std::vector<std::string>{a, b, idle, gone}));
  for (const auto& [k, v] : list[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "app_id", "slug", "version", "image", "size_mb", "status", "tier",
                                            "volume_id", "deployment_id", "vm_ip", "port", "sealed", "last_backup_at",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(list[3].value("status", ""), "deleted");
  // Fields without a value are left out of the item rather than sent as null.
  EXPECT_FALSE(list[2].contains("vm_ip"));
  EXPECT_FALSE(list[2].contains("deployment_id"));
  EXPECT_FALSE(list[2].contains("last_backup_at"));
  // The listed port is the FakeBao's port.
  EXPECT_EQ(list[0].value("port", 0), first->port());
  // No stored token in quov1: form appears in the list.
  EXPECT_EQ(res.body.find("quov1:"), std::string::npos) << "the list shows tokens";
}

}  // namespace
}  // namespace quorvel
