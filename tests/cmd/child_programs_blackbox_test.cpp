// The child programs of the real binary, seen from outside: a backup's
// pg_dump (a stand-in that keeps its environment and then sleeps) carries
// none of the server's secrets, and ends with the server however the server
// ends.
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

// One tenant's burst of backup requests: each is accepted, but only the set
// number of pg_dumps run at once and the rest wait their turn, so the
// server's children and file descriptors stay bounded; then every waiting
// job runs.
TEST(ChildPrograms, ABurstOfBackupsRunsAFixedNumberAtOnce) {
  constexpr int kRequests = 600;
  constexpr int kJobs = 2;
  RunningBackup b;
  const std::string d = b.dir.path();
  b.serve("echo $$ >>'" + d + "/started'\nwhile [ ! -f '" + d + "/go' ]; do sleep 0.05; done\n: >\"${11}\"\n",
          {{"QUORVEL_BACKUP_JOBS", std::to_string(kJobs)}});
  ASSERT_FALSE(b.database.empty());
  const pid_t server = b.api->process().pid();
  const int filesBefore = openFiles(server);
  auto started = [&] {
    const std::string lines = readFile(fs::path(d) / "started");
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  };

  int accepted = 0;
  std::string refused;
  for (int i = 0; i < kRequests; ++i) {
    HttpResult res = b.api->call(b.tenant, "POST", "/v1/databases/" + b.database + "/backup");
    if (res.status == 202) {
      ++accepted;
    } else if (refused.empty()) {
      refused = std::to_string(res.status) + " " + res.body + res.error;
    }
  }
  EXPECT_EQ(accepted, kRequests) << refused;
  ASSERT_TRUE(eventually([&] { return started() == kJobs; }, 30s)) << started() << " pg_dumps started";
  EXPECT_EQ(liveChildren(server), kJobs);
  // Room for the pool's connections and the jobs' pipes, far below one
  // descriptor per request.
  EXPECT_LE(openFiles(server), filesBefore + 64) << "before the burst: " << filesBefore;

  testsupport::writeFile(fs::path(d) / "go", "");
  int most = 0;
  const bool drained = eventually(
      [&] {
        most = std::max(most, liveChildren(server));
        return started() == kRequests;
      },
      240s);
  EXPECT_TRUE(drained) << started() << " of " << kRequests << " pg_dumps ran";
  EXPECT_LE(most, kJobs);
}

}  // namespace
}  // namespace quorvel
