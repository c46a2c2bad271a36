// Rows of a real server written straight into JSON: the same bytes as the
// records the answers build as trees from the same Result (str, opt, i64,
// f64, boolean, rawJSON, jsonTime of the parsed time), for every form and
// for NULLs; a jsonb column written without validating it again gives
// rawJSON's bytes too.
#include <gtest/gtest.h>

#include <span>
#include <stdexcept>
#include <string>

#include "internal/db/db.h"
#include "internal/db/json_cells.h"
#include "tests/support/pg.h"

namespace quorvel::db {
namespace {

using json::Json;

// Text with every escape, a document with strings that need the encoder's
// escapes and number text to keep, the extremes of the number columns, and
// a row of NULLs.
const char* const kRows = R"SQL(
SELECT * FROM (VALUES
  (E'plain', 42::int8, 1.5::float8, true, '{"a": [1, 2.50, 1e3], "h": "<b>&\u2028"}'::jsonb,
   '2026-06-14 15:02:29.5+00'::timestamptz, 'x'),
  (E'caf\u00e9 <&> "q" \\ \t\u2029 \U0001F600', '-9223372036854775808'::int8, '-0'::float8, false, '[]'::jsonb,
   '1999-12-31 23:59:59.123456+00'::timestamptz, ''),
  (E'\x01', 9223372036854775807::int8, 1e21::float8, true, '"<\"s\">"'::jsonb, '1969-07-20 20:17:40+00', 'y'),
  ('', 0::int8, 1e-7::float8, false, '{"k": null, "n": 12345678901234567890}'::jsonb, now(), 'z'),
  (NULL, NULL, NULL, NULL, NULL, NULL, NULL)
) AS v(t, i, f, b, doc, at, opt))SQL";

constexpr JSONField kFields[] = {
    {"t", JSONForm::text},
    {"t_or_null", "t", JSONForm::textOrNull},
    {"t_if_set", "t", JSONForm::text, Omit::whenNull},
    {"i", JSONForm::integer},
    {"f", JSONForm::number},
    {"b", JSONForm::boolean},
    {"doc", JSONForm::document},
    {"doc_jsonb", "doc", JSONForm::jsonb},
    {"at", JSONForm::timeOrNull},
    {"at_if_set", "at", JSONForm::time, Omit::whenNull},
    {"opt", JSONForm::text, Omit::whenNullOrEmpty},
};

// The record as the tree-building handlers make it.
Json treeRecord(const Result& rows, int i) {
  Json rec = Json::object();
  rec["t"] = rows.str(i, 0);
  rec["t_or_null"] = rows.isNull(i, 0) ? Json(nullptr) : Json(rows.str(i, 0));
  if (std::optional<std::string> t = rows.opt(i, 0)) rec["t_if_set"] = *t;
  rec["i"] = rows.i64(i, 1);
  rec["f"] = rows.f64(i, 2);
  rec["b"] = rows.boolean(i, 3);
  rec["doc"] = json::rawJSON(rows.str(i, 4));
  rec["doc_jsonb"] = json::rawJSON(rows.str(i, 4));
  std::optional<std::string> at = rows.opt(i, 5);
  rec["at"] = at ? json::jsonTime(*parseTimestamp(*at)) : Json(nullptr);
  if (at) rec["at_if_set"] = json::jsonTime(*parseTimestamp(*at));
  if (std::optional<std::string> opt = rows.opt(i, 6); opt && !opt->empty()) rec["opt"] = *opt;
  return rec;
}

TEST(JSONCells, RowsWrittenAsTheTreeRecordsWrite) {
  testsupport::TestDatabase tdb;
  PoolPtr pool = Connect(ctx::Context::background(), tdb.url());
  const Result rows = async::runBlocking(pool->exec(ctx::Context::background(), kRows));
  ASSERT_EQ(rows.rows(), 5);

  Json tree = Json::array();
  std::string text;
  json::Writer out(text);
  out.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    tree.push_back(treeRecord(rows, i));
    out.beginObject();
    writeFields(out, rows, i, kFields);
    out.endObject();
  }
  out.endArray();
  EXPECT_EQ(text + "\n", json::encodeJSON(tree));

  // A time that must be there fails the answer rather than show nothing.
  std::string scratch;
  json::Writer w(scratch);
  EXPECT_THROW(writeCell(w, rows, 4, 5, JSONForm::time), std::runtime_error);
  pool->close();
}

std::string written(const Result& rows, std::span<const JSONField> fields) {
  std::string text;
  json::Writer out(text);
  out.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    out.beginObject();
    writeFields(out, rows, i, fields);
    out.endObject();
  }
  out.endArray();
  return text;
}

// A field follows its column's name wherever the statement puts it: a
// column added or moved shifts nothing, one table serves statements of
// different shapes, a part of a table is a table of its own, and a column
// the statement lacks fails the answer rather than write another's value.
TEST(JSONCells, FieldsAreReadByTheirColumnsNames) {
  testsupport::TestDatabase tdb;
  PoolPtr pool = Connect(ctx::Context::background(), tdb.url());
  const auto rowsOf = [&](const char* sql) { return async::runBlocking(pool->exec(ctx::Context::background(), sql)); };
  static constexpr JSONField kPair[] = {
      {"name", JSONForm::text},
      {"size", "bytes", JSONForm::integer},
  };
  const std::string want = R"([{"name":"a","size":1},{"name":"b","size":2}])";

  const Result plain = rowsOf("SELECT * FROM (VALUES ('a', 1), ('b', 2)) AS v(name, bytes)");
  EXPECT_EQ(written(plain, kPair), want);
  const Result moved = rowsOf("SELECT 'x' AS id, bytes, true AS extra, name FROM (VALUES ('a', 1), ('b', 2)) AS v(name, bytes)");
  EXPECT_EQ(written(moved, kPair), want);
  // The same result read again, and through the first field alone.
  EXPECT_EQ(written(moved, kPair), want);
  EXPECT_EQ(written(moved, std::span<const JSONField>(kPair).first(1)), R"([{"name":"a"},{"name":"b"}])");

  const Result lacking = rowsOf("SELECT 'a' AS name, 1 AS size");
  std::string scratch;
  json::Writer w(scratch);
  EXPECT_THROW(writeFields(w, lacking, 0, kPair), Error);
  pool->close();
}

}  // namespace
}  // namespace quorvel::db
