#pragma once
// A list answer written straight from its rows: one JSON object per row, its
// members the columns in the fields' forms, streamed a piece at a time so an
// answer of many rows is never held whole.
#include <span>

#include "internal/api/handler.h"
#include "internal/db/db.h"
#include "internal/db/json_cells.h"

namespace quorvel::api {

// writeJSONStream of the rows as an array of objects. The fields must
// outlive the answer (a constant array beside the handler).
async::Task<void> writeRowsJSON(Response& w, const Request& r, int status, db::Result rows,
                                std::span<const db::JSONField> fields);

}  // namespace quorvel::api
