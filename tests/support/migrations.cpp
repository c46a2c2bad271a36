/*
 * Keeps embedded migration files whose names sort at or below "migrations/" plus the given name,
 * in order.
 */
#include "tests/support/migrations.h"

namespace quorvel::testsupport {

std::vector<embed::File> migrationsUpTo(const std::string& last) {
  std::vector<embed::File> out;
  for (const auto& f : embed::migrationFiles()) {
    if (f.name <= "migrations/" + last) out.push_back(f);
  }
  return out;
}

}  // namespace quorvel::testsupport
