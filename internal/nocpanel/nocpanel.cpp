/*
 * Serves the operator console's embedded files from their dist directory under the given prefix.
 */
#include "internal/nocpanel/nocpanel.h"

#include <utility>

#include "internal/embed/embed.h"
#include "internal/http/file_set.h"

namespace quorvel::nocpanel {

http::HandlerFunc serveDist(std::string prefix) { return http::serveFileSet(embed::nocpanelFiles(), "dist", std::move(prefix)); }

}  // namespace quorvel::nocpanel
