#include "internal/api/row_stream.h"

#include <utility>

#include "internal/api/respond.h"
#include "internal/http/json_stream.h"

namespace quorvel::api {

namespace {

async::Task<void> streamRows(db::Result rows, std::span<const db::JSONField> fields, http::BodyWriter& body) {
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

void writeRowsJSON(Response& w, int status, db::Result rows, std::span<const db::JSONField> fields) {
  w.status = status;
  w.headers.set("Content-Type", kContentTypeJSON);
  w.stream = [rows = std::move(rows), fields](http::BodyWriter& body) { return streamRows(rows, fields, body); };
}

}  // namespace quorvel::api
