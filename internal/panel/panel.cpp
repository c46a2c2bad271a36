/*
 * Serves the tenant console's embedded files from their dist directory under the given prefix.
 */
#include "internal/panel/panel.h"

#include <utility>

#include "internal/embed/embed.h"
#include "internal/http/file_set.h"

namespace quorvel::panel {

http::HandlerFunc serveDist(std::string prefix) { return http::serveFileSet(embed::panelFiles(), "dist", std::move(prefix)); }

}  // namespace quorvel::panel
