#include "internal/git/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/proc/proc.h"
#include "internal/text/go_text.h"

namespace quorvel::git {

namespace {

// git's messages are short; a broken installation should not fill the log.
constexpr std::size_t kOutputCap = 64 << 10;

std::string errnoText(int err) { return std::strerror(err); }

// Runs git with the arguments and its combined output captured. Throws
// "<what>: <cause>: <output>" when it cannot start or does not succeed.
async::Task<proc::Output> runGit(ctx::Ctx c, std::vector<std::string> args, std::string what, bool combined) {
  proc::Spec spec;
  spec.program = "git";
  spec.args = std::move(args);
  spec.errToOut = combined;
  proc::Output out;
  try {
    out = co_await proc::run(c, std::move(spec), kOutputCap);
  } catch (const proc::StartError& e) {
    throw std::runtime_error(what + ": " + e.what() + ": ");
  }
  if (!out.status.success()) {
    throw std::runtime_error(what + ": " + out.status.text() + ": " + std::string(text::goTrimSpace(out.output)));
  }
  co_return out;
}

void writeFileMode(const std::string& path, const std::string& content, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + errnoText(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("write " + path + ": " + errnoText(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // git runs the hook only when it is executable, whatever the umask.
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) throw std::runtime_error("close " + path + ": " + errnoText(errno));
}

}  // namespace

std::string repoPath(const std::string& gitRoot, const std::string& tenantSlug, const std::string& appSlug) {
  std::string root = gitRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/" + tenantSlug + "/" + appSlug + ".git";
}

void mkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw std::runtime_error("mkdir " + dir + ": not a directory");
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) mkdirAll(dir.substr(0, slash), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    throw std::runtime_error("mkdir " + dir + ": " + errnoText(errno));
  }
}

std::string hookScript(const std::string& noticeURL) {
  // Slugs and commit ids need no JSON escaping. The token goes to curl on
  // its standard input: an argument would show it in the process list.
  // QUORVEL_GIT_NOTICE_URL, set by the server for every push it bridges,
  // names where the notice goes now (with TLS on the internal listener, a
  // loopback listener of its own); the address written here serves a push
  // that reaches the repository any other way.
  return "#!/bin/sh\n"
         "# Queues a build of the pushed commit on the control plane. A push never\n"
         "# fails because of this notice.\n"
         "set -eu\n"
         "notice_url='" + noticeURL + "'\n"
         "repo_dir=$(pwd)\n"
         "app=$(basename \"$repo_dir\" .git)\n"
         "tenant=$(basename \"$(dirname \"$repo_dir\")\")\n"
         "if ! read -r old new ref; then\n"
         "  exit 0\n"
         "fi\n"
         "if [ \"$new\" = \"0000000000000000000000000000000000000000\" ]; then\n"
         "  exit 0\n"
         "fi\n"
         "commit=$(git rev-parse --short=12 \"$new\" 2>/dev/null) || commit=unknown\n"
         "body=\"{\\\"tenant\\\":\\\"$tenant\\\",\\\"app\\\":\\\"$app\\\",\\\"commit\\\":\\\"$commit\\\"}\"\n"
         "printf 'Authorization: Bearer %s\\n' \"$GATEWAY_TOKEN\" |\n"
         "  curl -sf -o /dev/null --max-time 10 -X POST -H @- -H 'Content-Type: application/json' \\\n"
         "    --data \"$body\" \"${QUORVEL_GIT_NOTICE_URL:-$notice_url}\" >/dev/null 2>&1 || true\n"
         "exit 0\n";
}

async::Task<void> EnsureRepo(ctx::Ctx c, std::string gitRoot, std::string tenantSlug, std::string appSlug,
                             std::string noticeURL) {
  const std::string path = repoPath(gitRoot, tenantSlug, appSlug);
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) co_return;

  mkdirAll(path.substr(0, path.find_last_of('/')), 0750);
  std::vector<std::string> init{"init", "--bare", path};
  co_await runGit(c, std::move(init), "git init --bare", true);
  std::vector<std::string> head{"-C", path, "symbolic-ref", "HEAD", "refs/heads/main"};
  co_await runGit(c, std::move(head), "git symbolic-ref", true);
  const std::pair<const char*, const char*> settings[] = {{"http.receivepack", "true"}, {"http.uploadpack", "true"}};
  for (const auto& [name, value] : settings) {
    std::vector<std::string> args{"-C", path, "config", "--local", name, value};
    co_await runGit(c, std::move(args), std::string("git config ") + name + " " + value, true);
  }
  const std::string hooks = path + "/hooks";
  mkdirAll(hooks, 0755);
  writeFileMode(hooks + "/post-receive", hookScript(noticeURL), 0755);
}

async::Task<std::string> Head(ctx::Ctx c, std::string repoPath) {
  std::vector<std::string> args{"-C", repoPath, "rev-parse", "--short=12", "HEAD"};
  proc::Output out = co_await runGit(c, std::move(args), "git rev-parse", false);
  co_return std::string(text::goTrimSpace(out.output));
}

}  // namespace quorvel::git
