#include "tests/support/relay.h"

#include "tests/support/exchange.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace quorvel::testsupport {
namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

int dialUpstream(int port) {
  int fd = dialLoopback(port);
  if (fd >= 0) setNonBlocking(fd);
  return fd;
}

// One direction of a link: bytes read from `from` that wait for `to`.
struct Flow {
  std::string held;
  bool ended = false;  // `from` reached its end (or failed): nothing more comes
};

// Reads what fd has into flow; marks the end on EOF or error.
void pull(int fd, Flow& flow) {
  char chunk[65536];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n > 0) {
    flow.held.append(chunk, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    flow.ended = true;
  }
}

// Writes what flow holds to fd; false when fd can take nothing any more.
bool push(int fd, Flow& flow) {
  ssize_t n = ::send(fd, flow.held.data(), flow.held.size(), MSG_NOSIGNAL);
  if (n > 0) {
    flow.held.erase(0, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

std::string quoted(const std::string& value) {
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  return out + "'";
}

}  // namespace

struct PausableRelay::Link {
  int client = -1;
  int server = -1;  // -1 until dialled
  Flow up, down;    // client to server, server to client
  bool dead = false;
};

PausableRelay::PausableRelay(int upstreamPort) : upstream_(upstreamPort) {
  listen_ = listenLoopback(512, port_, "relay");
  setNonBlocking(listen_);
  if (::pipe(wake_) != 0) throw std::runtime_error("relay: pipe");
  thread_ = std::thread([this] { run(); });
}

PausableRelay::~PausableRelay() {
  stop_ = true;
  wake();
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void PausableRelay::pause() {
  paused_ = true;
  wake();
}

void PausableRelay::resume() {
  paused_ = false;
  wake();
}

void PausableRelay::wake() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
}

void PausableRelay::run() {
  std::vector<Link> links;
  while (!stop_) {
    const bool paused = paused_;
    if (!paused) {
      for (Link& l : links) {
        if (l.server >= 0 || l.dead) continue;
        // Taken while paused. A client that already gave up is not dialled
        // for: the server never hears of it.
        if (l.up.ended && l.up.held.empty()) {
          l.dead = true;
          continue;
        }
        l.server = dialUpstream(upstream_);
        if (l.server < 0) l.dead = true;
      }
    }
    // Poll for reading only sides that have not ended (an ended socket
    // reports readiness over and over), for writing only while forwarding.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    for (const Link& l : links) {
      short c = 0, s = 0;
      if (!l.up.ended) c |= POLLIN;
      if (l.server >= 0 && !l.down.ended) s |= POLLIN;
      if (!paused && l.server >= 0) {
        if (!l.down.held.empty()) c |= POLLOUT;
        if (!l.up.held.empty()) s |= POLLOUT;
      }
      fds.push_back({l.client, c, 0});
      fds.push_back({l.server, s, 0});  // a negative descriptor is skipped by poll
    }
    if (::poll(fds.data(), fds.size(), 100) < 0) continue;
    if (fds[0].revents) {
      char drain[64];
      (void)!::read(wake_[0], drain, sizeof drain);
    }
    for (size_t i = 0; i < links.size(); ++i) {
      Link& l = links[i];
      const short c = fds[2 + 2 * i].revents, s = fds[3 + 2 * i].revents;
      if (c & (POLLIN | POLLHUP | POLLERR)) pull(l.client, l.up);
      if (s & (POLLIN | POLLHUP | POLLERR)) pull(l.server, l.down);
      if (paused) continue;
      if ((c & POLLOUT) && !push(l.client, l.down)) l.dead = true;
      if ((s & POLLOUT) && !push(l.server, l.up)) l.dead = true;
      // A side that ended closes the link once its bytes are through.
      if ((l.up.ended && l.up.held.empty()) || (l.down.ended && l.down.held.empty())) l.dead = true;
    }
    std::erase_if(links, [](const Link& l) {
      if (!l.dead) return false;
      ::close(l.client);
      if (l.server >= 0) ::close(l.server);
      return true;
    });
    if (fds[1].revents & POLLIN) {
      for (int fd; (fd = ::accept(listen_, nullptr, nullptr)) >= 0;) {
        setNonBlocking(fd);
        Link l;
        l.client = fd;
        if (!paused_) {
          l.server = dialUpstream(upstream_);
          if (l.server < 0) {
            ::close(fd);
            continue;
          }
        }
        links.push_back(std::move(l));
      }
    }
  }
  for (const Link& l : links) {
    ::close(l.client);
    if (l.server >= 0) ::close(l.server);
  }
}

std::string throughRelay(const std::string& url, int relayPort, int& upstreamPort) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
  if (!opts) throw std::runtime_error("database URL: " + std::string(err ? err : "unparsable"));
  std::string out, host;
  upstreamPort = 5432;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string key = o->keyword;
    if (key == "host" || key == "hostaddr") {
      host = o->val;
    } else if (key == "port") {
      upstreamPort = std::stoi(o->val);
    } else {
      out += key + "=" + quoted(o->val) + " ";
    }
  }
  PQconninfoFree(opts);
  if (host != "127.0.0.1" && host != "localhost") {
    throw std::runtime_error("the relay carries TCP on 127.0.0.1 only; the database is at " + host);
  }
  return out + "host=127.0.0.1 port=" + std::to_string(relayPort);
}

int portOf(const std::string& url) {
  int port = 0;
  throughRelay(url, 0, port);
  return port;
}

}  // namespace quorvel::testsupport
