#pragma once
// The operator console, compiled into the program.
#include <string>

#include "internal/http/message.h"

namespace quorvel::nocpanel {

// The console's files under prefix ("/" on the operator listener), with the
// index for browser navigations to the console's own routes.
http::HandlerFunc serveDist(std::string prefix);

}  // namespace quorvel::nocpanel
