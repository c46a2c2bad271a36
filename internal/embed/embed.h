#pragma once
// Read-only file sets compiled into the program at build time.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::embed {

struct File {
  std::string name;  // "<set>/<path>", e.g. "migrations/0001_init.sql"
  std::string_view data;
};

// The schema migration files, sorted by name.
const std::vector<File>& migrationFiles();

}  // namespace quorvel::embed
