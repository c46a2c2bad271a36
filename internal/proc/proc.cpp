#include "internal/proc/proc.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_set>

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

// Whether a variable of the server's environment reaches its children. What
// a program needs to run as the server's user (where programs are, the home
// directory, who it is, language, time zone, where temporary files go) does;
// nothing else does: the server's environment holds its database URL, its
// bootstrap key, gateway and install tokens and master keys, and a child
// that talks to a tenant's machine must carry none of them. Whatever else a
// program needs, its caller names.
bool inherited(std::string_view name) {
  for (std::string_view allowed : kInheritedEnv) {
    if (name == allowed) return true;
  }
  return name.starts_with("LC_");
}

// The allowed part of the server's environment with the caller's variables
// set on top, as NAME=value texts (the order of first appearance kept).
std::vector<std::string> childEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (!inherited(name) || index.count(name)) continue;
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

// The paths to try for the program, in order: itself when it names a path,
// else each directory of the server's PATH (glibc's default when unset; an
// empty entry is the working directory, as for execvp).
std::vector<std::string> programCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    out.push_back(dir.empty() ? program : dir + "/" + program);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// The kernel's signal set, all of it: glibc's own sigfillset and
// pthread_sigmask leave out the signals glibc keeps for itself, and none of
// the server's handlers may run in a child that still shares its memory.
using KernelSigset = std::uint64_t;
constexpr KernelSigset kAllSignals = ~KernelSigset{0};

KernelSigset setSignalMask(KernelSigset mask) {
  KernelSigset old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, &old, sizeof(KernelSigset));
  return old;
}

// What the child reads between clone and exec, all of it prepared by the
// parent: in the child no memory may be allocated and no lock taken (it
// shares the server's memory while another thread may hold the allocator's).
struct ChildSetup {
  const int* fds = nullptr;  // become 0, 1 and 2; -1 keeps the server's own
  const char* dir = nullptr;
  bool setUmask = false;
  mode_t umask = 0;
  pid_t parent = -1;
  const std::vector<const char*>* candidates = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Set by the child when it could not start the program; read by the
  // parent once the child has exec'd or ended.
  volatile int err = 0;
};

[[noreturn]] void childFails(ChildSetup& s, int err) {
  s.err = err ? err : EINVAL;
  ::_exit(127);
}

// The child's side, between clone and exec. Only system calls here.
__attribute__((no_sanitize_address)) int childMain(void* arg) {
  ChildSetup& s = *static_cast<ChildSetup*>(arg);
  // Handlers are the server's code and ignored signals stay ignored across
  // exec: every disposition goes back to the default. Signals stay blocked
  // until just before exec, so none is handled on the way.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction cur {};
    if (::sigaction(sig, nullptr, &cur) == 0 && cur.sa_handler != SIG_DFL) ::sigaction(sig, &dfl, nullptr);
  }
  // A group of its own, so that everything it starts is killed with it.
  if (::setpgid(0, 0) != 0) childFails(s, errno);
  // Killed when the server ends, however it ends (SIGKILL included). The
  // server may have died between clone and this call; the child then has
  // another parent already and must not run on.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFails(s, errno);
  if (::getppid() != s.parent) ::_exit(127);
  for (int i = 0; i < 3; ++i) {
    if (s.fds[i] < 0) continue;
    if (s.fds[i] == i) {
      // dup2 onto itself keeps close-on-exec; the descriptor must stay.
      if (::fcntl(i, F_SETFD, 0) != 0) childFails(s, errno);
    } else if (::dup2(s.fds[i], i) != i) {
      childFails(s, errno);
    }
  }
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) childFails(s, errno);
  if (s.dir && ::chdir(s.dir) != 0) childFails(s, errno);
  if (s.setUmask) ::umask(s.umask);
  setSignalMask(0);
  // As execvp: a candidate that is missing or not a directory's entry
  // passes to the next one; a permission refusal is remembered and
  // reported when no other candidate runs.
  int err = ENOENT;
  bool denied = false;
  for (const char* path : *s.candidates) {
    ::execve(path, s.argv, s.envp);
    err = errno;
    if (err == EACCES) {
      denied = true;
      continue;
    }
    if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) break;
  }
  childFails(s, denied && (err == ENOENT || err == ENOTDIR) ? EACCES : err);
}

// The child gets a stack of its own: the calling thread's is in use while
// the child runs (the caller is suspended, but its frame is live).
constexpr std::size_t kChildStack = 64 << 10;

// clone with CLONE_VM | CLONE_VFORK, as glibc's posix_spawn does, rather
// than fork: the server has many threads, and the child runs nothing but
// the steps above and exec, so no lock of another thread can be held there.
// posix_spawn itself cannot set the parent-death signal. childFds are the
// descriptors that become 0, 1 and 2 (-1: keep the server's own).
pid_t spawnChild(const Spec& spec, const int childFds[3]) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envTexts = childEnvironment(spec.env);
  std::vector<char*> envp;
  for (auto& e : envTexts) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::vector<std::string> candidates = programCandidates(spec.program);
  std::vector<const char*> candidatePtrs;
  for (const auto& c : candidates) candidatePtrs.push_back(c.c_str());

  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) throw StartError("start " + spec.program + ": " + errnoText(errno));

  ChildSetup setup;
  setup.fds = childFds;
  setup.dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  setup.setUmask = spec.umask.has_value();
  setup.umask = spec.umask.value_or(0);
  setup.parent = ::getpid();
  setup.candidates = &candidatePtrs;
  setup.argv = argv.data();
  setup.envp = envp.data();

  const KernelSigset old = setSignalMask(kAllSignals);
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  const int cloneErr = errno;
  setSignalMask(old);
  ::munmap(stack, kChildStack);
  if (pid < 0) throw StartError("start " + spec.program + ": " + errnoText(cloneErr));
  // The caller resumes once the child has exec'd or ended; when it ended
  // without exec it is reaped here, with what it reported.
  if (int err = setup.err; err != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw StartError("start " + spec.program + ": " + errnoText(err));
  }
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

  // Every group of the process, so that the process can end them all on
  // its way out (killAll). Never destroyed: children may still be reaped
  // while the process exits.
  struct Registry {
    std::mutex mu;
    std::unordered_set<Group*> live;
  };
  static Registry& registry() {
    static Registry* r = new Registry;
    return *r;
  }

  explicit Group(pid_t leader) : pid(leader) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.live.insert(this);
  }
  ~Group() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.live.erase(this);
  }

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

  auto group = std::make_shared<Group>(spawnChild(spec, childFds));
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

void killAll() {
  Child::Group::Registry& r = Child::Group::registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (Child::Group* g : r.live) g->kill(false);
}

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
