// The child programs of the real binary, seen from outside: a backup's
// pg_dump (a stand-in that keeps its environment and then sleeps) carries
// none of the server's secrets, and ends with the server however the server
// ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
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

// The server with the test's pg_dump first on its PATH, and one backup whose
// pg_dump is running.
struct RunningBackup {
  // Fails the test and leaves ready false when a step goes wrong.
  void start() {
    fs::create_directories(fs::path(dir.path()) / "bin");
    const fs::path pgDump = fs::path(dir.path()) / "bin" / "pg_dump";
    const std::string d = dir.path();
    std::ofstream(pgDump) << "#!/bin/sh\nenv >'" << d << "/env'\necho $$ >'" << d << "/pid.new'\nmv '" << d
                          << "/pid.new' '" << d << "/pid'\nexec sleep 600\n";
    fs::permissions(pgDump, fs::perms::owner_all);
    api = std::make_unique<TenantAPIServer>(std::map<std::string, std::string>{
        {"AGENT_INSTALL_TOKEN", kInstallToken},
        {"NODE_TTL", "1h"},
        {"PATH", d + "/bin:/usr/local/bin:/usr/bin:/bin"},
        {"QUORVEL_DB_BACKUP_DIR", d + "/backups"},
    });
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
    HttpResult backup = api->call(tenant, "POST", "/v1/databases/" + id + "/backup");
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

}  // namespace
}  // namespace quorvel
