#pragma once
// The tenant console, compiled into the program.
#include <string>

#include "internal/http/message.h"

namespace quorvel::panel {

// The console's files under prefix ("/" or "/panel/"), with the index for
// browser navigations to the console's own routes.
http::HandlerFunc serveDist(std::string prefix);

}  // namespace quorvel::panel
