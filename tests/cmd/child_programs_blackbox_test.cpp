// The child programs of the real binary, seen from outside: a backup's
// pg_dump (a stand-in that keeps its environment and then sleeps) carries
// none of the server's secrets, and ends with the server however the server
// ends; a burst of backups runs only a bounded number of them, shared
// between tenants.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/exchange.h"
#include "tests/support/fake_agent.h"
#include "tests/support/files.h"
#include "tests/support/tenant_api.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::eventually;
using testsupport::readFile;
using testsupport::HttpResult;
using testsupport::TenantAPIServer;

constexpr const char* kInstallToken = "child-programs-install-token";

// Ended: no process of that id, or one that ended and waits to be reaped.
bool ended(const std::string& pid) {
  const std::string stat = readFile("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// The server with the test's pg_dump first on its PATH and a running
// database; start() adds one backup whose pg_dump is running.
struct RunningBackup {
  // pgDump is the stand-in's script; extraEnv is added to the server's
  // settings. Fails the test and leaves `database` empty when a step goes
  // wrong.
  void serve(const std::string& pgDump, const std::map<std::string, std::string>& extraEnv = {}) {
    fs::create_directories(fs::path(dir.path()) / "bin");
    const fs::path program = fs::path(dir.path()) / "bin" / "pg_dump";
    std::ofstream(program) << "#!/bin/sh\n" << pgDump;
    fs::permissions(program, fs::perms::owner_all);
    const std::string d = dir.path();
    std::map<std::string, std::string> env = {
        {"AGENT_INSTALL_TOKEN", kInstallToken},
        {"NODE_TTL", "1h"},
        {"PATH", d + "/bin:/usr/local/bin:/usr/bin:/bin"},
        {"QUORVEL_DB_BACKUP_DIR", d + "/backups"},
    };
    for (const auto& [k, v] : extraEnv) env[k] = v;
    api = std::make_unique<TenantAPIServer>(env);
    if (!api->ok()) return;
    tenant = api->createTenant("acme");
    testsupport::FakeAgent agent(api->internalURL(), "child-programs-host");
    HttpResult reg = agent.registerNode(kInstallToken);
    ASSERT_EQ(reg.status, 201) << reg.body;
    HttpResult created = api->call(tenant, "POST", "/v1/databases", R"({"slug":"orders","version":"16","size_mb":1024})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.json().value("id", "");
    // As the agent's boot report leaves it; the stand-in dials nothing.
    api->rows("UPDATE databases SET status = 'running', vm_ip = '127.0.0.1' WHERE id = $1", {id});
    database = id;
  }

  void start() {
    const std::string d = dir.path();
    serve("env >'" + d + "/env'\necho $$ >'" + d + "/pid.new'\nmv '" + d + "/pid.new' '" + d + "/pid'\nexec sleep 600\n");
    ASSERT_FALSE(database.empty());
    HttpResult backup = api->call(tenant, "POST", "/v1/databases/" + database + "/backup");
    ASSERT_EQ(backup.status, 202) << backup.body;
    ASSERT_TRUE(eventually([&] { return !readFile(fs::path(dir.path()) / "pid").empty(); }, 30s)) << "pg_dump never started";
    pid = readFile(fs::path(dir.path()) / "pid");
    pid = pid.substr(0, pid.find('\n'));
    ready = true;
  }

  int publicPort() const { return std::stoi(api->publicURL().substr(api->publicURL().rfind(':') + 1)); }

  testsupport::TempDir dir;
  std::unique_ptr<TenantAPIServer> api;
  TenantAPIServer::Tenant tenant;
  std::string database;
  std::string pid;
  bool ready = false;
};

// A request whose handler waits for a body that never comes: it is in
// flight until the read limit (30 s), well past the shutdown's 10 s. The
// "100 Continue" says the handler has started reading.
int requestInFlight(const RunningBackup& b) {
  int fd = testsupport::dialLoopback(b.publicPort());
  if (fd < 0) return -1;
  const std::string head = "POST /v1/databases HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                           b.tenant.apiKey +
                           "\r\nContent-Type: application/json\r\nContent-Length: 64\r\nExpect: 100-continue\r\n\r\n";
  if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  pollfd p{fd, POLLIN, 0};
  while (got.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 30000) > 0) {
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  if (got.rfind("HTTP/1.1 100 ", 0) != 0) {
    ADD_FAILURE() << "no 100 Continue: " << got;
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ChildPrograms, EndWithTheServerAndCarryNoneOfItsSecrets) {
  struct Case {
    std::string name;
    std::function<void(RunningBackup&)> end;
  };
  const std::vector<Case> cases = {
      {"killed",
       [](RunningBackup& b) {
         b.api->process().signal(SIGKILL);
         EXPECT_EQ(b.api->process().waitExit(10s), -SIGKILL);
       }},
      {"shutdown past its deadline",
       [](RunningBackup& b) {
         const int held = requestInFlight(b);
         ASSERT_GE(held, 0);
         b.api->process().signal(SIGTERM);
         EXPECT_EQ(b.api->process().waitExit(40s), 1);
         ::close(held);
         auto rec = b.api->process().waitForRecord("server", 2s);
         ASSERT_TRUE(rec.has_value());
         EXPECT_NE(rec->value("err", "").find("context deadline exceeded"), std::string::npos) << rec->dump();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningBackup b;
    b.start();
    ASSERT_TRUE(b.ready);

    const std::string env = "\n" + readFile(fs::path(b.dir.path()) / "env");
    EXPECT_NE(env.find("\nPGPASSWORD="), std::string::npos);
    EXPECT_NE(env.find("\nPATH=" + b.dir.path() + "/bin:"), std::string::npos);
    for (const char* secret : {"DATABASE_URL", "BOOTSTRAP_API_KEY", "AGENT_INSTALL_TOKEN"}) {
      EXPECT_EQ(env.find(std::string("\n") + secret + "="), std::string::npos) << secret << " reached pg_dump";
    }

    c.end(b);
    EXPECT_TRUE(eventually([&] { return ended(b.pid); }, 10s)) << "pg_dump " << b.pid << " outlived the server";
  }
}

// The server's live child processes (those that ended and wait to be reaped
// are not counted).
int liveChildren(pid_t parent) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') ++n;
  }
  return n;
}

int openFiles(pid_t p) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// A running database of the tenant, as the agent's boot report leaves it
// (the stand-in dials nothing); "" after a failed step.
std::string runningDatabase(TenantAPIServer& api, const TenantAPIServer::Tenant& t, const std::string& slug) {
  HttpResult created = api.call(t, "POST", "/v1/databases", R"({"slug":")" + slug + R"(","version":"16","size_mb":1024})");
  EXPECT_EQ(created.status, 201) << created.body;
  const std::string id = created.json().value("id", "");
  if (!id.empty()) api.rows("UPDATE databases SET status = 'running', vm_ip = '127.0.0.1' WHERE id = $1", {id});
  return id;
}

// One tenant's burst of backup requests whose pg_dumps hang: each request
// is accepted, but that tenant holds only its share of the slots, and what
// waits is one job per service, not one per request. Another tenant's
// backup starts while the burst's hang; once they are let go, exactly the
// jobs that waited run, and the server's children and file descriptors
// stay bounded throughout.
TEST(ChildPrograms, ABurstOfBackupsIsBoundedAndLeavesRoomForOtherTenants) {
  constexpr int kRequests = 600;
  constexpr int kJobs = 4;  // two for any one tenant
  RunningBackup b;
  const std::string d = b.dir.path();
  // Records the partial file it was given, which names the database.
  b.serve("echo \"${11}\" >>'" + d + "/started'\nwhile [ ! -f '" + d + "/go' ]; do sleep 0.05; done\n: >\"${11}\"\n",
          {{"QUORVEL_BACKUP_JOBS", std::to_string(kJobs)}});
  ASSERT_FALSE(b.database.empty());
  const std::vector<std::string> burst = {b.database, runningDatabase(*b.api, b.tenant, "invoices"),
                                          runningDatabase(*b.api, b.tenant, "ledger")};
  const TenantAPIServer::Tenant other = b.api->createTenant("bravo");
  const std::string otherDatabase = runningDatabase(*b.api, other, "orders");
  ASSERT_FALSE(burst[1].empty() || burst[2].empty() || otherDatabase.empty());
  const pid_t server = b.api->process().pid();
  const int filesBefore = openFiles(server);
  auto startedFor = [&](const std::vector<std::string>& databases) {
    std::istringstream lines(readFile(fs::path(d) / "started"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      for (const std::string& id : databases) n += line.find("/" + id + "-") != std::string::npos ? 1 : 0;
    }
    return n;
  };

  int accepted = 0;
  std::string refused;
  for (int i = 0; i < kRequests; ++i) {
    HttpResult res = b.api->call(b.tenant, "POST", "/v1/databases/" + burst[i % burst.size()] + "/backup");
    if (res.status == 202) {
      ++accepted;
    } else if (refused.empty()) {
      refused = std::to_string(res.status) + " " + res.body + res.error;
    }
  }
  EXPECT_EQ(accepted, kRequests) << refused;
  HttpResult otherBackup = b.api->call(other, "POST", "/v1/databases/" + otherDatabase + "/backup");
  ASSERT_EQ(otherBackup.status, 202) << otherBackup.body;
  ASSERT_TRUE(eventually([&] { return startedFor({otherDatabase}) == 1; }, 30s))
      << "the other tenant's pg_dump never started; the burst's started: " << startedFor(burst);
  EXPECT_EQ(startedFor(burst), kJobs / 2);
  EXPECT_EQ(liveChildren(server), kJobs / 2 + 1);
  // Room for the pool's connections and the jobs' pipes, far below one
  // descriptor per request.
  EXPECT_LE(openFiles(server), filesBefore + 64) << "before the burst: " << filesBefore;

  // Running: two of the burst and the other tenant's; waiting: one for each
  // of the burst's three databases.
  constexpr int kAllJobs = kJobs / 2 + 3 + 1;
  testsupport::writeFile(fs::path(d) / "go", "");
  int most = 0;
  auto jobsEnded = [&] {
    int n = 0;
    for (const nlohmann::json& rec : b.api->process().records()) n += rec.value("msg", "") == "manual backup: empty dump";
    return n;
  };
  const bool drained = eventually(
      [&] {
        most = std::max(most, liveChildren(server));
        return jobsEnded() >= kAllJobs;
      },
      120s);
  EXPECT_TRUE(drained) << jobsEnded() << " of " << kAllJobs << " jobs ended";
  EXPECT_EQ(startedFor(burst), kAllJobs - 1);
  EXPECT_EQ(startedFor({otherDatabase}), 1);
  EXPECT_LE(most, kJobs);
}

}  // namespace
}  // namespace quorvel
