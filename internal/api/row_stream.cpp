/*
 * Streams database query results as JSON answers, either an array of rows or a single record. Each
 * record is written by a RecordWrite callback, which fieldsRecord builds from a field list.
 * writeRecords walks the rows and flushes the stream whenever it is full. The *JSON entry points
 * wrap that work in a JSONWrite and pass it to writeJSONStream with the status. answerTenantRows
 * runs a query bound to the request's tenant and answers 200 with its rows.
 */
#include "internal/api/row_stream.h"

#include <utility>

#include "internal/api/request_context.h"
#include "internal/api/respond.h"
#include "internal/api/server.h"
#include "internal/http/json_stream.h"

namespace quorvel::api {

namespace {

// One object of the fields. They must outlive the answer: a constant array.
RecordWrite fieldsRecord(std::span<const db::JSONField> fields) {
  return [fields](json::Writer& out, const db::Result& rows, int i) {
    out.beginObject();
    db::writeFields(out, rows, i, fields);
    out.endObject();
  };
}

// The rows and the record come by value: the coroutine's frame holds what
// it writes.
async::Task<void> writeRecords(http::JSONStream& out, db::Result rows, RecordWrite record) {
  json::Writer& j = out.json();
  j.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    record(j, rows, i);
    // The check comes after each whole record, so a long result goes out in pieces instead of
    // building up in the buffer.
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

async::Task<void> writeFirst(http::JSONStream& out, db::Result rows, RecordWrite record) {
  // Only row 0 is written, as a bare object with no enclosing array.
  record(out.json(), rows, 0);
  co_return;
}

}  // namespace

async::Task<void> writeRowsArray(http::JSONStream& out, const db::Result& rows,
                                 std::span<const db::JSONField> fields) {
  const RecordWrite record = fieldsRecord(fields);
  // No status is sent here: the array goes into a stream the caller already holds.
  co_await writeRecords(out, rows, record);
}

async::Task<void> writeRowsJSON(Response& w, const Request& r, int status, db::Result rows,
                                std::span<const db::JSONField> fields) {
  const RecordWrite record = fieldsRecord(fields);
  co_await writeRecordsJSON(w, r, status, std::move(rows), record);
}

async::Task<void> writeRecordsJSON(Response& w, const Request& r, int status, db::Result rows,
                                   const RecordWrite& record) {
  // The lambda owns the moved rows, so they last as long as writeJSONStream keeps the write.
  const JSONWrite write = [rows = std::move(rows), record](http::JSONStream& out) {
    return writeRecords(out, rows, record);
  };
  co_await writeJSONStream(w, r, status, write);
}

async::Task<void> writeRecordJSON(Response& w, const Request& r, int status, db::Result rows,
                                  const RecordWrite& record) {
  const JSONWrite write = [rows = std::move(rows), record](http::JSONStream& out) {
    return writeFirst(out, rows, record);
  };
  co_await writeJSONStream(w, r, status, write);
}

async::Task<void> writeRowJSON(Response& w, const Request& r, int status, db::Result rows,
                               std::span<const db::JSONField> fields) {
  const RecordWrite record = fieldsRecord(fields);
  co_await writeRecordJSON(w, r, status, std::move(rows), record);
}

async::Task<void> answerTenantRows(Server& s, Response& w, Request& r, const char* sql,
                                   std::span<const db::JSONField> fields) {
  const model::Tenant t = tenantFrom(r);
  // The tenant's ID is the statement's only bound parameter.
  const db::Params params{t.ID};
  db::Result rows = co_await s.pool().exec(r.ctx, sql, params);
  co_await writeRowsJSON(w, r, 200, std::move(rows), fields);
}

}  // namespace quorvel::api
