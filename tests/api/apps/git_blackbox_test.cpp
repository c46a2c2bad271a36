// git push-to-deploy through the real binary with Debian's git, curl and
// sh: enabling, pushes and clones over smart HTTP, the credential forms,
// the push notice, production's gate and the notice over a TLS internal
// listener.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/api/source_deploy_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/exchange.h"
#include "tests/support/pki.h"

namespace quorvel::sourcedeploy {
namespace {

using testsupport::errorOf;
using testsupport::httpRequest;
using testsupport::HttpResult;
using testsupport::readFile;
using Headers = std::vector<std::pair<std::string, std::string>>;

Headers bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The git deployments of an app, oldest first: "status|image|kind|ref|revision".
std::vector<std::string> gitDeployments(SourceServer& s, const std::string& appID) {
  return s.column(
      "SELECT status || '|' || image || '|' || source_kind || '|' || coalesce(source_ref, '<null>') || '|' || "
      "coalesce(revision_id::text, '<null>') FROM deployments WHERE app_id = $1 ORDER BY created_at, id",
      {appID});
}

class GitDeploy : public SourceSuite {
 protected:
  // A tenant with one application, git enabled.
  struct Enabled {
    Tenant tenant;
    std::string appID;
    std::string app;
  };
  Enabled enabledApp(const std::string& tenantSlug, const std::string& app) {
    Enabled e{server_->addTenant(tenantSlug), "", app};
    e.appID = server_->addApp(e.tenant, app);
    HttpResult res = httpRequest("POST", server_->pub("/v1/apps/" + e.appID + "/git"), bearer(e.tenant.key));
    EXPECT_EQ(res.status, 200) << res.body;
    return e;
  }

  // A working copy with one commit on main, remote "origin" the app.
  std::string workingCopy(const Enabled& e, const std::string& name) {
    std::string dir = server_->tree.path() + "/" + name;
    ShellResult r = sh(server_->gitEnv() + "set -e; git init -q -b main '" + dir + "'; cd '" + dir +
                       "'; echo hello > index.html; git add .; git commit -qm first; git remote add origin '" +
                       server_->remote(e.tenant, e.app) + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    return dir;
  }

  std::string git(const std::string& dir, const std::string& args) { return shellIn(dir, "git " + args); }
  std::string shellIn(const std::string& dir, const std::string& script) {
    ShellResult r = sh(server_->gitEnv() + "cd '" + dir + "' && " + script);
    EXPECT_EQ(r.status, 0) << script << ": " << r.output;
    return r.output;
  }
};

TEST_F(GitDeploy, EnablingCreatesTheRepositoryOnce) {
  Tenant acme = server_->addTenant("acme");
  std::string appID = server_->addApp(acme, "web");
  HttpResult first = httpRequest("POST", server_->pub("/v1/apps/" + appID + "/git"), bearer(acme.key));
  ASSERT_EQ(first.status, 200) << first.body;
  nlohmann::json want = {{"enabled", "true"},
                         {"path", "/git/acme/web.git"},
                         {"host", "localhost"},
                         {"remote", "localhost/git/acme/web.git"},
                         {"repo_slug", "web"}};
  EXPECT_EQ(first.json(), want);
  // Key order as the answer is specified.
  EXPECT_EQ(first.body.rfind("{\"enabled\":\"true\",\"path\":", 0), 0u) << first.body;

  const std::string repo = server_->gitRoot() + "/acme/web.git";
  EXPECT_EQ(readFile(repo + "/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(sh("git config -f '" + repo + "/config' http.receivepack").output, "true\n");
  EXPECT_EQ(modeOf(repo + "/hooks/post-receive"), 0755u);
  EXPECT_EQ(modeOf(server_->gitRoot() + "/acme"), 0750u);
  EXPECT_EQ(readFile(repo + "/hooks/post-receive").find(kGatewayToken), std::string::npos);

  // The second time nothing is touched, the hook included.
  std::ofstream(repo + "/hooks/post-receive", std::ios::app) << "# operator's note\n";
  const std::string hook = readFile(repo + "/hooks/post-receive");
  HttpResult again = httpRequest("GET", server_->pub("/v1/apps/" + appID + "/git"), bearer(acme.key));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(readFile(repo + "/hooks/post-receive"), hook);

  HttpResult badID = httpRequest("POST", server_->pub("/v1/apps/x/git"), bearer(acme.key));
  EXPECT_EQ(badID.status, 400);
  EXPECT_EQ(errorOf(badID), "invalid app id");
  Tenant other = server_->addTenant("other-co");
  HttpResult foreign = httpRequest("POST", server_->pub("/v1/apps/" + appID + "/git"), bearer(other.key));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(errorOf(foreign), "app not found");
}

TEST_F(GitDeploy, PushQueuesOneBuildPerPushedCommit) {
  Enabled e = enabledApp("pushers", "site");
  std::string dir = workingCopy(e, "push-work");
  git(dir, "push -q origin main");
  std::string head = git(dir, "rev-parse --short=12 HEAD");
  head.pop_back();
  // The hook delivers its notice before the push returns.
  EXPECT_EQ(gitDeployments(*server_, e.appID),
            std::vector<std::string>{"pending|railpack|git|" + head + "|<null>"});

  // Deleting a branch queues nothing; the next push to main queues one.
  git(dir, "push -q origin main:doomed");
  git(dir, "push -q origin :doomed");
  git(dir, "commit -q --allow-empty -m second");
  git(dir, "push -q origin main");
  std::string second = git(dir, "rev-parse --short=12 HEAD");
  second.pop_back();
  std::vector<std::string> rows = gitDeployments(*server_, e.appID);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "pending|railpack|git|" + head + "|<null>");  // the branch creation
  EXPECT_EQ(rows[2], "pending|railpack|git|" + second + "|<null>");
}

TEST_F(GitDeploy, CloneOfManyBranchesSucceeds) {
  // Forty branches make the fetch request large enough for git to compress
  // it; the backend must be told so to read it.
  Enabled e = enabledApp("cloners", "many");
  std::string dir = workingCopy(e, "many-work");
  shellIn(dir, "for i in $(seq 1 40); do git branch b$i; done");
  git(dir, "push -q origin --all");
  std::string clone = server_->tree.path() + "/many-clone";
  ShellResult r = sh(server_->gitEnv() + "git clone -q '" + server_->remote(e.tenant, e.app) + "' '" + clone +
                     "' && git -C '" + clone + "' branch -r | wc -l");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(std::stoi(r.output), 42);  // 40 branches, main and origin/HEAD
  EXPECT_EQ(readFile(clone + "/index.html"), "hello\n");
}

TEST_F(GitDeploy, LargePushStreamsThrough) {
  Enabled e = enabledApp("bigpush", "big");
  std::string dir = workingCopy(e, "big-work");
  shellIn(dir, "head -c 52428800 /dev/urandom > blob.bin && git add blob.bin && git commit -qm blob");
  const long before = server_->peakRSSKiB();
  git(dir, "push -q origin main");
  const long after = server_->peakRSSKiB();
  EXPECT_EQ(gitDeployments(*server_, e.appID).size(), 1u);
  // The 50 MiB pack passes through pipes and socket buffers only.
  EXPECT_LT(after - before, 20 * 1024) << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(GitDeploy, SmartHTTPAuthenticatesItself) {
  Enabled e = enabledApp("authco", "app");
  Tenant other = server_->addTenant("intruders");
  const std::string refs = "/git/authco/app.git/info/refs?service=git-upload-pack";
  auto basic = [](const std::string& user, const std::string& password) {
    std::string raw = user + ":" + password, enc;
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < raw.size(); i += 3) {
      unsigned v = static_cast<unsigned char>(raw[i]) << 16;
      if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
      if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
      enc += tbl[(v >> 18) & 63];
      enc += tbl[(v >> 12) & 63];
      enc += i + 1 < raw.size() ? tbl[(v >> 6) & 63] : '=';
      enc += i + 2 < raw.size() ? tbl[v & 63] : '=';
    }
    return Headers{{"Authorization", "Basic " + enc}};
  };
  struct Case {
    const char* what;
    std::string path;
    Headers headers;
    long status;
    std::string error;  // "" for the bridged answer
  } cases[] = {
      {"no credential", refs, {}, 401, "authentication required"},
      {"wrong key", refs, bearer("quorv_nope"), 401, "unauthorized"},
      {"another tenant's key", refs, bearer(other.key), 403, "forbidden"},
      {"key as bearer", refs, bearer(e.tenant.key), 200, ""},
      {"key as user name", refs, basic(e.tenant.key, "anything"), 200, ""},
      {"key as password", refs, basic("anyone", e.tenant.key), 200, ""},
      {"dumb-protocol file", "/git/authco/app.git/objects/info/packs", {}, 404, "not found"},
      {"no .git", "/git/authco/app", {}, 404, "not found"},
      {"no tenant segment", "/git/app.git", {}, 404, "not found"},
      {"unknown app", "/git/authco/ghost.git/info/refs", bearer(e.tenant.key), 404, "app not found"},
  };
  for (const Case& c : cases) {
    HttpResult res = httpRequest("GET", server_->pub(c.path), c.headers);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error) << c.what;
    }
    EXPECT_EQ(res.header("www-authenticate"), c.status == 401 && c.error == "authentication required"
                                                  ? "Basic realm=\"quorvel git\""
                                                  : "")
        << c.what;
    if (c.status == 200) {
      EXPECT_EQ(res.header("content-type"), "application/x-git-upload-pack-advertisement") << c.what;
      EXPECT_EQ(res.body.rfind("001e# service=git-upload-pack\n", 0), 0u) << c.what;
    }
  }
  auto warning = server_->proc->waitForRecord("git 403 debug", 5s);
  ASSERT_TRUE(warning);
  EXPECT_EQ((*warning)["tenant_slug"], "intruders");
  EXPECT_EQ((*warning)["url_slug"], "authco");
  EXPECT_EQ((*warning)["token_head"], other.key.substr(0, 8) + "\xE2\x80\xA6");

  server_->addApp(e.tenant, "no-repo");
  HttpResult notEnabled = httpRequest("GET", server_->pub("/git/authco/no-repo.git/info/refs"), bearer(e.tenant.key));
  EXPECT_EQ(notEnabled.status, 404);
  EXPECT_EQ(errorOf(notEnabled), "git not enabled for this app");
}

TEST_F(GitDeploy, PushNotice) {
  Enabled e = enabledApp("noticed", "app");
  std::string dir = workingCopy(e, "notice-work");
  git(dir, "push -q origin main");
  std::string head = git(dir, "rev-parse --short=12 HEAD");
  head.pop_back();
  Enabled empty = enabledApp("noticed-empty", "app");

  const Headers token{{"Authorization", std::string("Bearer ") + kGatewayToken}, {"Content-Type", "application/json"}};
  struct Case {
    const char* what;
    Headers headers;
    std::string body;
    long status;
    std::string error;
  } cases[] = {
      {"head of main", token, R"({"tenant":"noticed","app":"app","commit":""})", 204, ""},
      {"commit as sent", token, R"({"tenant":"noticed","app":"app","commit":"abc"})", 204, ""},
      {"no main branch", token, R"({"tenant":"noticed-empty","app":"app","commit":""})", 204, ""},
      {"no tenant", token, R"({"tenant":"","app":"a","commit":""})", 400, "tenant and app required"},
      {"unknown pair", token, R"({"tenant":"noticed","app":"ghost","commit":""})", 404, "app not found"},
      {"undeclared key", token, R"({"tenant":"noticed","app":"app","x":1})", 400, "invalid JSON body"},
      {"no token", {{"Content-Type", "application/json"}}, R"({"tenant":"noticed","app":"app"})", 401, "unauthorized"},
  };
  for (const Case& c : cases) {
    HttpResult res = httpRequest("POST", server_->internal("/v1/gateway/git-received"), c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(res), c.error) << c.what;
    }
    if (c.status == 204) {
      EXPECT_EQ(res.body, "") << c.what;
    }
  }
  EXPECT_EQ(gitDeployments(*server_, e.appID),
            (std::vector<std::string>{"pending|railpack|git|" + head + "|<null>", "pending|railpack|git|" + head + "|<null>",
                                      "pending|railpack|git|abc|<null>"}));
  EXPECT_EQ(gitDeployments(*server_, empty.appID), std::vector<std::string>{"pending|railpack|git|unknown|<null>"});
}

// Production refuses source deployments before anything else, yet a push
// notice still queues its build.
TEST(GitDeployProduction, GateRefusesSourceRoutes) {
  SourceServer s(productionEnv());
  ASSERT_TRUE(s.ready());
  Tenant t = s.addTenant("prodco");
  std::string appID = s.addApp(t, "web");
  const std::string gate = "source deployments are disabled in production; publish a prebuilt OCI artifact";
  for (const char* path : {"/git/prodco/web.git/info/refs", "/git/anything"}) {
    HttpResult res = httpRequest("GET", s.pub(path));
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(errorOf(res), gate) << path;
  }
  for (const std::string& method : {std::string("GET"), std::string("POST")}) {
    for (const std::string& path : {"/v1/apps/" + appID + "/git", "/v1/apps/" + appID + "/deployments/zip"}) {
      if (method == "GET" && path.find("zip") != std::string::npos) continue;
      HttpResult anonymous = httpRequest(method, s.pub(path));
      EXPECT_EQ(anonymous.status, 401) << method << " " << path;
      EXPECT_EQ(errorOf(anonymous), "unauthorized") << method << " " << path;
      HttpResult tenant = httpRequest(method, s.pub(path), bearer(t.key));
      EXPECT_EQ(tenant.status, 403) << method << " " << path;
      EXPECT_EQ(errorOf(tenant), gate) << method << " " << path;
    }
  }
  HttpResult notice = httpRequest("POST", s.internal("/v1/gateway/git-received"),
                                  {{"Authorization", std::string("Bearer ") + kGatewayToken}},
                                  R"({"tenant":"prodco","app":"web","commit":"abc"})");
  EXPECT_EQ(notice.status, 204) << notice.body;
  EXPECT_EQ(s.column("SELECT source_ref FROM deployments WHERE app_id = $1", {appID}), std::vector<std::string>{"abc"});
}

// A hook cannot speak TLS to the internal listener: with TLS, and with
// client certificates required, the push notice still arrives.
TEST(GitDeployTLS, PushNoticeArrivesWhateverTheInternalTransport) {
  testsupport::Pki pki("localhost");
  for (bool clientCerts : {false, true}) {
    std::map<std::string, std::string> env{{"INTERNAL_TLS_CERT_FILE", pki.path("server.pem")},
                                           {"INTERNAL_TLS_KEY_FILE", pki.path("server.key")}};
    if (clientCerts) env["AGENT_CLIENT_CA_FILE"] = pki.path("ca.pem");
    SourceServer s(env);
    ASSERT_TRUE(s.ready());
    Tenant t = s.addTenant("tlsco");
    std::string appID = s.addApp(t, "web");
    ASSERT_EQ(httpRequest("POST", s.pub("/v1/apps/" + appID + "/git"), bearer(t.key)).status, 200);
    std::string dir = s.tree.path() + "/work";
    ShellResult r = sh(s.gitEnv() + "set -e; git init -q -b main '" + dir + "'; cd '" + dir +
                       "'; echo x > f; git add .; git commit -qm one; git push -q '" + s.remote(t, "web") +
                       "' main; git rev-parse --short=12 HEAD");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(s.column("SELECT source_ref FROM deployments WHERE app_id = $1", {appID}),
              std::vector<std::string>{r.output.substr(0, 12)})
        << (clientCerts ? "mTLS" : "TLS");
  }
}

}  // namespace
}  // namespace quorvel::sourcedeploy

namespace quorvel::sourcedeploy {
namespace {

// A git first on the server's PATH whose http-backend runs the given arms
// of a shell case on $PATH_INFO; everything else is Debian's git.
::testing::AssertionResult fakeGit(const std::string& dir, const std::string& arms) {
  {
    std::ofstream fake(dir + "/git");
    fake << "#!/bin/sh\n"
            "if [ \"$1\" = http-backend ]; then\n"
            "  case \"$PATH_INFO\" in\n"
         << arms
         << "  esac\n"
            "fi\n"
            "exec /usr/bin/git \"$@\"\n";
  }
  if (sh("chmod 755 '" + dir + "/git'").status != 0) return ::testing::AssertionFailure() << "chmod " << dir;
  return ::testing::AssertionSuccess();
}

// A git whose http-backend misbehaves (the rest is Debian's git): no header
// block at all, or a header and then nothing until it is killed.
TEST(GitBridge, FailuresOfTheBackend) {
  TempTree bin;
  ASSERT_TRUE(fakeGit(bin.path(),
                      "    */hang.git/*) echo $$ > \"$GIT_PROJECT_ROOT/../hang.pid\"; printf 'Content-Type: text/plain\\r\\n\\r\\n';"
                      " exec sleep 60;;\n"
                      "    */flood.git/*) exec yes 'X-Filler: flood';;\n"
                      "    *) echo 'no header block'; exit 1;;\n"));
  SourceServer s({{"PATH", bin.path() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(s.ready());
  Tenant t = s.addTenant("broken");
  for (const char* app : {"mute", "hang", "flood"}) {
    std::string id = s.addApp(t, app);
    ASSERT_EQ(httpRequest("POST", s.pub("/v1/apps/" + id + "/git"), bearer(t.key)).status, 200);
  }

  HttpResult mute = httpRequest("GET", s.pub("/git/broken/mute.git/info/refs"), bearer(t.key));
  EXPECT_EQ(mute.status, 502);
  EXPECT_EQ(mute.body, "git http-backend failed");
  EXPECT_EQ(mute.header("content-type"), "text/plain; charset=utf-8");

  // Header lines without end: the bridge stops at its bound and answers at
  // once, instead of buffering (and searching) whatever the program writes.
  HttpResult flood = httpRequest("GET", s.pub("/git/broken/flood.git/info/refs"), bearer(t.key), "", 60000);
  EXPECT_EQ(flood.status, 502) << flood.error;
  EXPECT_EQ(flood.body, "git http-backend failed");

  // A query string the program could not even be started with.
  HttpResult query = httpRequest(
      "GET", s.pub("/git/broken/mute.git/info/refs?service=git-upload-pack&x=" + std::string(130 << 10, 'q')),
      bearer(t.key));
  EXPECT_EQ(query.status, 414) << query.error;
  EXPECT_EQ(errorOf(query), "query string too long");

  // The client gives up while the answer streams: the program is killed
  // and reaped (a reaped process has no /proc entry; an unreaped one stays
  // a zombie).
  HttpResult hang = httpRequest("GET", s.pub("/git/broken/hang.git/info/refs"), bearer(t.key), "", 1000);
  EXPECT_NE(hang.error, "");
  std::string pidText;
  std::ifstream(s.tree.path() + "/srv/hang.pid") >> pidText;
  ASSERT_FALSE(pidText.empty());
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !std::ifstream("/proc/" + pidText + "/stat").good();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "git http-backend " << pidText << " outlived its client";
}

// Every byte of one raw exchange until the server ends the connection (or
// a minute has passed), and how long that took.
struct RawAnswer {
  std::string bytes;
  std::chrono::steady_clock::duration took{};
  bool whole() const { return bytes.size() >= 5 && bytes.compare(bytes.size() - 5, 5, "0\r\n\r\n") == 0; }
};

RawAnswer rawExchange(int port, const std::string& request) {
  const auto start = std::chrono::steady_clock::now();
  RawAnswer out;
  const int fd = testsupport::dialLoopback(port);
  if (fd < 0) return out;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char piece[16 << 10];
  while (std::chrono::steady_clock::now() - start < 60s) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n <= 0) break;
    out.bytes.append(piece, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.took = std::chrono::steady_clock::now() - start;
  return out;
}

// An answer is whole only when git http-backend exited 0: one whose program
// failed, or was killed when the request's time ran out (its context ends
// 33 s after the header, 2 s before the write limit), ends without its last
// chunk, so every client sees the cut, and a record names the request and
// the cause.
TEST(GitBridge, AnAnswerIsWholeOnlyWhenTheProgramExitedZero) {
  TempTree bin;
  const std::string head = "printf 'Content-Type: text/plain\\r\\n\\r\\n'; ";
  ASSERT_TRUE(fakeGit(bin.path(), "    */whole.git/*) " + head + "echo 'the whole answer'; exit 0;;\n" +
                                      "    */fails.git/*) " + head + "echo 'the start of an answer'; exit 1;;\n" +
                                      "    */slow.git/*) " + head +
                                      "i=0; while [ $i -lt 40 ]; do echo \"line $i\"; i=$((i+1)); sleep 1; done; exit 0;;\n"));
  SourceServer s({{"PATH", bin.path() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(s.ready());
  Tenant t = s.addTenant("streams");
  const struct {
    const char* app;
    const char* body;   // what the client gets of the program's output
    const char* cause;  // the record's err, "" for a whole answer
  } cases[] = {
      {"whole", "the whole answer", ""},
      {"fails", "the start of an answer", "exit status 1"},
      {"slow", "line 0", "request time limit reached"},
  };
  std::vector<std::future<RawAnswer>> answers;
  for (const auto& c : cases) {
    std::string id = s.addApp(t, c.app);
    ASSERT_EQ(httpRequest("POST", s.pub("/v1/apps/" + id + "/git"), bearer(t.key)).status, 200);
    const std::string request = "GET /git/streams/" + std::string(c.app) +
                                ".git/info/refs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + t.key +
                                "\r\nConnection: close\r\n\r\n";
    answers.push_back(std::async(std::launch::async, rawExchange, s.ports.pub, request));
  }
  std::vector<RawAnswer> got;
  for (auto& a : answers) got.push_back(a.get());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.app);
    EXPECT_EQ(got[i].bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got[i].bytes;
    EXPECT_NE(got[i].bytes.find(c.body), std::string::npos) << got[i].bytes;
    EXPECT_EQ(got[i].whole(), *c.cause == '\0') << got[i].bytes;
    if (!*c.cause) continue;
    const std::string path = "/git/streams/" + std::string(c.app) + ".git/info/refs";
    nlohmann::json record;
    EXPECT_TRUE(testsupport::eventually(
        [&] {
          for (const auto& r : s.proc->records()) {
            if (r.value("msg", "") == "git http-backend: answer cut" && r.value("path", "") == path) record = r;
          }
          return !record.is_null();
        },
        10s));
    EXPECT_EQ(record.value("err", ""), c.cause) << record.dump();
    EXPECT_EQ(record.value("method", ""), "GET") << record.dump();
    EXPECT_FALSE(record.value("req_id", "").empty()) << record.dump();
  }
  // The slow program was cut when the request's time ran out: not before
  // it, and before the program's own end 40 s in.
  const RawAnswer& slow = got[2];
  EXPECT_GE(slow.took, 32s);
  EXPECT_EQ(slow.bytes.find("line 39"), std::string::npos) << slow.bytes;
}

}  // namespace
}  // namespace quorvel::sourcedeploy
