// The control-plane API server: one process, configured from the
// environment, serving the public, internal and operator listeners. It
// takes no arguments; its peers are where a deployment has them.
#include "cmd/api/serve.h"

int main() { quorvel::cmd::serveAPI(quorvel::config::Outbound{}); }
