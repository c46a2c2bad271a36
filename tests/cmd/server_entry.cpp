// The tests' build of the server: the very process of cmd/api (serveAPI),
// with the peers and outbound limits given on its command line
// (tests/support/outbound_args.h) instead of a deployment's. Black-box tests
// start it to put fakes on ports of their own and to meet a peer's limit
// without waiting out a deployment's.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cmd/api/serve.h"
#include "tests/support/outbound_args.h"

int main(int argc, char** argv) {
  quorvel::config::Outbound outbound;
  try {
    outbound = quorvel::testsupport::outboundFromArgs(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  quorvel::cmd::serveAPI(outbound);
}
