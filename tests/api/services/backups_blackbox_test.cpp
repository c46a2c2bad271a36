// Backups and restores seen from outside: the real binary with pg_dump,
// pg_restore and valkey-cli found on its PATH, database "VMs" that are real
// PostgreSQL 15 clusters and cache "VMs" that are redis-server, each on an
// address of its own in 127.0.0.0/8; scripted stand-ins for the programs
// where a test needs them to fail; the snapshot download with a node token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/proc/proc.h"
#include "tests/api/source_deploy_fixture.h"
#include "tests/support/blackbox_stack.h"
#include "tests/support/eventually.h"
#include "tests/support/service_road.h"

extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sourcedeploy::sh;
using testsupport::BlackboxStack;
using testsupport::FakeAgent;
using testsupport::eventually;
using testsupport::HttpResult;
using testsupport::readFile;
using testsupport::writeFile;
using Tenant = BlackboxStack::Tenant;

constexpr const char* kInstallToken = "install-token-for-backup-tests";


std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Addresses of this test process's VMs: 127.<a>.<b>.<n>, apart from other
// test processes that run at the same time.
std::string vmAddress(int n) {
  const int pid = static_cast<int>(::getpid());
  return "127." + std::to_string(100 + pid % 100) + "." + std::to_string((pid / 100) % 250 + 1) + "." +
         std::to_string(n);
}

// No process of that id, or one that ended and waits to be reaped.
bool ended(const std::string& pid) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z");
}

bool accepts(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// A database VM: a PostgreSQL 15 cluster on <address>:5432 holding the
// row's user, password and database.
class PostgresVM {
 public:
  PostgresVM(fs::path dir, std::string address) : dir_(std::move(dir)), address_(std::move(address)) {
    // The cluster's owner (postgres, under root) must reach its directory.
    fs::permissions(dir_.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    auto r = sh(std::string(QUORVEL_SOURCE_DIR) + "/scripts/pg-cluster.sh start '" + dir_.string() + "' 5432 " + address_);
    ok_ = r.status == 0;
    EXPECT_TRUE(ok_) << r.output;
  }
  ~PostgresVM() { sh(std::string(QUORVEL_SOURCE_DIR) + "/scripts/pg-cluster.sh stop '" + dir_.string() + "'"); }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

  // SQL over the VM's Unix socket; the first column of each row.
  std::vector<std::string> sql(const std::string& user, const std::string& dbName, const std::string& text) {
    const std::string conninfo = "host=" + dir_.string() + " port=5432 user=" + user + " dbname=" + dbName;
    PGconn* conn = PQconnectdb(conninfo.c_str());
    std::vector<std::string> out;
    if (PQstatus(conn) != CONNECTION_OK) {
      ADD_FAILURE() << PQerrorMessage(conn);
      PQfinish(conn);
      return out;
    }
    PGresult* res = PQexec(conn, text.c_str());
    const auto status = PQresultStatus(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) ADD_FAILURE() << PQerrorMessage(conn) << text;
    for (int i = 0; i < PQntuples(res); ++i) out.emplace_back(PQgetvalue(res, i, 0));
    PQclear(res);
    PQfinish(conn);
    return out;
  }
  // The login and database of a managed database row, with table t of 3
  // rows when seed is set.
  void provision(const std::string& user, const std::string& password, const std::string& dbName, bool seed) {
    sql("postgres", "postgres", "CREATE ROLE \"" + user + "\" LOGIN PASSWORD '" + password + "'");
    sql("postgres", "postgres", "CREATE DATABASE \"" + dbName + "\" OWNER \"" + user + "\"");
    if (seed) sql(user, dbName, "CREATE TABLE t (id int primary key, v text); INSERT INTO t VALUES (1,'a'),(2,'b'),(3,'c')");
  }

 private:
  fs::path dir_;
  std::string address_;
  bool ok_ = false;
};

// A cache VM: redis-server on <address>:6379.
class RedisVM {
 public:
  RedisVM(const fs::path& dir, const std::string& address, const std::string& password,
          const std::string& dbfilename = "") {
    fs::create_directories(dir);
    std::vector<std::string> args = {"redis-server", "--bind", address, "--port", "6379", "--save", "",
                                     "--dir", dir.string(), "--appendonly", "no"};
    if (!password.empty()) args.insert(args.end(), {"--requirepass", password});
    if (!dbfilename.empty()) args.insert(args.end(), {"--dbfilename", dbfilename});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, "redis-server", nullptr, nullptr, argv.data(), environ), 0);
    EXPECT_TRUE(eventually([&] { return accepts(address, 6379); }, 10s)) << "redis-server on " << address;
  }
  ~RedisVM() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// The server with its programs' directory first on PATH. Each program is a
// wrapper that keeps its argv and environment per run and then runs the
// real program, or the test's script for it when there is one.
struct Stack : BlackboxStack {
  // adjust: a test's own settings or tenants on top of the common ones.
  explicit Stack(const std::function<void(Options&)>& adjust = {})
      : BlackboxStack([&adjust](const std::string& scratch) {
          Options o = options(scratch);
          if (adjust) adjust(o);
          return o;
        }) {
    if (tenants.size() == 2) tenant = tenants[0], other = tenants[1];
    if (!agents.empty()) agent = agents[0].get();
  }

  // The programs' wrappers are in place before the server starts.
  static Options options(const fs::path& root) {
    const fs::path bin = root / "bin";
    fs::create_directories(bin);
    const std::map<std::string, std::string> real = {{"pg_dump", "/usr/lib/postgresql/15/bin/pg_dump"},
                                                     {"pg_restore", "/usr/lib/postgresql/15/bin/pg_restore"},
                                                     {"valkey-cli", "redis-cli"}};
    for (const auto& [program, target] : real) {
      const fs::path p = bin / program;
      writeFile(p, "#!/bin/sh\nd='" + bin.string() + "'\np=" + program +
                       "\nn=$(cat \"$d/$p.count\" 2>/dev/null || echo 0); n=$((n+1)); echo $n >\"$d/$p.count\"\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >\"$d/$p.argv.$n\"\n"
                       "env >\"$d/$p.env.$n\"\n"
                       "if [ -f \"$d/$p.script\" ]; then . \"$d/$p.script\"; exit 0; fi\n"
                       // redis-cli reads the password from REDISCLI_AUTH.
                       "exec " + target + " \"$@\"\n");
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    return {.env = {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
                    {"QUORVEL_DB_BACKUP_DIR", (root / "backups" / "db").string()},
                    {"QUORVEL_CACHE_BACKUP_DIR", (root / "backups" / "cache").string()},
                    {"QUORVEL_CERTS_DIR", (root / "certs").string()}},
            .tenants = {"acme", "rival"},
            .agents = {.count = 1, .hostPrefix = "backup-host", .installToken = kInstallToken}};
  }

  fs::path root() const { return scratch(); }
  fs::path bin() const { return root() / "bin"; }
  fs::path dbDir() const { return root() / "backups" / "db"; }
  fs::path cacheDir() const { return root() / "backups" / "cache"; }
  void script(const std::string& program, const std::string& body) { writeFile(bin() / (program + ".script"), body); }
  int runs(const std::string& program) {
    const std::string n = readFile(bin() / (program + ".count"));
    return n.empty() ? 0 : std::stoi(n);
  }

  // A database of the tenant, created through the API.
  std::string database(const std::string& slug, const Tenant* as = nullptr) {
    HttpResult res = api.call(as ? *as : tenant, "POST", "/v1/databases",
                              nlohmann::json{{"slug", slug}, {"version", "16"}, {"size_mb", 1024}}.dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json().value("id", "");
  }
  std::string cache(const std::string& slug, const std::string& tier = "standalone", bool tls = false) {
    HttpResult res = api.call(tenant, "POST", "/v1/caches",
                              nlohmann::json{{"slug", slug}, {"version", "8"}, {"size_mb", 1024}, {"tier", tier},
                                             {"tls", tls}}
                                  .dump());
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json().value("id", "");
  }
  // The row running at the address through the agent's volume and boot
  // reports; rows are brought up one after another, as created. False once
  // the test has failed.
  bool up(const std::string& table, const std::string& id, const std::string& address) {
    testsupport::bringServiceUp(*agent, *sql, table, id, address);
    return !::testing::Test::HasFailure();
  }
  std::vector<std::string> credentials(const std::string& id) {
    return api.rows("SELECT db_user, db_password, db_name, slug FROM databases WHERE id = $1", {id}).at(0);
  }
  std::vector<nlohmann::json> records(const std::string& msg) {
    std::vector<nlohmann::json> out;
    for (auto& rec : api.process().records()) {
      if (rec.value("msg", "") == msg) out.push_back(rec);
    }
    return out;
  }
  std::string stdoutText() {
    std::string all;
    for (auto& line : api.process().stdoutLines()) all += line + "\n";
    return all;
  }
  HttpResult download(const std::string& name, const std::vector<std::pair<std::string, std::string>>& headers = {},
                      bool withToken = true) {
    auto h = headers;
    if (withToken) h.emplace_back("Authorization", "Bearer " + agent->token());
    return testsupport::httpRequest("GET", api.internalURL() + "/agent/cache-backups/" + name, h);
  }

  FakeAgent* agent = nullptr;
  Tenant tenant, other;
};

TEST(BackupsBlackbox, Refusals) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string rivals = s.database("theirs", &s.other);
  ASSERT_TRUE(s.up("databases", rivals, "127.0.0.1"));
  const std::string provisioning = s.database("prov");
  const std::string noAddress = s.database("noaddr");
  s.api.rows("UPDATE databases SET status = 'running' WHERE id = $1", {noAddress});
  const std::string cacheNoAddress = s.cache("sessions");
  s.api.rows("UPDATE caches SET status = 'running' WHERE id = $1", {cacheNoAddress});

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  const std::string notRunning = "database is not running; backup requires a live VM";
  const std::vector<Case> cases = {
      {"/v1/databases/" + provisioning + "/backup", 409, notRunning},
      {"/v1/databases/" + noAddress + "/backup", 409, notRunning},
      {"/v1/databases/" + rivals + "/backup", 404, "database not found"},
      {"/v1/databases/" + rivals + "/restore", 404, "database not found"},
      {"/v1/databases/x/backup", 400, "invalid database id"},
      {"/v1/databases/x/restore", 400, "invalid database id"},
      {"/v1/caches/" + cacheNoAddress + "/backup", 409, "cache is not running; backup requires a live VM"},
      {"/v1/caches/" + cacheNoAddress + "/restore", 409, "no backup available for this cache"},
      {"/v1/caches/x/backup", 400, "invalid cache id"},
      {"/v1/caches/x/restore", 400, "invalid cache id"},
      {"/v1/caches/" + rivals + "/backup", 404, "cache not found"},
      {"/v1/caches/" + rivals + "/restore", 404, "cache not found"},
      // No backup directory at all yet.
      {"/v1/databases/" + provisioning + "/restore", 409, "no backup available for this database"},
  };
  for (const auto& c : cases) {
    HttpResult res = s.api.call(s.tenant, "POST", c.path);
    EXPECT_EQ(res.status, c.status) << c.path << " " << res.body;
    EXPECT_EQ(res.errorText(), c.error) << c.path;
  }

  // Nothing in the directory qualifies for the restore of `provisioning`.
  fs::create_directories(s.dbDir() / (provisioning + "-x.dump"));
  writeFile(s.dbDir() / (provisioning + "-20260101-000000.000000000.dump.partial"), "PGDMP");
  writeFile(s.dbDir() / (noAddress + "-20260101-000000.000000000.dump"), "PGDMP");
  HttpResult restore = s.api.call(s.tenant, "POST", "/v1/databases/" + provisioning + "/restore");
  EXPECT_EQ(restore.status, 409);
  EXPECT_EQ(restore.errorText(), "no backup available for this database");

  fs::create_directories(s.cacheDir());
  writeFile(s.cacheDir() / "abc-1.rdb", "REDIS0011");
  writeFile(s.cacheDir() / "empty.rdb", "");
  struct Download {
    std::string name;
    int status;
    std::string error;
    bool token = true;
  };
  const std::vector<Download> downloads = {
      {"Bad.rdb", 400, "invalid backup name"}, {".x.rdb", 400, "invalid backup name"},
      {"-x.rdb", 400, "invalid backup name"},  {"x.txt", 400, "invalid backup name"},
      {"missing-1.rdb", 404, "backup not found"}, {"empty.rdb", 404, "backup not found"},
      {"abc-1.rdb", 401, "unauthorized", false},
  };
  for (const auto& d : downloads) {
    HttpResult res = s.download(d.name, {}, d.token);
    EXPECT_EQ(res.status, d.status) << d.name;
    EXPECT_EQ(res.errorText(), d.error) << d.name;
  }
}

// Real pg_dump and pg_restore against PostgreSQL "VMs": a backup, then a
// restore into a new database once its VM runs.
TEST(BackupsBlackbox, DatabaseBackupAndRestoreRoundTrip) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.database("orders");
  const auto creds = s.credentials(id);
  PostgresVM vm(s.root() / "vm1", vmAddress(1));
  ASSERT_TRUE(vm.ok());
  vm.provision(creds[0], creds[1], creds[2], true);
  ASSERT_TRUE(s.up("databases", id, vm.address()));

  HttpResult backup = s.api.call(s.tenant, "POST", "/v1/databases/" + id + "/backup");
  ASSERT_EQ(backup.status, 202) << backup.body;
  EXPECT_EQ(backup.body, "{\"started\":\"true\"}\n");
  const std::regex published(id + "-\\d{8}-\\d{6}\\.\\d{9}\\.dump");
  std::vector<std::string> files;
  ASSERT_TRUE(eventually(
      [&] {
        files = listDir(s.dbDir());
        return files.size() == 1 && std::regex_match(files[0], published);
      },
      15s))
      << ::testing::PrintToString(files) << s.stdoutText();
  auto listing = sh("pg_restore -l '" + (s.dbDir() / files[0]).string() + "'");
  EXPECT_EQ(listing.status, 0);
  EXPECT_NE(listing.output.find("TABLE public t "), std::string::npos) << listing.output;
  ASSERT_TRUE(eventually([&] { return !s.records("manual backup complete").empty(); }, 5s));
  EXPECT_EQ(s.records("manual backup complete")[0]["file"], (s.dbDir() / files[0]).string());
  EXPECT_EQ(s.records("manual backup triggered").size(), 1u);
  EXPECT_EQ(s.api.scalar("SELECT last_backup_at IS NOT NULL FROM databases WHERE id = $1", {id}), "t");

  HttpResult restore = s.api.call(s.tenant, "POST", "/v1/databases/" + id + "/restore");
  ASSERT_EQ(restore.status, 202) << restore.body;
  const nlohmann::json answer = restore.json();
  const std::string newID = answer.value("database_id", "");
  EXPECT_TRUE(std::regex_match(answer.value("slug", ""), std::regex("orders-restore-[1-9]\\d*|orders-restore-0")));
  EXPECT_EQ(answer["status"], "provisioning");
  EXPECT_EQ(answer.size(), 4u);
  // The restored database's own password reaches the tenant in this answer,
  // as the record shows it.
  HttpResult record = s.api.call(s.tenant, "GET", "/v1/databases/" + newID);
  ASSERT_EQ(record.status, 200) << record.body;
  EXPECT_EQ(answer.value("connection_string", "-"), record.json().value("connection_string", ""));
  EXPECT_NE(answer.value("connection_string", "").find(s.credentials(newID)[1]), std::string::npos);
  EXPECT_EQ(s.api.scalar("SELECT status FROM databases WHERE id = $1", {newID}), "provisioning");
  EXPECT_EQ(s.api.scalar("SELECT a.image = (SELECT image FROM apps WHERE id = (SELECT app_id FROM databases "
                         "WHERE id = $2)) AND NOT (a.env ? 'QUORVEL_DB_HA') FROM databases d JOIN apps a ON "
                         "a.id = d.app_id WHERE d.id = $1",
                         {newID, id}),
            "t");
  EXPECT_EQ(s.api.scalar("SELECT payload->>'backup' = $2 AND payload->>'source' = $3 AND payload->>'slug' = $4 "
                         "FROM events WHERE type = 'database_restore' AND payload->>'database_id' = $1",
                         {newID, (s.dbDir() / files[0]).string(), id, answer.value("slug", "")}),
            "t");

  // The worker and the agent boot the new database; its VM is empty.
  const auto newCreds = s.credentials(newID);
  PostgresVM vm2(s.root() / "vm2", vmAddress(2));
  ASSERT_TRUE(vm2.ok());
  vm2.provision(newCreds[0], newCreds[1], newCreds[2], false);
  ASSERT_TRUE(s.up("databases", newID, vm2.address()));
  ASSERT_TRUE(eventually(
      [&] {
        return s.api.scalar("SELECT count(*) FROM events WHERE type = 'database_restore_done' AND tenant_id IS NULL "
                            "AND payload->>'database_id' = $1",
                            {newID}) == "1";
      },
      15s))
      << s.stdoutText();
  EXPECT_EQ(vm2.sql(newCreds[0], newCreds[2], "SELECT count(*) FROM t"), std::vector<std::string>{"3"});
  EXPECT_EQ(s.api.scalar("SELECT error IS NULL FROM databases WHERE id = $1", {newID}), "t");
  // The passwords went only into the programs' environment.
  for (const auto& pw : {creds[1], newCreds[1]}) EXPECT_EQ(s.stdoutText().find(pw), std::string::npos);
  EXPECT_NE(readFile(s.bin() / "pg_dump.env.1").find("PGPASSWORD=" + creds[1]), std::string::npos);
  EXPECT_EQ(readFile(s.bin() / "pg_dump.argv.1").find(creds[1]), std::string::npos);
  EXPECT_NE(readFile(s.bin() / "pg_restore.env.1").find("PGPASSWORD=" + newCreds[1]), std::string::npos);
}

// A stand-in pg_dump that is refused three times, then sleeps before it
// writes: the server answers meanwhile, and one file is published.
TEST(BackupsBlackbox, DumpRetriesWhileServerAnswers) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.database("orders");
  ASSERT_TRUE(s.up("databases", id, "127.0.0.1"));
  const auto creds = s.credentials(id);
  s.script("pg_dump",
           "if [ $n -le 3 ]; then echo \"refused $n\" >&2; exit 1; fi\n"
           "while [ ! -f \"$d/go\" ]; do sleep 0.1; done\nprintf 'PGDMP-archive' >\"${11}\"\n");
  HttpResult backup = s.api.call(s.tenant, "POST", "/v1/databases/" + id + "/backup");
  ASSERT_EQ(backup.status, 202);
  ASSERT_TRUE(eventually([&] { return s.runs("pg_dump") == 4; }, 25s));
  // The fourth run waits for us: the server still answers.
  HttpResult list = s.api.call(s.tenant, "GET", "/v1/databases/" + id);
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(listDir(s.dbDir()).empty());
  writeFile(s.bin() / "go", "");
  ASSERT_TRUE(eventually([&] { return !s.records("manual backup complete").empty(); }, 10s)) << s.stdoutText();
  const auto files = listDir(s.dbDir());
  ASSERT_EQ(files.size(), 1u);
  const std::string partial = (s.dbDir() / files[0]).string() + ".partial";
  EXPECT_EQ(readFile(s.bin() / "pg_dump.argv.4"),
            "-Fc\n-h\n127.0.0.1\n-p\n5432\n-U\n" + creds[0] + "\n-d\n" + creds[2] + "\n-f\n" + partial +
                "\n--no-owner\n--no-privileges\n");
  EXPECT_NE(readFile(s.bin() / "pg_dump.env.4").find("PGPASSWORD=" + creds[1]), std::string::npos);
  EXPECT_EQ(s.stdoutText().find(creds[1]), std::string::npos);
}

// Shutdown does not wait for a job's program: the program ends with the
// server's process.
TEST(BackupsBlackbox, JobProgramEndsWithTheServer) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.database("orders");
  ASSERT_TRUE(s.up("databases", id, "127.0.0.1"));
  s.script("pg_dump", "echo $$ >\"$d/pid\"; exec sleep 600\n");
  ASSERT_EQ(s.api.call(s.tenant, "POST", "/v1/databases/" + id + "/backup").status, 202);
  ASSERT_TRUE(eventually([&] { return !readFile(s.bin() / "pid").empty(); }, 10s));
  const std::string pid = readFile(s.bin() / "pid").substr(0, readFile(s.bin() / "pid").find('\n'));
  s.api.process().signal(SIGTERM);
  EXPECT_TRUE(s.api.process().waitExit(20s).has_value());
  EXPECT_TRUE(eventually([&] { return ended(pid); }, 10s)) << "pg_dump " << pid << " outlived the server";
}

// SIGTERM while restores wait for VMs that no worker boots, a backup's
// pg_dump runs and a cache backup's valkey-cli runs: each job says in the
// log that the shutdown ended it, no restore claims a time-out, every
// restored row is marked before the pool closes, and the server still
// exits cleanly.
TEST(BackupsBlackbox, ShutdownInterruptsTheJobsAndMarksTheRestores) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string source = s.database("orders");
  fs::create_directories(s.dbDir());
  writeFile(s.dbDir() / (source + "-20260101-000000.000000000.dump"), "PGDMP");
  std::vector<std::string> restored;
  for (int i = 0; i < 3; ++i) {
    HttpResult restore = s.api.call(s.tenant, "POST", "/v1/databases/" + source + "/restore");
    ASSERT_EQ(restore.status, 202) << restore.body;
    restored.push_back(restore.json().value("database_id", ""));
  }
  const std::string backedUp = s.database("ledger");
  s.api.rows("UPDATE databases SET status = 'running', vm_ip = '127.0.0.1' WHERE id = $1", {backedUp});
  const std::string cache = s.cache("sessions");
  s.api.rows("UPDATE caches SET vm_ip = '127.0.0.1' WHERE id = $1", {cache});
  s.script("pg_dump", "echo $$ >\"$d/pid\"; exec sleep 600\n");
  s.script("valkey-cli", "exec sleep 600\n");
  ASSERT_EQ(s.api.call(s.tenant, "POST", "/v1/databases/" + backedUp + "/backup").status, 202);
  ASSERT_EQ(s.api.call(s.tenant, "POST", "/v1/caches/" + cache + "/backup").status, 202);
  ASSERT_TRUE(eventually([&] { return !readFile(s.bin() / "pid").empty() && s.runs("valkey-cli") == 1; }, 10s));
  const std::string pid = readFile(s.bin() / "pid").substr(0, readFile(s.bin() / "pid").find('\n'));

  s.api.process().signal(SIGTERM);
  EXPECT_EQ(s.api.process().waitExit(20s), 0) << s.stdoutText();
  std::vector<std::string> said;
  for (const auto& rec : s.records("database restore: interrupted by shutdown")) {
    said.push_back(rec.value("database", ""));
  }
  std::sort(said.begin(), said.end());
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(said, restored);
  for (const std::string& id : restored) {
    EXPECT_EQ(s.api.scalar("SELECT error FROM databases WHERE id = $1", {id}),
              "restore failed: interrupted by shutdown");
  }
  const auto backup = s.records("manual backup: interrupted by shutdown");
  ASSERT_EQ(backup.size(), 1u) << s.stdoutText();
  EXPECT_EQ(backup[0]["database"], backedUp);
  const auto snapshot = s.records("cache backup: interrupted by shutdown");
  ASSERT_EQ(snapshot.size(), 1u) << s.stdoutText();
  EXPECT_EQ(snapshot[0]["cache"], "sessions");
  for (const char* msg : {"database restore: timed out waiting for VM", "best-effort step failed",
                          "manual backup: pg_dump failed"}) {
    EXPECT_TRUE(s.records(msg).empty()) << msg << "\n" << s.stdoutText();
  }
  EXPECT_TRUE(eventually([&] { return ended(pid); }, 10s)) << "pg_dump " << pid << " outlived the server";
}

// Four slots, two for one tenant, and pg_dump runs that hang: tenants A and
// A2 (one person behind two sign-ups) each ask for three backups, yet a
// third tenant's backup starts at once; with every slot then taken, the
// slot one of A's programs frees goes to tenant C, who holds none, before
// A's next job.
TEST(BackupsBlackbox, TwoStuckTenantsLeaveASlotToAThird) {
  Stack s([](Stack::Options& o) {
    o.env["QUORVEL_BACKUP_JOBS"] = "4";
    o.tenants = {"tenant-a", "tenant-a2", "tenant-d", "tenant-c"};
  });
  ASSERT_TRUE(s.api.ok());
  // Each run notes its host and process id, then hangs until killed.
  s.script("pg_dump", "echo \"$3 $$\" >>\"$d/started\"; exec sleep 600\n");
  auto started = [&] {
    std::vector<std::pair<std::string, std::string>> runs;  // host, pid
    std::istringstream lines(readFile(s.bin() / "started"));
    for (std::string host, pid; lines >> host >> pid;) runs.emplace_back(host, pid);
    return runs;
  };
  // Tenant i's databases are at 127.0.<i+1>.<n>.
  auto backups = [&](std::size_t i, int count) {
    const Tenant& t = s.tenants.at(i);
    for (int n = 1; n <= count; ++n) {
      const std::string id = s.database("db" + std::to_string(n), &t);
      const std::string host = "127.0." + std::to_string(i + 1) + "." + std::to_string(n);
      s.api.rows("UPDATE databases SET status = 'running', vm_ip = $2 WHERE id = $1", {id, host});
      ASSERT_EQ(s.api.call(t, "POST", "/v1/databases/" + id + "/backup").status, 202);
    }
  };
  auto tenantOf = [](const std::string& host) { return host.substr(0, host.rfind('.')); };
  backups(0, 3);
  backups(1, 3);
  // A's two, A2's one: the fourth slot is the last, and A2 holds one.
  ASSERT_TRUE(eventually([&] { return started().size() == 3; }, 20s)) << s.stdoutText();
  backups(2, 1);
  ASSERT_TRUE(eventually([&] { return started().size() == 4; }, 20s)) << "D waits\n" << s.stdoutText();
  std::multiset<std::string> holders;
  for (const auto& [host, pid] : started()) holders.insert(tenantOf(host));
  EXPECT_EQ(holders, (std::multiset<std::string>{"127.0.1", "127.0.1", "127.0.2", "127.0.3"}));

  backups(3, 1);
  std::string aPid;
  for (const auto& [host, pid] : started()) {
    if (tenantOf(host) == "127.0.1") aPid = pid;
  }
  ASSERT_EQ(::kill(std::stoi(aPid), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return started().size() == 5; }, 20s)) << s.stdoutText();
  EXPECT_EQ(tenantOf(started()[4].first), "127.0.4") << "A's next job took the slot before C's";
}

TEST(BackupsBlackbox, EmptyDumpPublishesNothing) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.database("orders");
  ASSERT_TRUE(s.up("databases", id, "127.0.0.1"));
  s.script("pg_dump", ": >\"${11}\"\n");
  ASSERT_EQ(s.api.call(s.tenant, "POST", "/v1/databases/" + id + "/backup").status, 202);
  ASSERT_TRUE(eventually([&] { return !s.records("manual backup: empty dump").empty(); }, 10s)) << s.stdoutText();
  EXPECT_TRUE(listDir(s.dbDir()).empty());
  EXPECT_EQ(s.api.scalar("SELECT last_backup_at IS NULL FROM databases WHERE id = $1", {id}), "t");
}

// Ten refused runs with their waits: about 50 seconds.
TEST(BackupsBlackbox, DumpThatAlwaysFails) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.database("orders");
  ASSERT_TRUE(s.up("databases", id, "127.0.0.1"));
  s.script("pg_dump", "printf 'x' >\"${11}\"; printf '%600s' '' | tr ' ' 'e' >&2; exit 1\n");
  ASSERT_EQ(s.api.call(s.tenant, "POST", "/v1/databases/" + id + "/backup").status, 202);
  ASSERT_TRUE(eventually([&] { return !s.records("manual backup: pg_dump failed").empty(); }, 80s));
  const auto rec = s.records("manual backup: pg_dump failed")[0];
  EXPECT_EQ(rec["database"], id);
  EXPECT_EQ(rec["stderr"], std::string(512, 'e') + std::string(proc::kCutMarker));
  EXPECT_EQ(s.runs("pg_dump"), 10);
  EXPECT_TRUE(listDir(s.dbDir()).empty());
}

// Ten refused pg_restore runs: about 50 seconds.
TEST(BackupsBlackbox, RestoreThatFailsMarksTheRow) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.database("orders");
  ASSERT_TRUE(s.up("databases", id, "127.0.0.1"));
  fs::create_directories(s.dbDir());
  writeFile(s.dbDir() / (id + "-20260101-000000.000000000.dump"), "PGDMP");
  s.script("pg_restore", "printf '%400s' '' | tr ' ' 'r' >&2; exit 1\n");
  HttpResult restore = s.api.call(s.tenant, "POST", "/v1/databases/" + id + "/restore");
  ASSERT_EQ(restore.status, 202) << restore.body;
  const std::string newID = restore.json().value("database_id", "");
  ASSERT_TRUE(s.up("databases", newID, "127.0.0.1"));
  ASSERT_TRUE(eventually([&] { return !s.records("database restore: pg_restore failed").empty(); }, 90s))
      << s.stdoutText();
  // The row is marked after the failure is logged.
  ASSERT_TRUE(eventually(
      [&] { return !s.api.scalar("SELECT coalesce(error, '') FROM databases WHERE id = $1", {newID}).empty(); }, 30s));
  EXPECT_EQ(s.api.scalar("SELECT error FROM databases WHERE id = $1", {newID}),
            "restore failed: " + std::string(300, 'r') + std::string(proc::kCutMarker));
  EXPECT_EQ(s.api.scalar("SELECT status FROM databases WHERE id = $1", {newID}), "running");
}

// valkey-cli (redis-cli behind the shim) against a redis-server "VM", then
// the snapshot's download by a node.
TEST(BackupsBlackbox, CacheBackupAndDownload) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.cache("sessions");
  const std::string password = s.api.scalar("SELECT password FROM caches WHERE id = $1", {id});
  RedisVM vm(s.root() / "redis1", vmAddress(3), password);
  ASSERT_TRUE(sh("REDISCLI_AUTH='" + password + "' redis-cli -h " + vmAddress(3) + " set greeting hello").status == 0);
  ASSERT_TRUE(s.up("caches", id, vmAddress(3)));

  HttpResult backup = s.api.call(s.tenant, "POST", "/v1/caches/" + id + "/backup");
  ASSERT_EQ(backup.status, 202);
  EXPECT_EQ(backup.body, "{\"started\":\"true\"}\n");
  ASSERT_TRUE(eventually([&] { return !s.records("cache backup ok").empty(); }, 10s)) << s.stdoutText();
  const auto files = listDir(s.cacheDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(id + "-\\d{8}-\\d{6}\\.\\d{9}\\.rdb")));
  const std::string bytes = readFile(s.cacheDir() / files[0]);
  EXPECT_EQ(bytes.substr(0, 5), "REDIS");
  const auto rec = s.records("cache backup ok")[0];
  EXPECT_EQ(rec["cache"], "sessions");
  EXPECT_EQ(rec["file"], (s.cacheDir() / files[0]).string());
  EXPECT_EQ(s.api.scalar("SELECT last_backup_at IS NOT NULL FROM caches WHERE id = $1", {id}), "t");
  EXPECT_EQ(s.api.scalar("SELECT count(*) FROM events WHERE type = 'cache_backup_done' AND tenant_id IS NULL AND "
                         "payload = jsonb_build_object('cache_id', $1::text)",
                         {id}),
            "1");
  EXPECT_NE(readFile(s.bin() / "valkey-cli.env.1").find("REDISCLI_AUTH=" + password), std::string::npos);
  EXPECT_EQ(readFile(s.bin() / "valkey-cli.argv.1").find(password), std::string::npos);
  EXPECT_EQ(s.stdoutText().find(password), std::string::npos);

  // A fresh server loads the snapshot with the same keys.
  fs::create_directories(s.root() / "redis2");
  fs::copy_file(s.cacheDir() / files[0], s.root() / "redis2" / "dump.rdb");
  {
    RedisVM fresh(s.root() / "redis2", vmAddress(4), "", "dump.rdb");
    auto got = sh("redis-cli -h " + vmAddress(4) + " get greeting");
    EXPECT_EQ(got.output, "hello\n");
  }

  // The node's download.
  HttpResult whole = s.download(files[0]);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);
  EXPECT_EQ(whole.header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(whole.header("content-type"), "application/octet-stream");
  HttpResult head = s.download(files[0], {{"Range", "bytes=0-4"}});
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "REDIS");
  HttpResult again = s.download(files[0], {{"If-Modified-Since", whole.header("last-modified")}});
  EXPECT_EQ(again.status, 304);
  HttpResult past = s.download(files[0], {{"Range", "bytes=999999999-"}});
  EXPECT_EQ(past.status, 416);
}

// The server at the address is gone: ten refused runs with their waits,
// about 30 seconds.
TEST(BackupsBlackbox, CacheBackupOfAStoppedServer) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string id = s.cache("sessions");
  ASSERT_TRUE(s.up("caches", id, vmAddress(5)));
  ASSERT_EQ(s.api.call(s.tenant, "POST", "/v1/caches/" + id + "/backup").status, 202);
  ASSERT_TRUE(eventually([&] { return !s.records("cache backup failed").empty(); }, 60s)) << s.stdoutText();
  EXPECT_EQ(s.records("cache backup failed")[0]["cache"], "sessions");
  for (const auto& name : listDir(s.cacheDir())) EXPECT_FALSE(name.ends_with(".rdb")) << name;
  EXPECT_EQ(s.api.scalar("SELECT count(*) FROM events WHERE type = 'cache_backup_done'"), "0");
}

// A restore of an ha member with TLS: one standalone cache without TLS,
// seeded by its volume's node once the volume exists.
TEST(BackupsBlackbox, CacheRestoreSeedsANewStandaloneCache) {
  Stack s;
  ASSERT_TRUE(s.api.ok());
  const std::string source = s.cache("sessions", "ha", true);
  fs::create_directories(s.cacheDir());
  const std::string file = source + "-20260101-000000.000000000.rdb";
  writeFile(s.cacheDir() / file, "REDIS0011snapshot");

  // The plain restored names of this second and the next ten minutes are
  // taken, as by restores a moment before (ten minutes, so a slow machine
  // still restores inside them): the restore takes the next free one. The
  // second is read once: a clock read per row skips a name whenever the
  // statement crosses a second.
  s.api.scalar(
      "WITH t AS MATERIALIZED (SELECT floor(extract(epoch FROM clock_timestamp()))::bigint AS now) "
      "INSERT INTO apps (id, tenant_id, name, slug, image) "
      "SELECT gen_random_uuid(), $1, 'cache-sessions-restore-' || ((t.now + k) % 100000), "
      "'cache-sessions-restore-' || ((t.now + k) % 100000), 'x' FROM t, generate_series(-1, 600) AS k",
      {s.tenant.id});
  HttpResult restore = s.api.call(s.tenant, "POST", "/v1/caches/" + source + "/restore");
  ASSERT_EQ(restore.status, 202) << restore.body;
  const nlohmann::json answer = restore.json();
  const std::string newID = answer.value("cache_id", "");
  EXPECT_NE(newID, source);
  EXPECT_TRUE(std::regex_match(answer.value("slug", ""), std::regex("sessions-restore-\\d+-2")))
      << answer.value("slug", "");
  EXPECT_EQ(answer["status"], "provisioning");
  // The new cache has a password of its own; this answer is where the
  // tenant learns it.
  const std::string password = s.api.scalar(
      "SELECT a.env->>'QUORVEL_CACHE_REQUIREPASS' FROM caches c JOIN apps a ON a.id = c.app_id WHERE c.id = $1",
      {newID});
  const std::string port = s.api.scalar("SELECT port FROM caches WHERE id = $1", {newID});
  ASSERT_FALSE(password.empty());
  EXPECT_TRUE(answer.value("connection_string", "").starts_with("redis://:" + password + "@cache-" +
                                                                 answer.value("slug", "") + "-"))
      << answer.dump();
  EXPECT_TRUE(answer.value("connection_string", "").ends_with(":" + port + "/0")) << answer.dump();
  EXPECT_EQ(answer.size(), 4u);
  EXPECT_EQ(s.api.rows("SELECT tier, tls_enabled::text, COALESCE(replica_of::text, '<none>') FROM caches WHERE id = $1",
                       {newID})
                .at(0),
            (std::vector<std::string>{"standalone", "false", "<none>"}));
  EXPECT_EQ(s.api.scalar("SELECT count(*) FROM events WHERE type = 'cache_restore' AND tenant_id = $1 AND payload = "
                         "jsonb_build_object('cache_id', $2::text, 'restore_id', $3::text, 'slug', $4::text, "
                         "'backup', $5::text)",
                         {s.tenant.id, source, newID, answer.value("slug", ""), file}),
            "1");
  const std::string volume = s.api.scalar("SELECT volume_id FROM caches WHERE id = $1", {newID});

  // Everything the node gets before the new volume exists: no seed.
  std::string createTask;
  for (;;) {
    nlohmann::json task = s.agent->pollTask(500);
    if (task.is_null()) break;
    ASSERT_NE(task.value("type", ""), "seed_cache") << task.dump();
    if (task["payload"].value("volume_id", "") == volume) {
      createTask = task.value("task_id", "");
    } else {
      s.agent->report(task.value("task_id", ""), "succeeded");
    }
  }
  ASSERT_FALSE(createTask.empty());
  EXPECT_EQ(s.agent->report(createTask, "succeeded").status, 200);
  nlohmann::json seed = s.agent->pollTask(2000);
  ASSERT_EQ(seed.value("type", ""), "seed_cache") << seed.dump();
  EXPECT_EQ(seed["payload"], (nlohmann::json{{"volume_id", volume}, {"backup_name", file}}));
  EXPECT_EQ(s.download(file).body, "REDIS0011snapshot");
  EXPECT_EQ(s.agent->report(seed.value("task_id", ""), "failed").status, 200);
  EXPECT_EQ(s.api.rows("SELECT v.status, v.error, c.status, c.error FROM caches c JOIN volumes v ON v.id = c.volume_id "
                       "WHERE c.id = $1",
                       {newID})
                .at(0),
            (std::vector<std::string>{"degraded", "cache seed failed", "degraded", "restore failed"}));
}

}  // namespace
}  // namespace quorvel
