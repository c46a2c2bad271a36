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

// The built web consoles, "dist/<path>", sorted by name: the tenant console
// and the operator console.
const std::vector<File>& panelFiles();
const std::vector<File>& nocpanelFiles();

}  // namespace quorvel::embed
