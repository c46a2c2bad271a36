#pragma once
// A blocking libpq connection that fixtures and checks use to read and write
// a test database directly.
#include <libpq-fe.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::testsupport {

using SqlParams = std::vector<std::optional<std::string>>;

// A blocking libpq connection for fixtures and checks. A failing statement
// fails the test that ran it (ADD_FAILURE) and yields no rows.
class Sql {
 public:
  explicit Sql(const std::string& url);
  ~Sql();
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // Every row as text; NULL as "<null>".
  std::vector<std::vector<std::string>> rows(const std::string& sql, const SqlParams& params = {});
  // The first column of every row.
  std::vector<std::string> column(const std::string& sql, const SqlParams& params = {});
  // The first column of the first row; "" (and a test failure) when there is none.
  std::string value(const std::string& sql, const SqlParams& params = {});

 private:
  PGconn* conn_;
};

}  // namespace quorvel::testsupport
