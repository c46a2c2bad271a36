#pragma once
// Rows written straight into a JSON answer: each value of a Result goes to a
// json::Writer in the form the answers' records give it, with no copy of the
// text and no tree in between.
//
//   static constexpr db::JSONField kRoute[] = {
//       {"id", db::JSONForm::text},
//       {"error", "last_error", db::JSONForm::text, db::Omit::whenNull},
//       {"created_at", db::JSONForm::time},
//   };
//   out.beginArray();
//   for (int i = 0; i < rows.rows(); ++i) {
//     out.beginObject();
//     db::writeFields(out, rows, i, kRoute);
//     out.endObject();
//   }
//   out.endArray();
#include <span>
#include <string_view>

#include "internal/db/db.h"
#include "internal/json/writer.h"

namespace quorvel::db {

// How a column's values are written.
enum class JSONForm {
  text,        // a string; NULL as "" (as Result::str reads it)
  textOrNull,  // a string; NULL as null
  integer,     // an integer column, as Result::i64 reads it; NULL as 0
  number,      // a float column, as Result::f64 reads it, in the encoder's
               // shortest form; NULL as 0; NaN and infinity throw
  boolean,     // NULL as false
  document,    // a json or jsonb column as the document itself (rawJSON);
               // NULL, and text that is not valid JSON, as null
  jsonb,       // a jsonb column as the document itself, compacted as
               // document is, without validating again what PostgreSQL
               // wrote (its text of a jsonb value is valid JSON); NULL as
               // null
  time,        // a timestamptz as answers write times (jsonTime); NULL and
               // unreadable text throw, so a broken row fails the answer
               // instead of showing a wrong time
  timeOrNull,  // the same, NULL as null
};

// The value of the column in the row.
void writeCell(json::Writer& out, const Result& rows, int row, int col, JSONForm form);

// A stored time ("2026-06-14 15:02:29.5+00") as answers write times
// ("2026-06-14T15:02:29.5Z"). Throws std::runtime_error for text that is not
// a time.
void writeTime(json::Writer& out, std::string_view stored);

// When a member is left out of its record.
enum class Omit { never, whenNull, whenNullOrEmpty };

// A member of a record and the column it is read from, by name: the column
// of the key's own name unless another is given.
struct JSONField {
  constexpr JSONField(std::string_view key, JSONForm form, Omit omit = Omit::never)
      : key(key), column(key), form(form), omit(omit), plainKey(json::plainText(key)) {}
  constexpr JSONField(std::string_view key, std::string_view column, JSONForm form, Omit omit = Omit::never)
      : key(key), column(column), form(form), omit(omit), plainKey(json::plainText(key)) {}
  std::string_view key;
  std::string_view column;
  JSONForm form;
  Omit omit;
  // Whether the key is written as it is (json::plainText), told once where
  // the table is made rather than for every row.
  bool plainKey;
};

// A member per field, in the fields' order; the caller opens and closes the
// object, so a record can add members of its own around them. The columns
// are looked up by name once per result and table of fields (a constant
// array: its address keys the lookup); a column the result lacks throws
// db::Error.
void writeFields(json::Writer& out, const Result& rows, int row, std::span<const JSONField> fields);

}  // namespace quorvel::db
