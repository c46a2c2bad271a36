#pragma once
// The real binary set up for source deploys: a fresh database, a git root
// and a temporary directory of its own, tenants and applications inserted
// by SQL, and a shell for the client side (git, curl).
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/async/async.h"
#include "internal/auth/tokens.h"
#include "internal/db/db.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/files.h"

namespace quorvel::sourcedeploy {

using namespace std::chrono_literals;

inline constexpr const char* kGatewayToken = "source-deploy-gateway-token";

// A directory that goes away with the object.
using TempTree = testsupport::TempDir;

// Runs a shell script; returns its exit status with its combined output.
struct ShellResult {
  int status = -1;
  std::string output;
};
inline ShellResult sh(const std::string& script) {
  ShellResult r;
  FILE* p = ::popen(("{ " + script + "\n} 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Production's start-up checks, satisfied.
inline std::map<std::string, std::string> productionEnv() {
  return {{"QUORVEL_ENV", "prod"},
          {"BOOTSTRAP_API_KEY", "source-deploy-bootstrap-key-0123456789"},
          {"AGENT_INSTALL_TOKEN", "source-deploy-install-token"},
          {"QUORVEL_VM_NETWORK_POOL", "10.240.0.0/16"},
          {"QUORVEL_VM_NODE_SUBNETS", R"({"node":"10.240.1.0/24"})"},
          {"QUORVEL_REGISTRY_HMAC_KEY", "source-deploy-registry-hmac-key"},
          {"QUORVEL_MASTER_KEY", "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="}};
}

struct Tenant {
  std::string id, slug, key;
};

class SourceServer {
 public:
  explicit SourceServer(const std::map<std::string, std::string>& extra = {}) {
    sh("mkdir -p '" + gitRoot() + "' '" + tmpDir() + "' '" + home() + "'");
    auto env = ports.env(db.url());
    env["QUORVEL_GIT_ROOT"] = gitRoot();
    env["TMPDIR"] = tmpDir();
    env["GATEWAY_TOKEN"] = kGatewayToken;
    for (const auto& [k, v] : extra) env[k] = v;
    proc = std::make_unique<testsupport::ServerProcess>(env);
    pool = db::Connect(ctx::Context::withTimeout(ctx::Context::background(), 20s), db.url());
  }

  ::testing::AssertionResult ready() { return testsupport::waitServing(*proc, ports); }

  std::string gitRoot() const { return tree.path() + "/srv/git"; }
  std::string uploadsRoot() const { return tree.path() + "/srv/uploads"; }
  std::string tmpDir() const { return tree.path() + "/tmp"; }
  std::string home() const { return tree.path() + "/home"; }
  std::string pub(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(ports.pub) + path; }
  std::string internal(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports.internal) + path;
  }

  // Rows of the first column as text ("<null>" for NULL).
  std::vector<std::string> column(const std::string& sql, const std::vector<std::string>& params = {}) {
    db::Params ps;
    for (const auto& p : params) ps.emplace_back(p);
    auto run = [](db::Pool& pool, const std::string& sql, const db::Params& ps) -> async::Task<db::Result> {
      co_return co_await pool.exec(ctx::Context::withTimeout(ctx::Context::background(), 20s), sql, ps);
    };
    db::Result res = async::runBlocking(run(*pool, sql, ps));
    std::vector<std::string> out;
    for (int i = 0; i < res.rows(); ++i) out.push_back(res.isNull(i, 0) ? "<null>" : res.str(i, 0));
    return out;
  }
  void exec(const std::string& sql, const std::vector<std::string>& params = {}) { column(sql, params); }

  Tenant addTenant(const std::string& slug) {
    Tenant t{auth::newUUID(), slug, ""};
    t.key = auth::GenerateAPIKey(t.id);
    db::Params ps{t.id, slug, slug, db::bytea(auth::HashToken(t.key))};
    auto run = [](db::Pool& pool, const db::Params& ps) -> async::Task<void> {
      co_await pool.exec(ctx::Context::withTimeout(ctx::Context::background(), 20s),
                         "INSERT INTO tenants (id, name, slug, api_key_hash) VALUES ($1, $2, $3, $4)", ps);
    };
    async::runBlocking(run(*pool, ps));
    return t;
  }
  std::string addApp(const Tenant& t, const std::string& slug) {
    std::string id = auth::newUUID();
    exec("INSERT INTO apps (id, tenant_id, name, slug, image) VALUES ($1, $2, $3, $4, 'nginx:latest')",
         {id, t.id, slug, slug});
    return id;
  }

  // Peak resident memory of the server so far, in KiB (VmHWM).
  long peakRSSKiB() const {
    std::ifstream status("/proc/" + std::to_string(proc->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  // A shell prelude for git on the client side: its own home, no prompts.
  std::string gitEnv() const {
    return "export HOME='" + home() + "' GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 "
           "GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t "
           "GIT_COMMITTER_EMAIL=t@example.com; ";
  }
  // The push URL with the key as the basic password.
  std::string remote(const Tenant& t, const std::string& app) const {
    return "http://x:" + t.key + "@127.0.0.1:" + std::to_string(ports.pub) + "/git/" + t.slug + "/" + app + ".git";
  }

  TempTree tree;
  testsupport::TestDatabase db{testsupport::TestDatabase::Schema::Migrated};
  testsupport::ListenerPorts ports;
  std::unique_ptr<testsupport::ServerProcess> proc;
  db::PoolPtr pool;
};

// One development server for every test of a suite; each test makes
// tenants and applications of its own on it.
class SourceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new SourceServer();
    ASSERT_TRUE(server_->ready());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static inline SourceServer* server_ = nullptr;
};

}  // namespace quorvel::sourcedeploy
