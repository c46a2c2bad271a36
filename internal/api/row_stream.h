#pragma once
// Answers written straight from their rows: a list of one JSON object per
// row, or one row's object as the whole answer, streamed a piece at a time
// so an answer of many rows is never held whole.
#include <functional>
#include <span>

#include "internal/api/handler.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"

namespace quorvel::http {
class JSONStream;
}

namespace quorvel::api {

// One record of a row, written as a whole object (begin and end included).
using RecordWrite = std::function<void(json::Writer& out, const db::Result& rows, int row)>;

// The rows as an array of one object of the fields each, written into an
// answer already under way (a list inside a larger object) and flushed as
// the stream fills. The rows and the fields outlive the write: the caller
// awaits it at once.
async::Task<void> writeRowsArray(http::JSONStream& out, const db::Result& rows, std::span<const db::JSONField> fields);

// writeJSONStream of the rows as an array of objects. The fields must
// outlive the answer (a constant array beside the handler).
async::Task<void> writeRowsJSON(Response& w, const Request& r, int status, db::Result rows,
                                std::span<const db::JSONField> fields);

// The same with a record of the caller's: members of its own around or
// between the fields. record is copied: pass a named one (async.h says why).
async::Task<void> writeRecordsJSON(Response& w, const Request& r, int status, db::Result rows,
                                   const RecordWrite& record);

// The record of the first row as the whole answer.
async::Task<void> writeRecordJSON(Response& w, const Request& r, int status, db::Result rows,
                                  const RecordWrite& record);
// The same for a record of the fields alone.
async::Task<void> writeRowJSON(Response& w, const Request& r, int status, db::Result rows,
                               std::span<const db::JSONField> fields);

// 200 with the calling tenant's rows of sql ($1 the tenant), one record of
// the fields per row: a tenant's list of one kind of thing.
async::Task<void> answerTenantRows(Server& s, Response& w, Request& r, const char* sql,
                                   std::span<const db::JSONField> fields);

}  // namespace quorvel::api
