#include "internal/proc/proc.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorvel::proc {

namespace asio = boost::asio;

namespace {

// A descriptor closed when it goes out of scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errnoText(int err) { return std::strerror(err); }

// Both ends close on exec: the child receives its ends through dup2 onto
// 0, 1 and 2 only.
void makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw StartError("pipe: " + errnoText(errno));
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
}

Fd openNull(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) throw StartError("open /dev/null: " + errnoText(errno));
  return Fd(fd);
}

// The server's environment with the caller's variables set on top, as
// NAME=value texts (the order of first appearance kept).
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (index.count(name)) continue;
    index[name] = out.size();
    out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) {
    std::string entry = name + "=" + value;
    if (auto it = index.find(name); it != index.end()) {
      out[it->second] = std::move(entry);
    } else {
      index[name] = out.size();
      out.push_back(std::move(entry));
    }
  }
  return out;
}

struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// posix_spawn rather than fork: the server has many threads, and glibc's
// spawn runs nothing in the child but the listed actions and exec, so no
// lock of another thread can be held there. childFds are the descriptors
// that become 0, 1 and 2 (-1: keep the server's own).
pid_t spawnChild(const Spec& spec, const int childFds[3]) {
  SpawnAttrs sa;
  for (int i = 0; i < 3; ++i) {
    if (childFds[i] >= 0) posix_spawn_file_actions_adddup2(&sa.actions, childFds[i], i);
  }
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.dir.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  // Ignored signals stay ignored across exec; the server ignores SIGPIPE,
  // and a child must not inherit that.
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setpgroup(&sa.attr, 0);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envTexts = childEnvironment(spec.env);
  std::vector<char*> envp;
  for (auto& e : envTexts) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto launch = [&](pid_t& pid) {
    return ::posix_spawnp(&pid, spec.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  };
  pid_t pid = -1;
  int rc = 0;
  if (!spec.umask) {
    rc = launch(pid);
  } else {
    // The mask is process-wide state shared by every thread; a thread that
    // unshares its file-system attributes gets a mask of its own, and the
    // child copies that thread's. The thread only starts the child.
    try {
      std::thread spawner([&] {
        if (::unshare(CLONE_FS) != 0) {
          rc = errno;
          return;
        }
        ::umask(*spec.umask);
        rc = launch(pid);
      });
      spawner.join();
    } catch (const std::system_error& e) {
      throw StartError("start " + spec.program + ": " + e.what());
    }
  }
  if (rc != 0) throw StartError("start " + spec.program + ": " + errnoText(rc));
  return pid;
}

}  // namespace

std::string ExitStatus::text() const {
  if (code >= 0) return "exit status " + std::to_string(code);
  if (signal == SIGKILL) return "signal: killed";
  if (signal > 0) {
    const char* name = ::strsignal(signal);
    std::string lower = name ? name : std::to_string(signal);
    if (!lower.empty()) lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
    return "signal: " + lower;
  }
  return "exit status unknown";
}

// What the cancel callback and the reaper share: the group may be signalled
// only while its leader is unreaped, since the id can be reused afterwards.
struct Child::Group {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  bool killed = false;

  void kill(bool byContext) {
    std::lock_guard<std::mutex> lock(mu);
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    if (byContext) killed = true;
  }
  // Reaps the leader when it has ended; the status, or nullopt while it runs.
  std::optional<ExitStatus> tryReap(bool block) {
    std::lock_guard<std::mutex> lock(mu);
    if (reaped) return std::nullopt;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    reaped = true;
    ExitStatus out;
    out.killed = killed;
    if (r < 0) return out;  // not our child any more: nothing to reap
    if (WIFEXITED(st)) {
      out.code = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      out.signal = WTERMSIG(st);
    }
    return out;
  }
};

Child::Child(const asio::any_io_executor& exec, std::shared_ptr<Group> group, ctx::Ctx c)
    : group_(std::move(group)), ctx_(std::move(c)), in_(exec), out_(exec), err_(exec), pidfd_(exec) {}

std::unique_ptr<Child> Child::start(const asio::any_io_executor& exec, const Spec& spec, const ctx::Ctx& c) {
  if (spec.program.empty()) throw StartError("start: no program");
  Fd inParent, inChild, outParent, outChild, errParent, errChild;
  if (spec.in == Stdio::Pipe) {
    makePipe(inChild, inParent);
  } else if (spec.in == Stdio::Null) {
    inChild = openNull(O_RDONLY);
  }
  if (spec.out == Stdio::Pipe) {
    makePipe(outParent, outChild);
  } else if (spec.out == Stdio::Null) {
    outChild = openNull(O_WRONLY);
  }
  Stdio errMode = spec.errToOut ? Stdio::Inherit : spec.err;
  if (errMode == Stdio::Pipe) {
    makePipe(errParent, errChild);
  } else if (errMode == Stdio::Null) {
    errChild = openNull(O_WRONLY);
  }
  int childFds[3] = {inChild.get(), outChild.get(), errChild.get()};
  if (spec.errToOut) childFds[2] = spec.out == Stdio::Inherit ? STDOUT_FILENO : outChild.get();

  auto group = std::make_shared<Group>();
  group->pid = spawnChild(spec, childFds);
  std::unique_ptr<Child> child(new Child(exec, group, c));
  inChild.reset();
  outChild.reset();
  errChild.reset();

  // A pidfd of an unreaped child always names that child.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, group->pid, 0));
  if (pidfd < 0) {
    int err = errno;
    group->kill(false);
    group->tryReap(true);
    throw StartError("pidfd_open: " + errnoText(err));
  }
  child->pidfd_.assign(pidfd);
  if (inParent.get() >= 0) child->in_.assign(inParent.release());
  if (outParent.get() >= 0) child->out_.assign(outParent.release());
  if (errParent.get() >= 0) child->err_.assign(errParent.release());
  if (c) {
    std::weak_ptr<Group> weak = group;
    child->killOnCancel_ = std::make_unique<ctx::CancelGuard>(c, [weak] {
      if (auto g = weak.lock()) g->kill(true);
    });
  }
  return child;
}

pid_t Child::pid() const { return group_->pid; }

void Child::closeStdin() {
  boost::system::error_code ignored;
  if (in_.is_open()) in_.close(ignored);
}

void Child::kill() { group_->kill(false); }

async::Task<ExitStatus> Child::wait() {
  if (status_) co_return *status_;
  for (;;) {
    if (auto st = group_->tryReap(false)) {
      status_ = *st;
      break;
    }
    boost::system::error_code ec;
    co_await pidfd_.async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::operation_aborted) {
      // The loop cannot watch the descriptor: the child is killed rather than
      // left for a blocking wait on this thread.
      group_->kill(false);
      if (auto st = group_->tryReap(true)) status_ = *st;
      break;
    }
  }
  if (!status_) status_ = ExitStatus{};
  co_return *status_;
}

namespace {

// Waits on the loop for a killed child that its owner no longer waits for.
async::Task<void> reapLater(std::unique_ptr<asio::posix::stream_descriptor> pidfd, std::function<bool(bool)> reap) {
  for (;;) {
    if (reap(false)) co_return;
    boost::system::error_code ec;
    co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // The loop is going away; a killed child ends within moments.
      reap(true);
      co_return;
    }
  }
}

}  // namespace

Child::~Child() {
  killOnCancel_.reset();
  boost::system::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
  err_.close(ignored);
  if (status_) return;
  group_->kill(false);
  if (group_->tryReap(false)) return;
  // SIGKILL takes effect within moments, but not before this returns: the
  // reaping goes on on the loop, holding no thread.
  auto group = group_;
  auto pidfd = std::make_unique<Pipe>(std::move(pidfd_));
  auto exec = pidfd->get_executor();
  std::function<bool(bool)> reap = [group](bool block) {
    group->tryReap(block);
    std::lock_guard<std::mutex> lock(group->mu);
    return group->reaped;
  };
  asio::co_spawn(exec, reapLater(std::move(pidfd), std::move(reap)), asio::detached);
}

async::Task<Output> run(ctx::Ctx c, Spec spec, std::size_t cap, std::string input) {
  auto exec = co_await asio::this_coro::executor;
  spec.out = Stdio::Pipe;
  std::unique_ptr<Child> child = Child::start(exec, spec, c);

  // Input is written while output is read, so that neither side can fill
  // its pipe and wait for the other.
  asio::steady_timer inputDone(exec, asio::steady_timer::time_point::max());
  bool writing = spec.in == Stdio::Pipe;
  if (writing) {
    Child* ch = child.get();
    auto feed = [](Child* ch, const std::string* data) -> async::Task<void> {
      boost::system::error_code ec;
      if (!data->empty()) {
        co_await asio::async_write(ch->stdinPipe(), asio::buffer(*data), asio::redirect_error(asio::use_awaitable, ec));
      }
      ch->closeStdin();
    };
    asio::co_spawn(exec, feed(ch, &input), [&](std::exception_ptr) {
      writing = false;
      inputDone.cancel();
    });
  }

  Output result;
  std::string buf(64 << 10, '\0');
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await child->stdoutPipe().async_read_some(asio::buffer(buf),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::size_t room = cap - std::min(cap, result.output.size());
      result.output.append(buf.data(), std::min(n, room));
      if (n > room) result.truncated = true;
    }
    if (ec) break;
  }
  while (writing) {
    boost::system::error_code ec;
    co_await inputDone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  result.status = co_await child->wait();
  co_return result;
}

std::string truncateOutput(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit));
  out += kCutMarker;
  return out;
}

}  // namespace quorvel::proc
