#pragma once
// A TCP relay on 127.0.0.1 in front of a database (or any TCP server) that
// can be paused. Paused, it still accepts connections and reads every byte
// from both sides, but forwards nothing and dials nothing: to whoever talks
// through it, the server looks alive and silent, the way a frozen host or a
// network that went quiet does. Resumed, it dials the connections it took
// meanwhile and delivers what it held, in order. A side that closed while
// paused is closed on the other side once its bytes are delivered; a
// connection its client gave up before it was ever dialled is never dialled.
#include <atomic>
#include <string>
#include <thread>

namespace quorvel::testsupport {

class PausableRelay {
 public:
  explicit PausableRelay(int upstreamPort);
  ~PausableRelay();
  PausableRelay(const PausableRelay&) = delete;
  PausableRelay& operator=(const PausableRelay&) = delete;

  int port() const { return port_; }
  void pause();
  void resume();

 private:
  struct Link;
  void wake();
  void run();

  int upstream_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> paused_{false}, stop_{false};
  std::thread thread_;
};

// The connection string `url` (libpq key/value form, host 127.0.0.1 or
// localhost) with its host and port replaced by the relay's; upstreamPort
// is set to the port it named. Throws for any other host.
std::string throughRelay(const std::string& url, int relayPort, int& upstreamPort);
// The port a libpq key/value connection string names (5432 when none).
int portOf(const std::string& url);

}  // namespace quorvel::testsupport
