#include "tests/support/pg.h"

#include "tests/support/exchange.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>

#include "internal/db/migrate.h"
#include "internal/embed/embed.h"

namespace quorvel::testsupport {
namespace {

std::string adminConninfo() {
  const char* admin = std::getenv("QUORVEL_TEST_PG");
  if (!admin || !*admin) {
    throw std::runtime_error("QUORVEL_TEST_PG is not set: run the database tests through `make test`");
  }
  return admin;
}

using AdminConn = std::unique_ptr<PGconn, decltype(&PQfinish)>;

AdminConn connectAdmin() {
  AdminConn conn(PQconnectdb(adminConninfo().c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error("admin connect: " + std::string(PQerrorMessage(conn.get())));
  return conn;
}

// Runs one statement; its rows' first column, or the error as an exception.
std::vector<std::string> adminQuery(PGconn* conn, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn, sql.c_str()), &PQclear);
  auto status = PQresultStatus(res.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error("admin exec: " + std::string(PQresultErrorMessage(res.get())) + "statement: " + sql);
  }
  std::vector<std::string> out;
  for (int i = 0; i < PQntuples(res.get()); ++i) out.emplace_back(PQgetvalue(res.get(), i, 0));
  return out;
}

// Builds the connection string of another database on the admin's cluster.
std::string conninfoOf(const std::string& dbname) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(adminConninfo().c_str(), &err);
  if (!opts) {
    std::string why = err ? err : "unparsable";
    PQfreemem(err);
    throw std::runtime_error("QUORVEL_TEST_PG: " + why);
  }
  std::string url;
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string(o->keyword) == "dbname") continue;
    url += std::string(o->keyword) + "=" + o->val + " ";
  }
  PQconninfoFree(opts);
  return url + "dbname=" + dbname;
}

// The template's name carries a digest of the migration files compiled into
// this program: a cluster kept between runs, or test programs built from
// different checkouts against one cluster, never clone a schema other than
// their own.
std::string templateName() {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (const auto& f : embed::migrationFiles()) {
    // Each field with its length, so no two file sets hash alike by where
    // one name ends and its text begins.
    for (std::string_view part : {std::string_view(f.name), std::string_view(f.data)}) {
      const std::string size = std::to_string(part.size()) + ":";
      EVP_DigestUpdate(md.get(), size.data(), size.size());
      EVP_DigestUpdate(md.get(), part.data(), part.size());
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  const char* hex = "0123456789abcdef";
  std::string name = "qt_template_";
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    name += hex[digest[i] >> 4];
    name += hex[digest[i] & 0xf];
  }
  return name;
}

// Serialises the template's construction across the test programs that
// ctest runs at once; held on the admin database, which they all share.
constexpr const char* kTemplateLock = "SELECT pg_advisory_lock(5330509)";

// The migrated template, built by whichever test process asks first. It is
// migrated under a name of its own and renamed when complete, so a process
// killed half-way leaves nothing that looks finished; and it refuses
// connections afterwards, as a copy cannot be made while anyone is connected
// to its source.
const std::string& migratedTemplate() {
  static const std::string name = templateName();
  static std::once_flag built;
  std::call_once(built, [] {
    AdminConn admin = connectAdmin();
    adminQuery(admin.get(), kTemplateLock);
    const std::string exists = "SELECT datname FROM pg_database WHERE datname = '" + name + "'";
    if (!adminQuery(admin.get(), exists).empty()) return;  // the session's end drops the lock
    const std::string building = name + "_building";
    adminQuery(admin.get(), "DROP DATABASE IF EXISTS " + building + " WITH (FORCE)");
    adminQuery(admin.get(), "CREATE DATABASE " + building);
    {
      db::PoolPtr pool = db::Connect(ctx::Context::background(), conninfoOf(building));
      db::Migrate(ctx::Context::background(), *pool);
      pool->close();
    }
    // The pool's sessions may still be ending on the server's side; the
    // rename waits a few seconds for them to go.
    adminQuery(admin.get(), "ALTER DATABASE " + building + " WITH ALLOW_CONNECTIONS false");
    adminQuery(admin.get(), "ALTER DATABASE " + building + " RENAME TO " + name);
  });
  return name;
}

std::string randomName() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  const char* hex = "0123456789abcdef";
  std::string name = "qt_";
  for (int i = 0; i < 16; ++i) name += hex[rng() % 16];
  return name;
}

}  // namespace

void TestDatabase::adminExec(const std::string& sql) { adminQuery(connectAdmin().get(), sql); }

TestDatabase::TestDatabase(Schema schema) : name_(randomName()) {
  if (schema == Schema::Migrated) {
    adminExec("CREATE DATABASE " + name_ + " TEMPLATE " + migratedTemplate());
  } else {
    adminExec("CREATE DATABASE " + name_);
  }
  url_ = conninfoOf(name_);
}

TestDatabase::~TestDatabase() {
  try {
    adminExec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

HungDatabase::HungDatabase() { fd_ = listenLoopback(64, port_, "hung database"); }

HungDatabase::~HungDatabase() { ::close(fd_); }

std::string HungDatabase::conninfo() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=x dbname=x";
}

}  // namespace quorvel::testsupport
