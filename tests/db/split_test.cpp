/*
 * Checks splitStatements against a table of texts and the pieces each should give. A piece ends at
 * a line whose last character after trimming is a semicolon, even when that line is a comment.
 * Comments and blank lines join the statement that follows them. Text left after the last
 * semicolon is kept as a piece. Carriage returns and Unicode spaces are trimmed only at the ends
 * of pieces.
 */
#include <gtest/gtest.h>

#include "internal/db/migrate.h"

namespace quorvel::db {
namespace {

TEST(SplitStatements, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"blank lines only", "\n  \n\t\n", {}},
      {"two statements", "CREATE TABLE a (x int);\nCREATE TABLE b (y int);\n",
       {"CREATE TABLE a (x int);", "CREATE TABLE b (y int);"}},
      {"comments stay with the next statement", "-- first\n\nSELECT 1;\n",
       {"-- first\n\nSELECT 1;"}},
      {"comment ending in a semicolon closes a piece", "-- note;\nSELECT 1;",
       {"-- note;", "SELECT 1;"}},
      {"semicolon then comment runs on", "SELECT 1; -- one\nSELECT 2;\n",
       {"SELECT 1; -- one\nSELECT 2;"}},
      {"last statement without semicolon is kept", "SELECT 1;\nSELECT 2\n",
       {"SELECT 1;", "SELECT 2"}},
      {"comments only, no semicolon", "-- just a note\n-- another\n", {"-- just a note\n-- another"}},
      {"carriage returns stay inside, trimmed at the ends", "SELECT 1;\r\nSELECT\r\n 2;\r\n",
       {"SELECT 1;", "SELECT\r\n 2;"}},
      {"unicode spaces trimmed", "SELECT 1;\u00a0\n\u3000SELECT 2;\u2003", {"SELECT 1;", "SELECT 2;"}},
      {"multi-line statement", "CREATE TABLE t (\n  a int,\n  b int\n);\n", {"CREATE TABLE t (\n  a int,\n  b int\n);"}},
  };
  // Each case's name is added to the failure message, so a mismatch names the case instead of only
  // printing two vectors.
  for (const auto& c : cases) {
    EXPECT_EQ(splitStatements(c.text), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::db
