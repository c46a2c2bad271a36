#include "internal/db/migrate.h"

#include <algorithm>
#include <exception>

#include "internal/db/advisory_locks.h"

namespace quorvel::db {
namespace {

using namespace std::chrono_literals;

const char* const kCreateSchemaMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations (name TEXT PRIMARY KEY, applied_at TIMESTAMPTZ NOT NULL DEFAULT now())";
const char* const kMigrationApplied = "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE name = $1)";
const char* const kRecordMigration = "INSERT INTO schema_migrations(name) VALUES ($1)";
const char* const kLock = kLockStatement<kMigrationLockKey>.text;
const char* const kUnlock = kUnlockStatement<kMigrationLockKey>.text;

// Length of a white-space code point at the front (or back) of the text, 0
// when it starts (ends) with something else. White space in the Unicode
// sense: ASCII blanks and controls \t\n\v\f\r, U+0085, U+00A0 and the Zs/Zl/Zp
// characters.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the UTF-8 sequence starting at s[i]; returns its length (1 for an
// invalid byte, which then is not white space).
size_t decodeAt(std::string_view s, size_t i, char32_t& r) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    r = 0xFFFD;
    return 1;
  }
  r = len == 1 ? c : (c & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      r = 0xFFFD;
      return 1;
    }
    r = (r << 6) | (cc & 0x3F);
  }
  return len;
}

std::string_view trimSpace(std::string_view s) {
  for (;;) {
    if (s.empty()) return s;
    char32_t r;
    size_t n = decodeAt(s, 0, r);
    if (!isSpaceRune(r)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t r;
    size_t n = decodeAt(s, start, r);
    if (start + n != s.size()) {
      start = s.size() - 1;
      r = 0xFFFD;
    }
    if (!isSpaceRune(r)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Runs the files not yet recorded, each with its record in one transaction,
// on the connection that holds the migration lock.
async::Task<void> applyPending(const ctx::Ctx& c, Conn& conn, const std::vector<embed::File>& files) {
  try {
    co_await conn.exec(c, kCreateSchemaMigrations);
  } catch (const Error& e) {
    throw e.wrap("create schema_migrations: ");
  }

  // Entries directly inside "migrations/" whose names end in ".sql".
  std::vector<const embed::File*> todo;
  const std::string prefix = "migrations/";
  for (const auto& f : files) {
    if (f.name.rfind(prefix, 0) != 0) continue;
    std::string base = f.name.substr(prefix.size());
    if (base.find('/') != std::string::npos || base.size() < 4 || base.compare(base.size() - 4, 4, ".sql") != 0) continue;
    todo.push_back(&f);
  }
  std::sort(todo.begin(), todo.end(), [](const embed::File* a, const embed::File* b) { return a->name < b->name; });

  for (const embed::File* f : todo) {
    const std::string name = f->name.substr(prefix.size());
    // Named, not braced inside co_await: g++ 12 cannot build an
    // initializer list inside a coroutine's await expression.
    const Params byName{name};
    bool applied = false;
    try {
      applied = (co_await conn.exec(c, kMigrationApplied, byName)).boolean(0, 0);
    } catch (const Error& e) {
      throw e.wrap("check migration " + name + ": ");
    }
    if (applied) continue;

    // A file and its record commit together, so a crash part-way through a
    // file leaves nothing of it behind and the next start runs it whole.
    Tx tx = co_await Tx::begin(conn, c);
    for (const std::string& stmt : splitStatements(f->data)) {
      try {
        co_await tx.conn().execSimple(c, stmt);
      } catch (const Error& e) {
        throw Error("migration " + name + ": " + e.what() + "\nstatement:\n" + stmt, e.sqlstate(), e.constraint());
      }
    }
    co_await tx.exec(kRecordMigration, byName);
    co_await tx.commit();
  }
}

}  // namespace

std::vector<std::string> splitStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string buffer;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    buffer.append(line);
    buffer += '\n';
    std::string_view t = trimSpace(line);
    if (!t.empty() && t.back() == ';') {
      out.emplace_back(trimSpace(buffer));
      buffer.clear();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string_view rest = trimSpace(buffer);
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

void Migrate(const ctx::Ctx& c, Pool& pool) { Migrate(c, pool, embed::migrationFiles()); }

void Migrate(const ctx::Ctx& c, Pool& pool, const std::vector<embed::File>& files) {
  async::runBlocking(migrateAsync(c, pool, files));
}

async::Task<void> migrateAsync(ctx::Ctx c, Pool& pool, std::vector<embed::File> files) {
  Lease conn;
  try {
    conn = co_await pool.acquire(c);
  } catch (const Error& e) {
    throw e.wrap("acquire migration conn: ");
  }
  // Waits while another instance migrates; an interrupt cancels the wait on
  // the server.
  try {
    co_await conn->exec(c, kLock);
  } catch (const Error& e) {
    throw e.wrap("advisory lock: ");
  }
  std::exception_ptr failed;
  try {
    co_await applyPending(c, *conn, files);
  } catch (...) {
    failed = std::current_exception();
  }
  try {
    co_await conn->exec(ctx::Context::withTimeout(ctx::Context::background(), 5s), kUnlock);
  } catch (const Error&) {
    // The server drops the lock with the session anyway.
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace quorvel::db
