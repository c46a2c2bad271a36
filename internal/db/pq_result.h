#pragma once
// What every part of the database layer shares about libpq's results and
// errors (internal to internal/db).
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/ctx/context.h"
#include "internal/db/db.h"

namespace quorvel::db {

struct ResultFree {
  void operator()(PGresult* res) const { PQclear(res); }
};
using OwnedResult = std::unique_ptr<PGresult, ResultFree>;

// The text without the line ends and blanks libpq leaves at its end.
std::string trimmed(std::string s);

// The connection's last error as libpq words it.
std::string connError(PGconn* conn);

bool isError(const PGresult* res);

// A statement's outcome: its rows, or its error as the caller sees it.
Result resultOf(const ctx::Ctx& c, OwnedResult res);

// The parameters as libpq takes them. Text parameters travel as C strings:
// a NUL would silently cut the value short, so it is refused the way the
// server refuses NUL in text.
std::vector<const char*> paramValues(const Params& params);

}  // namespace quorvel::db
