#pragma once
// Subsets of the embedded migration files, for stopping a database at an
// older schema.
#include <string>
#include <vector>

#include "internal/embed/embed.h"

namespace quorvel::testsupport {

// The embedded files whose names sort up to and including `last` (a bare
// file name such as "0010_vm_metrics.sql").
std::vector<embed::File> migrationsUpTo(const std::string& last);

}  // namespace quorvel::testsupport
