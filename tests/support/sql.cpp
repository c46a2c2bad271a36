/*
 * Runs statements over one libpq connection kept for the object's life and returns results as text
 * rows. column and value read only what rows returns, so a failing statement records a test
 * failure and leaves them no rows to read.
 */
#include "tests/support/sql.h"

#include <gtest/gtest.h>

namespace quorvel::testsupport {

Sql::Sql(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << "fixture connection: " << PQerrorMessage(conn_);
}

Sql::~Sql() { PQfinish(conn_); }

std::vector<std::vector<std::string>> Sql::rows(const std::string& sql, const SqlParams& params) {
  std::vector<const char*> values;
  // A nullopt becomes a null pointer, which PQexecParams sends as SQL NULL; the pointers borrow
  // from params, which outlives the call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
  std::vector<std::vector<std::string>> out;
  // PGRES_COMMAND_OK, such as an INSERT without RETURNING, is neither rows nor an error, so out
  // stays empty.
  if (PQresultStatus(res) == PGRES_TUPLES_OK) {
    for (int i = 0; i < PQntuples(res); ++i) {
      std::vector<std::string> row;
      for (int j = 0; j < PQnfields(res); ++j) row.push_back(PQgetisnull(res, i, j) ? "<null>" : PQgetvalue(res, i, j));
      out.push_back(std::move(row));
    }
  } else if (PQresultStatus(res) != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(res);
  }
  PQclear(res);
  return out;
}

std::vector<std::string> Sql::column(const std::string& sql, const SqlParams& params) {
  std::vector<std::string> out;
  for (auto& row : rows(sql, params)) out.push_back(row.empty() ? "" : row[0]);
  return out;
}

std::string Sql::value(const std::string& sql, const SqlParams& params) {
  auto all = rows(sql, params);
  // Also reached after a failed statement, so one bad statement records two failures here.
  if (all.empty() || all[0].empty()) {
    ADD_FAILURE() << sql << ": no row";
    return "";
  }
  return all[0][0];
}

}  // namespace quorvel::testsupport
