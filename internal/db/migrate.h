#pragma once
// Brings the schema up to date from the migration files compiled into the
// program, each applied once, under a database-wide advisory lock.
#include <string>
#include <string_view>
#include <vector>

#include "internal/async/async.h"
#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/embed/embed.h"

namespace quorvel::db {

// Applies every "migrations/*.sql" file of the embedded set not yet named in
// schema_migrations, in byte order of their names. Throws Error with the
// failing step's text. Blocking: for start-up and tests, not for an I/O
// thread.
void Migrate(const ctx::Ctx& c, Pool& pool);
// The same over another file set (tests).
void Migrate(const ctx::Ctx& c, Pool& pool, const std::vector<embed::File>& files);
// The same, awaited. The pool must outlive the task.
async::Task<void> migrateAsync(ctx::Ctx c, Pool& pool, std::vector<embed::File> files);

// Cuts a migration file into statements: a statement ends with the first line
// whose trimmed text ends in ";". Comments stay part of the statement.
std::vector<std::string> splitStatements(std::string_view text);

}  // namespace quorvel::db
