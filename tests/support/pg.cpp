#include "tests/support/pg.h"

#include "tests/support/exchange.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace quorvel::testsupport {
namespace {

std::string adminConninfo() {
  const char* admin = std::getenv("QUORVEL_TEST_PG");
  if (!admin || !*admin) {
    throw std::runtime_error("QUORVEL_TEST_PG is not set: run the database tests through `make test`");
  }
  return admin;
}

std::string randomName() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  const char* hex = "0123456789abcdef";
  std::string name = "qt_";
  for (int i = 0; i < 16; ++i) name += hex[rng() % 16];
  return name;
}

}  // namespace

void TestDatabase::adminExec(const std::string& sql) {
  PGconn* conn = PQconnectdb(adminConninfo().c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string err = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("admin connect: " + err);
  }
  PGresult* res = PQexec(conn, sql.c_str());
  auto status = PQresultStatus(res);
  std::string err = PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error("admin exec: " + err);
}

TestDatabase::TestDatabase() : name_(randomName()) {
  std::string admin = adminConninfo();
  adminExec("CREATE DATABASE " + name_);
  // Rebuild the connection string with the new database's name.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(admin.c_str(), &err);
  if (!opts) throw std::runtime_error("QUORVEL_TEST_PG: " + std::string(err ? err : "unparsable"));
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string(o->keyword) == "dbname") continue;
    url_ += std::string(o->keyword) + "=" + o->val + " ";
  }
  PQconninfoFree(opts);
  url_ += "dbname=" + name_;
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
