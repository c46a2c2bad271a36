#pragma once
// A tiny blocking HTTP/1.1 server, for tests of outbound clients: on
// 127.0.0.1 and an ephemeral port, or on a given loopback address and port
// (a peer that the server reaches at a fixed port, such as a node agent). It
// serves one connection at a time (or each on a thread of its own, for a
// peer that must answer one caller while it makes another wait), answers
// each request through a handler and closes the connection, and records
// every request it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorvel::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool hasHeader(const std::string& name) const { return find(name) != nullptr; }
  std::string header(const std::string& name) const {
    auto* v = find(name);
    return v ? *v : "";
  }

 private:
  const std::string* find(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return &v;
    }
    return nullptr;
  }
};

struct FakeAnswer {
  int status = 200;
  std::string reason = "Fake";  // of the status line
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Close the connection without answering, as a peer that crashed.
  bool drop = false;
  // A body too large to build in memory: streamLength bytes are announced,
  // and stream(offset, out, n) fills out with up to n bytes from offset on
  // and returns how many it filled; fewer than asked, or 0, ends the answer
  // there, as a peer that breaks off. body is ignored then.
  std::function<std::size_t(std::uint64_t offset, char* out, std::size_t n)> stream;
  std::uint64_t streamLength = 0;
  // Leave Content-Length out: the answer ends where the connection closes.
  bool withoutLength = false;
  // An answer sent in chunks as it is made: beforeChunk(i) runs before
  // chunk i goes out (a test holds the rest back there), and a chunk that
  // comes back empty ends the answer. body is ignored then.
  std::size_t chunkCount = 0;
  std::function<std::string(std::size_t i)> chunk;
  // Switch protocols: a 101 with the request's Upgrade, then every byte the
  // client sends comes back to it until it closes.
  bool echoUpgrade = false;

  static FakeAnswer of(int status, std::string body, std::string contentType = "application/json") {
    FakeAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.contentType = std::move(contentType);
    return a;
  }

  // As a real server answers: with the status's usual reason phrase.
  static FakeAnswer standard(int status, std::string body, std::string contentType = "application/json") {
    FakeAnswer a = of(status, std::move(body), std::move(contentType));
    a.reason = reasonPhrase(status);
    return a;
  }

  static std::string reasonPhrase(int status) {
    switch (status) {
      case 200: return "OK";
      case 201: return "Created";
      case 202: return "Accepted";
      case 204: return "No Content";
      case 301: return "Moved Permanently";
      case 302: return "Found";
      case 307: return "Temporary Redirect";
      case 400: return "Bad Request";
      case 401: return "Unauthorized";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 409: return "Conflict";
      case 429: return "Too Many Requests";
      case 500: return "Internal Server Error";
      case 502: return "Bad Gateway";
      case 503: return "Service Unavailable";
      default: return "Status " + std::to_string(status);
    }
  }
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeAnswer(const ReceivedRequest&)>;
  // Concurrently: every connection on a thread of its own, so the handler
  // must be safe to call from several threads at once.
  enum class Serving { kOneAtATime, kConcurrently };

  explicit FakeHttpServer(Handler handler) : FakeHttpServer(std::move(handler), "127.0.0.1", 0) {}

  // On address (an IPv4 or IPv6 literal, e.g. "127.0.0.2" or "::1") and
  // port (0: an ephemeral one).
  FakeHttpServer(Handler handler, const std::string& address, int port, Serving serving = Serving::kOneAtATime)
      : handler_(std::move(handler)), address_(address), serving_(serving) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      size = sizeof *v6;
    } else {
      throw std::runtime_error("fake http server: not an IP address: " + address);
    }
    listenFd_ = ::socket(storage.ss_family, SOCK_STREAM, 0);
    int on = 1;
    if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    socklen_t len = size;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &len) != 0 ||
        ::pipe(stopPipe_) != 0) {
      if (listenFd_ >= 0) ::close(listenFd_);
      throw std::runtime_error("fake http server: cannot listen on " + address + ":" + std::to_string(port));
    }
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    thread_ = std::thread([this] { run(); });
  }

  ~FakeHttpServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Wakes connections waiting on their client or sending to it.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    char b = 0;
    (void)!::write(stopPipe_[1], &b, 1);
    thread_.join();
    for (auto& t : connections_) t.thread.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const {
    const std::string host = address_.find(':') == std::string::npos ? address_ : "[" + address_ + "]";
    return "http://" + host + ":" + std::to_string(port_);
  }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Waits until n requests have arrived (each is recorded before its
  // handler runs and before any delay), at most limit; whether they did.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return received_.size() >= n; });
  }

 private:
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void run() {
    while (true) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        open_.insert(fd);
      }
      if (serving_ == Serving::kOneAtATime) {
        serveAndClose(fd);
        continue;
      }
      // Finished connections are joined as new ones come, so a long test
      // does not pile up threads.
      for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->done->load()) {
          it->thread.join();
          it = connections_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections_.push_back({std::thread([this, fd, done] {
                                serveAndClose(fd);
                                done->store(true);
                              }),
                              done});
    }
  }

  void serveAndClose(int fd) {
    serve(fd);
    {
      std::lock_guard lock(mu_);
      open_.erase(fd);
    }
    ::close(fd);
  }

  bool sendAll(int fd, const char* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  bool readMore(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void serve(int fd) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(fd, buf)) return;
    }
    ReceivedRequest req;
    std::string head = buf.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    auto sp1 = requestLine.find(' ');
    auto sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t contentLength = 0;
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        req.headers.emplace_back(name, value);
        std::string lower = name;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "content-length") contentLength = std::stoul(value);
      }
      pos = next + 2;
    }
    req.body = buf.substr(end + 4);
    if (chunkedBody(req)) {
      if (!readChunked(fd, req.body)) return;
    } else {
      while (req.body.size() < contentLength) {
        if (!readMore(fd, req.body)) break;
      }
    }
    {
      std::lock_guard lock(mu_);
      received_.push_back(req);
    }
    cv_.notify_all();
    FakeAnswer answer = handler_(req);
    if (answer.delay.count() > 0) {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, answer.delay, [this] { return stopping_; })) return;
    }
    if (answer.drop) return;
    if (answer.echoUpgrade) {
      echo(fd, req);
      return;
    }
    if (answer.chunk) {
      sendChunked(fd, answer);
      return;
    }
    const std::uint64_t length = answer.stream ? answer.streamLength : answer.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    out += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& [k, v] : answer.headers) out += k + ": " + v + "\r\n";
    if (!answer.withoutLength) out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (!answer.stream) out += answer.body;
    if (!sendAll(fd, out.data(), out.size())) return;
    if (answer.stream) {
      std::string piece(256 << 10, '\0');
      for (std::uint64_t at = 0; at < length;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - at));
        const std::size_t got = answer.stream(at, piece.data(), want);
        if (got > 0 && !sendAll(fd, piece.data(), got)) return;
        if (got < want) return;  // broken off: the connection closes short of the announced length
        at += got;
      }
    }
    // Let the client read the answer before the socket closes.
    ::shutdown(fd, SHUT_WR);
    std::string drain;
    while (readMore(fd, drain) && drain.size() < (1u << 20)) {
    }
  }

  static bool chunkedBody(const ReceivedRequest& req) {
    std::string te = req.header("Transfer-Encoding");
    for (auto& ch : te) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return te == "chunked";
  }

  // Decodes a chunked body in place: raw holds what followed the header.
  bool readChunked(int fd, std::string& raw) {
    std::string body;
    std::size_t at = 0;
    while (true) {
      std::size_t eol;
      while ((eol = raw.find("\r\n", at)) == std::string::npos) {
        if (!readMore(fd, raw)) return false;
      }
      const std::size_t size = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      at = eol + 2;
      while (raw.size() < at + size + 2) {
        if (!readMore(fd, raw)) return false;
      }
      if (size == 0) break;
      body.append(raw, at, size);
      at += size + 2;
    }
    raw = std::move(body);
    return true;
  }

  void sendChunked(int fd, const FakeAnswer& answer) {
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
    head += "Content-Type: " + answer.contentType + "\r\n";
    for (const auto& [k, v] : answer.headers) head += k + ": " + v + "\r\n";
    head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, head.data(), head.size())) return;
    for (std::size_t i = 0; i < answer.chunkCount; ++i) {
      const std::string piece = answer.chunk(i);
      if (piece.empty()) break;
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      const std::string out = size + piece + "\r\n";
      if (!sendAll(fd, out.data(), out.size())) return;
    }
    sendAll(fd, "0\r\n\r\n", 5);
    ::shutdown(fd, SHUT_WR);
  }

  void echo(int fd, const ReceivedRequest& req) {
    const std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + req.header("Upgrade") +
                             "\r\nConnection: Upgrade\r\n\r\n";
    if (!sendAll(fd, head.data(), head.size())) return;
    // Bytes that came with the request's header belong to the new protocol.
    if (!req.body.empty() && !sendAll(fd, req.body.data(), req.body.size())) return;
    std::string bytes;
    while (true) {
      bytes.clear();
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      char piece[4096];
      ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) return;
      if (!sendAll(fd, piece, static_cast<std::size_t>(n))) return;
    }
  }

  Handler handler_;
  std::string address_;
  Serving serving_ = Serving::kOneAtATime;
  std::set<int> open_;  // connections being served
  std::list<Connection> connections_;  // of the acceptor thread only
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> received_;
};

// A loopback port that refuses every connection for as long as this lives:
// bound, so nothing else takes it, but never listening.
class RefusingPort {
 public:
  RefusingPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("refusing port: cannot bind");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quorvel::testing
