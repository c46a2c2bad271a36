// The child-program runner against real programs (sh, cat): what the child
// sees (arguments, environment, mask, descriptors), what comes back, and
// that a child never outlives its caller's context or stays unreaped.
#include "internal/proc/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "tests/support/eventually.h"

namespace quorvel::proc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class Runner : public ::testing::Test {
 protected:
  // The server ignores SIGPIPE; so does this test, as writes to a child
  // that has gone must fail, not end the process.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  static Output runSh(const std::string& script, Spec spec = {}, std::size_t cap = 1 << 20,
                      ctx::Ctx c = ctx::Context::background()) {
    spec.program = "sh";
    spec.args = {"-c", script};
    auto task = [](ctx::Ctx c, Spec spec, std::size_t cap) -> async::Task<Output> {
      co_return co_await run(c, std::move(spec), cap);
    };
    return async::runBlocking(task(c, std::move(spec), cap));
  }
};

// A process that has ended and been reaped, by anyone, has no /proc entry;
// one that ended unreaped shows state Z.
bool gone(pid_t pid) {
  return testsupport::eventually(
      [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
      },
      20s);
}

TEST_F(Runner, CapturesOutputAndExitStatus) {
  struct Case {
    std::string script;
    bool errToOut;
    std::size_t cap;
    std::string output;
    bool truncated;
    std::string status;
  } cases[] = {
      {"printf 'a b'; exit 3", false, 100, "a b", false, "exit status 3"},
      {"echo out; echo err >&2", false, 100, "out\n", false, "exit status 0"},
      {"echo out; echo err >&2", true, 100, "out\nerr\n", false, "exit status 0"},
      // Far more than a pipe holds: the rest is read and dropped, so the
      // child is not left blocked on a full pipe.
      {"head -c 3000000 /dev/zero | tr '\\0' x; exit 0", false, 5, "xxxxx", true, "exit status 0"},
      {"kill -TERM $$", false, 100, "", false, "signal: terminated"},
  };
  for (const Case& c : cases) {
    Spec spec;
    spec.errToOut = c.errToOut;
    Output out = runSh(c.script, spec, c.cap);
    EXPECT_EQ(out.output, c.output) << c.script;
    EXPECT_EQ(out.truncated, c.truncated) << c.script;
    EXPECT_EQ(out.status.text(), c.status) << c.script;
  }
}

TEST_F(Runner, ChildGetsTheAllowedPartOfTheServersEnvironmentPlusNamedVariables) {
  // What the server's environment holds besides the basics: its database,
  // its keys, libpq's and git's settings of its own.
  const std::map<std::string, std::string> server = {
      {"DATABASE_URL", "postgres://quorvel:secret@db/quorvel"},
      {"BOOTSTRAP_API_KEY", "bootstrap-secret"},
      {"PGPASSWORD", "server-db-secret"},
      {"GIT_DIR", "/somewhere/else"},
      {"QUORVEL_PROC_REPLACED", "old"},
      {"LC_TIME", "C.UTF-8"},
      {"TZ", "UTC"},
      {"TMPDIR", "/tmp"},
  };
  for (const auto& [name, value] : server) ::setenv(name.c_str(), value.c_str(), 1);
  Spec spec;
  spec.program = "env";
  spec.env = {{"QUORVEL_PROC_REPLACED", "new"}, {"PGPASSWORD", "tenant-secret"}, {"QUORVEL_PROC_ADDED", "a b;$(x)"}};
  auto task = [](Spec spec) -> async::Task<Output> { co_return co_await run(ctx::Context::background(), spec, 1 << 20); };
  Output out = async::runBlocking(task(spec));
  for (const auto& [name, value] : server) ::unsetenv(name.c_str());
  ASSERT_TRUE(out.status.success()) << out.output;

  std::map<std::string, std::string> got;
  std::istringstream lines(out.output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    got[line.substr(0, eq)] = eq == std::string::npos ? "" : line.substr(eq + 1);
  }
  const std::map<std::string, std::string> want = {
      {"PATH", ::getenv("PATH")},     {"LC_TIME", "C.UTF-8"},          {"TZ", "UTC"},
      {"TMPDIR", "/tmp"},             {"QUORVEL_PROC_REPLACED", "new"}, {"PGPASSWORD", "tenant-secret"},
      {"QUORVEL_PROC_ADDED", "a b;$(x)"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(got[name], value) << name;
  for (const char* secret : {"DATABASE_URL", "BOOTSTRAP_API_KEY", "GIT_DIR"}) EXPECT_EQ(got.count(secret), 0u) << secret;
  // Nothing else came along: each name is allowed or was named.
  for (const auto& entry : got) {
    const std::string& name = entry.first;  // a lambda below takes it: clang 14 captures no structured binding
    const bool allowed = name.starts_with("LC_") ||
                         std::find(std::begin(kInheritedEnv), std::end(kInheritedEnv), name) != std::end(kInheritedEnv);
    const bool named = std::any_of(spec.env.begin(), spec.env.end(), [&](const auto& kv) { return kv.first == name; });
    EXPECT_TRUE(allowed || named) << name << " reached the child";
  }
}

TEST_F(Runner, ArgumentsReachTheProgramVerbatim) {
  Spec spec;
  spec.program = "printf";
  spec.args = {"%s|", "; rm -rf /", "$HOME", "a'b\"c"};
  auto task = [](Spec spec) -> async::Task<Output> { co_return co_await run(ctx::Context::background(), spec, 1000); };
  Output out = async::runBlocking(task(spec));
  EXPECT_EQ(out.output, "; rm -rf /|$HOME|a'b\"c|");
}

TEST_F(Runner, UmaskAppliesToTheChildOnly) {
  mode_t before = ::umask(022);
  Spec spec;
  spec.umask = 077;
  EXPECT_EQ(runSh("umask", spec).output, "0077\n");
  EXPECT_EQ(runSh("umask").output, "0022\n");
  mode_t now = ::umask(before);
  EXPECT_EQ(now, 022);
}

TEST_F(Runner, DescriptorsAboveTwoAreNotInherited) {
  int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 37), 37);
  Output out = runSh("if [ -e /proc/$$/fd/37 ]; then echo open; else echo closed; fi");
  ::close(37);
  ::close(fd);
  EXPECT_EQ(out.output, "closed\n");
}

TEST_F(Runner, ContextEndKillsTheWholeGroupAndReaps) {
  // The background sleep keeps the output open: only killing the group
  // lets the run end. The context ends once the child has named it.
  auto task = []() -> async::Task<std::pair<ExitStatus, std::string>> {
    auto exec = co_await asio::this_coro::executor;
    auto c = ctx::Context::withCancel(ctx::Context::background());
    Spec spec;
    spec.program = "sh";
    spec.args = {"-c", "sleep 30 & echo $!; sleep 30"};
    spec.out = Stdio::Pipe;
    std::unique_ptr<Child> child = Child::start(exec, spec, c);
    std::string line;
    char buf[64];
    while (line.find('\n') == std::string::npos) {
      boost::system::error_code ec;
      std::size_t n = co_await child->stdoutPipe().async_read_some(asio::buffer(buf),
                                                                    asio::redirect_error(asio::use_awaitable, ec));
      line.append(buf, n);
      if (ec) break;
    }
    c->cancel();
    ExitStatus st = co_await child->wait();
    co_return std::make_pair(st, line);
  };
  auto [status, line] = async::runBlocking(task());
  EXPECT_TRUE(status.killed);
  EXPECT_EQ(status.text(), "signal: killed");
  ASSERT_NE(line.find('\n'), std::string::npos) << line;
  EXPECT_TRUE(gone(std::stoi(line)));
}

TEST_F(Runner, StreamsInputAndOutputAtOnce) {
  // Ten times what a pipe holds, both ways: writing all input before reading
  // any output would leave cat and the writer waiting on each other.
  const std::string input(10 << 20, 'q');
  auto task = [](const std::string& input) -> async::Task<std::size_t> {
    auto exec = co_await asio::this_coro::executor;
    Spec spec;
    spec.program = "cat";
    spec.in = Stdio::Pipe;
    spec.out = Stdio::Pipe;
    std::unique_ptr<Child> child = Child::start(exec, spec, ctx::Context::background());
    Child* ch = child.get();
    auto feed = [](Child* ch, const std::string* data) -> async::Task<void> {
      boost::system::error_code ec;
      co_await asio::async_write(ch->stdinPipe(), asio::buffer(*data), asio::redirect_error(asio::use_awaitable, ec));
      ch->closeStdin();
    };
    asio::co_spawn(exec, feed(ch, &input), asio::detached);
    std::size_t total = 0;
    std::string buf(1 << 16, '\0');
    for (;;) {
      boost::system::error_code ec;
      std::size_t n =
          co_await child->stdoutPipe().async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      total += n;
      if (ec) break;
    }
    ExitStatus st = co_await child->wait();
    EXPECT_TRUE(st.success());
    co_return total;
  };
  EXPECT_EQ(async::runBlocking(task(input)), input.size());
}

TEST_F(Runner, AbandonedChildIsKilledAndReaped) {
  auto task = []() -> async::Task<pid_t> {
    auto exec = co_await asio::this_coro::executor;
    Spec spec;
    spec.program = "sleep";
    spec.args = {"30"};
    pid_t pid;
    {
      std::unique_ptr<Child> child = Child::start(exec, spec, ctx::Context::background());
      pid = child->pid();
    }
    co_return pid;
  };
  pid_t pid = async::runBlocking(task());
  // The reaper ran on the loop before runBlocking returned: no zombie of
  // ours is left (a reaped process has no /proc entry at all).
  EXPECT_FALSE(std::ifstream("/proc/" + std::to_string(pid) + "/stat").good());
}

TEST_F(Runner, ProgramThatCannotStartIsAStartError) {
  const std::string notExecutable = ::testing::TempDir() + "quorvel-proc-not-executable";
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  ::chmod(notExecutable.c_str(), 0644);
  struct Case {
    std::string program;
    std::string dir;
    std::string error;
  } cases[] = {
      {"quorvel-no-such-program", "", "start quorvel-no-such-program: No such file or directory"},
      {"/nonexistent/quorvel-prog", "", "start /nonexistent/quorvel-prog: No such file or directory"},
      {notExecutable, "", "start " + notExecutable + ": Permission denied"},
      {"sh", "/nonexistent-dir", "start sh: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " in " + c.dir);
    Spec spec;
    spec.program = c.program;
    spec.dir = c.dir;
    auto task = [](Spec spec) -> async::Task<Output> { co_return co_await run(ctx::Context::background(), spec, 10); };
    try {
      async::runBlocking(task(spec));
      ADD_FAILURE() << "started";
    } catch (const StartError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  ::unlink(notExecutable.c_str());
}

// The process's way out: every child still running is killed, whoever
// waits for it.
TEST_F(Runner, KillAllEndsEveryLiveChild) {
  auto task = []() -> async::Task<std::vector<ExitStatus>> {
    auto exec = co_await asio::this_coro::executor;
    Spec spec;
    spec.program = "sleep";
    spec.args = {"600"};
    std::unique_ptr<Child> a = Child::start(exec, spec, ctx::Context::background());
    std::unique_ptr<Child> b = Child::start(exec, spec, ctx::Context::background());
    killAll();
    std::vector<ExitStatus> out;
    out.push_back(co_await a->wait());
    out.push_back(co_await b->wait());
    co_return out;
  };
  for (const ExitStatus& st : async::runBlocking(task())) EXPECT_EQ(st.text(), "signal: killed");
}

}  // namespace
}  // namespace quorvel::proc
