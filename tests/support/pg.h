#pragma once
// A fresh, empty database on the throwaway cluster that `make test` starts
// (its admin connection string is in QUORVEL_TEST_PG); dropped at the end.
#include <string>

namespace quorvel::testsupport {

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // libpq key/value connection string of the new database.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  // Runs SQL on the cluster's admin database (e.g. to look at sessions).
  static void adminExec(const std::string& sql);

 private:
  std::string name_;
  std::string url_;
};

}  // namespace quorvel::testsupport
