#pragma once
// The frame of a bench program run on a database of its own in the bench
// cluster: given the conninfo of an admin database, it makes a fresh
// database, migrates it, runs the bench on a pool of it and drops it
// afterwards, whatever happened. A failure is printed under the bench's
// name and makes the exit status 1; a wrong call 2.
//   int main(int argc, char** argv) {
//     return testsupport::runOnBenchDatabase(argc, argv, "metrics bench", [](const db::PoolPtr& pool) { ... });
//   }
#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "internal/ctx/context.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"

namespace quorvel::testsupport {

// One statement on its own connection (CREATE and DROP DATABASE cannot
// run in a transaction or on the pool of the database they name).
inline void adminExec(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  PGresult* res = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
  const std::string err = PQerrorMessage(conn);
  PQclear(res);
  PQfinish(conn);
  if (!ok) throw std::runtime_error(sql + ": " + err);
}

inline int runOnBenchDatabase(int argc, char** argv, const std::string& benchName,
                              const std::function<void(const db::PoolPtr& pool)>& bench) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <conninfo of an admin database>\n", argv[0]);
    return 2;
  }
  const std::string admin = argv[1];
  std::string name = "quorvel_bench_";
  for (char c : benchName) name += (c >= 'a' && c <= 'z') ? c : '_';
  name += "_" + std::to_string(::getpid());
  int status = 0;
  try {
    adminExec(admin, "CREATE DATABASE " + name);
    db::PoolPtr pool = db::Connect(ctx::Context::background(), admin + " dbname=" + name);
    try {
      db::Migrate(ctx::Context::background(), *pool);
      bench(pool);
    } catch (...) {
      pool->close();
      throw;
    }
    pool->close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", benchName.c_str(), e.what());
    status = 1;
  }
  try {
    adminExec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", benchName.c_str(), e.what());
  }
  return status;
}

}  // namespace quorvel::testsupport
