/*
 * Implements the poll-driven HTTP client. startMany opens a connection for each Exchange and sends
 * the request, pump then polls every unfinished socket and passes readable ones to onReadable
 * until each has a whole answer, an error or the deadline, and outcomes tallies the results. Each
 * Exchange owns its socket and closes it when destroyed, and a move hands the descriptor over. The
 * file also reads /proc to count a process's threads and the loopback connections a listener
 * holds.
 */
#include "tests/support/exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quorvel::testsupport {

int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding with port 0 lets the kernel choose a free port, and getsockname reads the chosen number
// back into addr.
int listenLoopback(int backlog, int& port, const char* who) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

Exchange::~Exchange() {
  if (fd >= 0) ::close(fd);
}

// Setting o.fd to -1 stops the moved-from Exchange's destructor from closing the socket this
// object now owns.
Exchange::Exchange(Exchange&& o) noexcept
    : fd(std::exchange(o.fd, -1)), received(std::move(o.received)), status(o.status), body(std::move(o.body)),
      done(o.done), error(std::move(o.error)) {}

void Exchange::start(int port, const std::string& request) {
  fd = dialLoopback(port);
  if (fd < 0) {
    done = true;
    error = "connect failed";
    return;
  }
  // The request goes out while the socket still blocks, so a short send counts as failure; only
  // after that is the socket made non-blocking, so that recv in onReadable returns EAGAIN instead
  // of stalling pump.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    done = true;
    error = "send failed";
    return;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Clears all answer state before resending on the same descriptor. After a failed start fd is -1,
// so the send fails and this returns false; the caller must pump again to read the new answer.
bool Exchange::again(const std::string& request) {
  received.clear();
  body.clear();
  status = 0;
  done = false;
  error.clear();
  return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

void Exchange::onReadable() {
  char chunk[16384];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  // EAGAIN or EINTR leaves the exchange pending for the next poll round; 0 (the peer closed) or
  // any other error ends it below.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    done = true;
    error = "connection closed before a whole answer";
    return;
  }
  received.append(chunk, static_cast<size_t>(n));
  const auto end = received.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // The status is read at fixed offsets: "HTTP/1.1 " is nine characters, so "HTTP/1.1 404 Not
  // Found" gives substr(9, 3) = "404", and the size check keeps those offsets inside the buffer.
  if (received.rfind("HTTP/1.1 ", 0) != 0 || received.size() < 12) {
    done = true;
    error = "not an HTTP/1.1 answer: " + received.substr(0, 40);
    return;
  }
  status = std::stoi(received.substr(9, 3));
  std::string head = received.substr(0, end);
  // Header names ignore case, so the head is lowercased before the search, and searching from
  // "\r\n" matches the header only at the start of a line.
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const auto at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    done = true;
    error = "answer without Content-Length";
    return;
  }
  // at + 17 skips "\r\ncontent-length:" (2 + 15 characters); stoul skips leading spaces and stops
  // at the following "\r".
  const size_t length = std::stoul(head.substr(at + 17));
  // The body starts at end + 4. For example, with end 100 and length 20 the answer is whole once
  // received holds 124 bytes, and any bytes past the length are ignored.
  if (received.size() - end - 4 < length) return;
  body = received.substr(end + 4, length);
  done = true;
}

void pump(std::vector<Exchange>& exchanges, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // Both vectors are rebuilt each round from exchanges not yet done, so index i refers to the
    // same exchange in each.
    std::vector<pollfd> fds;
    std::vector<Exchange*> waiting;
    for (auto& x : exchanges) {
      if (x.done) continue;
      fds.push_back({x.fd, POLLIN, 0});
      waiting.push_back(&x);
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (waiting.empty() || left <= 0) return;
    // The wait is capped at 100 ms so the deadline is checked again soon; a timeout or a poll
    // error simply starts another round.
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents) waiting[i]->onReadable();
    }
  }
}

std::vector<Exchange> startMany(int n, int port, const std::string& request) {
  std::vector<Exchange> out(static_cast<size_t>(n));
  for (auto& x : out) x.start(port, request);
  return out;
}

std::string outcomes(const std::vector<Exchange>& exchanges) {
  std::map<std::string, int> counts;
  for (const auto& x : exchanges) {
    // Unfinished exchanges count as unanswered, failed ones by their error text and the rest by
    // status; std::map sorts the keys, so the summary comes out in the same order every time.
    ++counts[!x.done ? "unanswered" : !x.error.empty() ? x.error : std::to_string(x.status)];
  }
  std::string out;
  for (const auto& [what, n] : counts) out += std::to_string(n) + " x " + what + "; ";
  return out;
}

long threadCount(pid_t pid) {
  long n = 0;
  // Each entry under /proc/<pid>/task is one thread of the process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

long acceptedConnections(int port) {
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  long n = 0;
  while (std::getline(tcp, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string sl, localAddr, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> localAddr >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // State "01" means established. Matching the local address picks the listener's side of each
    // connection, because the client's side has a different local port.
    if (localAddr == local && state == "01" && inode != "0") ++n;
  }
  return n;
}

// Samples every 20 ms and returns once the count has not changed for 250 ms, and each change
// restarts that window. For example, counts 5, 7, 7, … settle on 7 250 ms after the jump; after 10
// s it returns the last count seen.
long settledThreadCount(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kStill = std::chrono::milliseconds(250);
  const auto giveUp = Clock::now() + std::chrono::seconds(10);
  long last = threadCount(pid);
  auto since = Clock::now();
  while (Clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long now = threadCount(pid);
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (Clock::now() - since >= kStill) {
      break;
    }
  }
  return last;
}

}  // namespace quorvel::testsupport
