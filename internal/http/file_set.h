#pragma once
// A single-page application compiled into the program, served under a path
// prefix: its files by name, the index document for the browser's own
// client-side routes, and the plain 404 for anything else.
#include <string>
#include <vector>

#include "internal/embed/embed.h"
#include "internal/http/message.h"

namespace quorvel::http {

// A handler for any method and any path under its mount. files are the
// entries of one embedded set, named setDir + "/" + relative name (e.g.
// "dist/assets/index-x.js" with setDir "dist"); they live as long as the
// program. Files are answered as static content by their extension's type,
// with ranges and HEAD, and without dates, entity tags or cache headers.
HandlerFunc serveFileSet(const std::vector<embed::File>& files, const std::string& setDir, std::string prefix);

}  // namespace quorvel::http
