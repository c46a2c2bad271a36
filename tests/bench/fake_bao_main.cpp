// FakeBao as a process of its own, for benches that must not count its
// memory as the server's: serves a generated raft snapshot of the given size
// (streamed, never held) to callers with the given token, prints its port
// on the first line of standard output, and runs until SIGTERM or SIGINT.
//   fake-bao TOKEN SNAPSHOT_BYTES
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/support/fake_bao.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: fake-bao TOKEN SNAPSHOT_BYTES\n";
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's threads start, so they inherit the mask
  // and only sigwait below takes the signals.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  quorvel::testsupport::FakeBao bao(argv[1]);
  bao.setGeneratedSnapshot(std::strtoull(argv[2], nullptr, 10));
  std::cout << bao.port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
