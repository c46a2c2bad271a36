#pragma once
// Many plain HTTP/1.1 exchanges at once, each on a connection of its own,
// driven from one thread with poll: for black-box tests that load the
// server or leave requests waiting.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quorvel::testsupport {

// A connected TCP socket to 127.0.0.1:port, or -1.
int dialLoopback(int port);
// A listening TCP socket on 127.0.0.1 at a free port (set in port);
// throws with `who` in the message when there is none.
int listenLoopback(int backlog, int& port, const char* who);

// One request and its answer as it arrives.
struct Exchange {
  int fd = -1;
  std::string received;
  int status = 0;
  std::string body;
  bool done = false;
  std::string error;  // set when the connection failed or closed early

  Exchange() = default;
  ~Exchange();
  Exchange(Exchange&& o) noexcept;
  Exchange& operator=(Exchange&&) = delete;

  // Connects and sends the whole request (raw HTTP/1.1 text).
  void start(int port, const std::string& request);
  // Takes what the socket has; an answer is whole once its Content-Length
  // worth of body is in.
  void onReadable();
  // Sends another request on the same kept-alive connection.
  bool again(const std::string& request);
};

// Reads every unfinished exchange until all are done or `until` passes.
void pump(std::vector<Exchange>& exchanges, std::chrono::steady_clock::time_point until);
std::vector<Exchange> startMany(int n, int port, const std::string& request);
// Lines like "400 x 200; " for the statuses and errors seen, for messages.
std::string outcomes(const std::vector<Exchange>& exchanges);
// The threads of a process, from /proc.
long threadCount(pid_t pid);
// The connections to 127.0.0.1:port that its listener has accepted and not
// closed (from /proc/net/tcp: a connection still in the accept queue has
// no socket of a process yet).
long acceptedConnections(int port);
// The threads of a process once their count has held still for a moment
// (threads a server starts lazily come and go around the work that started
// them); polled, and given up after some seconds with the last count.
long settledThreadCount(pid_t pid);

}  // namespace quorvel::testsupport
