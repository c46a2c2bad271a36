#pragma once
// The one way this server runs outside programs (git, curl through the git
// hook, openssl, pg_dump, valkey-cli): an argument vector, never a shell,
// started on the caller's event loop and awaited there. While a child runs
// no thread waits for it: its pipes are Asio streams and its end is a pidfd
// that the loop watches.
//
// Every child
//   - gets from the server's environment only the variables of
//     kInheritedEnv and LC_*, plus the variables the caller names (a named
//     variable replaces an inherited one): the server's secrets stay with
//     the server;
//   - leads a process group of its own, so that everything it started goes
//     with it when it is killed;
//   - inherits no descriptor above 2 and starts with default signal
//     dispositions and an empty signal mask;
//   - is killed (the whole group, SIGKILL) when the caller's context ends:
//     its deadline, or the client of the request going away;
//   - is killed (SIGKILL) when the thread that started it ends, and so when
//     the process ends in any way, SIGKILL included: start children only
//     from threads that live as long as the children may (the event loops
//     and the blocking pool do); its own children are not covered by this,
//     but by killAll on the way out;
//   - is always reaped, also when its caller stops waiting for it.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctx/context.h"

namespace quorvel::proc {

// The variables of the server's environment that its children get (and
// every LC_* one): where programs are, whose home and which user, the
// language, the time zone, where temporary files go.
inline constexpr std::string_view kInheritedEnv[] = {"PATH", "HOME", "USER", "LOGNAME", "LANG", "LANGUAGE", "TZ", "TMPDIR"};

// Where one standard stream of the child goes.
enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe the caller reads or writes through Child
  Inherit,  // the server's own descriptor
};

struct Spec {
  // An absolute path, or a name looked up on the server's PATH.
  std::string program;
  // The arguments after the program's name.
  std::vector<std::string> args;
  // Added to what the child takes from the server's environment, in this
  // order; a name that is already there takes the value given here.
  std::vector<std::pair<std::string, std::string>> env;
  // The child's file-creation mask; the server's when unset.
  std::optional<mode_t> umask;
  // The child's working directory; the server's when empty.
  std::string dir;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
  // Standard error goes where standard output goes (err is then ignored):
  // one stream of combined output, in the order the child wrote it.
  bool errToOut = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // exit code; -1 when a signal ended it
  int signal = 0;   // the signal that ended it, else 0
  bool killed = false;  // killed here because the caller's context ended
  bool success() const { return code == 0; }
  // "exit status 1", "signal: killed": the text operators know from the
  // Go programs beside this server.
  std::string text() const;
};

// The program could not be started (not found, not executable, no pipes).
class StartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Child {
 public:
  using Pipe = boost::asio::posix::stream_descriptor;

  // Starts the program with its pipes on exec's loop. The context bounds
  // the child's life: when it ends, the group is killed. Throws StartError.
  static std::unique_ptr<Child> start(const boost::asio::any_io_executor& exec, const Spec& spec,
                                      const ctx::Ctx& c);
  // Kills the group and reaps the child unless wait() has returned.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const;
  // The parent's ends of the pipes asked for (Stdio::Pipe); reading or
  // writing one that was not asked for fails with bad_descriptor.
  Pipe& stdinPipe() { return in_; }
  Pipe& stdoutPipe() { return out_; }
  Pipe& stderrPipe() { return err_; }
  // Ends the child's input (it reads end of file).
  void closeStdin();

  // Waits until the child ends and reaps it. Ends early only by the
  // context, which kills the group first; the status then says killed.
  async::Task<ExitStatus> wait();
  // SIGKILL to the whole group now, unless the child is reaped already.
  void kill();

 private:
  struct Group;
  friend void killAll();
  Child(const boost::asio::any_io_executor& exec, std::shared_ptr<Group> group, ctx::Ctx c);

  std::shared_ptr<Group> group_;
  ctx::Ctx ctx_;
  std::unique_ptr<ctx::CancelGuard> killOnCancel_;
  Pipe in_, out_, err_;
  Pipe pidfd_;
  std::optional<ExitStatus> status_;
};

// SIGKILL to the group of every child of the process not yet reaped. For
// the process's way out, on every path: a child the process no longer
// waits for must not go on without it.
void killAll();

// The outcome of run().
struct Output {
  ExitStatus status;
  std::string output;      // the first cap bytes of what the child wrote
  bool truncated = false;  // it wrote more; the rest was read and dropped
};

// Runs the program to its end, collecting its standard output (and its
// standard error, with spec.errToOut) up to cap bytes; the rest is drained
// so the child never blocks on a full pipe. With spec.in == Stdio::Pipe the
// child reads input and then end of file. Throws StartError.
async::Task<Output> run(ctx::Ctx c, Spec spec, std::size_t cap, std::string input = {});

// The mark of cut output: the three characters U+00E2 U+20AC U+00A6 (the
// bytes of "…" read as Windows-1252 and encoded again), which operators
// recognise from the Go programs beside this server. Not a single "…".
inline constexpr std::string_view kCutMarker = "\xC3\xA2\xE2\x82\xAC\xC2\xA6";

// Output of a child (or an error built from it) as it goes into a log record
// or an error column: unchanged up to limit bytes, else its first limit
// bytes (even inside a multi-byte character) and kCutMarker.
std::string truncateOutput(std::string_view text, std::size_t limit);

}  // namespace quorvel::proc
