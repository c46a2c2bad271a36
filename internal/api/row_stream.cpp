#include "internal/api/row_stream.h"

#include <utility>

#include "internal/api/respond.h"
#include "internal/http/json_stream.h"

namespace quorvel::api {

namespace {

// The rows come by value: the coroutine's frame holds what it writes.
async::Task<void> writeRows(http::JSONStream& out, db::Result rows, std::span<const db::JSONField> fields) {
  json::Writer& j = out.json();
  j.beginArray();
  for (int i = 0; i < rows.rows(); ++i) {
    j.beginObject();
    db::writeFields(j, rows, i, fields);
    j.endObject();
    if (out.full()) co_await out.flush();
  }
  j.endArray();
}

}  // namespace

async::Task<void> writeRowsJSON(Response& w, const Request& r, int status, db::Result rows,
                                std::span<const db::JSONField> fields) {
  const JSONWrite write = [rows = std::move(rows), fields](http::JSONStream& out) {
    return writeRows(out, rows, fields);
  };
  co_await writeJSONStream(w, r, status, write);
}

}  // namespace quorvel::api
