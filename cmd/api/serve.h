#pragma once
// The whole life of the API server's process, apart from main so that a
// program built around the server (the tests' entry, tests/cmd) runs the
// very same start, serving and shutdown with peers of its own.
#include "internal/config/outbound.h"

namespace quorvel::cmd {

// Reads the environment, migrates, serves until SIGINT or SIGTERM and ends
// the process: it never returns. outbound: where the peers beside the
// server are and how long a call to one may take.
[[noreturn]] void serveAPI(const config::Outbound& outbound);

}  // namespace quorvel::cmd
