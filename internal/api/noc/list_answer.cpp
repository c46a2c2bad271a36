/*
 * Sets up a 200 JSON answer whose body is written later. answerRows stores a stream function, and
 * writeRows emits the rows as an array of objects, flushing whenever the buffer fills.
 */
#include "internal/api/noc/list_answer.h"

#include <utility>

#include "internal/api/respond.h"
#include "internal/http/json_stream.h"

namespace quorvel::api::noc {

namespace {

async::Task<void> writeRows(db::Result rows, std::span<const db::JSONField> fields, http::BodyWriter& body) {
  http::JSONStream out(body);
  json::Writer& j = out.json();
  j.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    j.beginObject();
    db::writeFields(j, rows, i, fields);
    j.endObject();
    if (out.full()) co_await out.flush();
  }
  j.endArray();
  co_await out.finish();
}

}  // namespace

void answerRows(Response& w, db::Result rows, std::span<const db::JSONField> fields) {
  w.status = 200;
  w.headers.set("Content-Type", kContentTypeJSON);
  // The rows are passed on by value, so the coroutine's frame owns the db::Result it writes from.
  w.stream = [rows = std::move(rows), fields](http::BodyWriter& body) { return writeRows(rows, fields, body); };
}

}  // namespace quorvel::api::noc
